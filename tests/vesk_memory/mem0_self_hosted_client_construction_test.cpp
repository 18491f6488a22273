// The self-hosted client's construction: key, base URL, user id, defaults from the
// environment, an injected HTTP client, the timeout and the usage event.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "mem0/setup.hpp"
#include "mem0/telemetry.hpp"
#include "mem0_self_hosted_client_fixtures.hpp"
#include "support/env.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using self_hosted_test::CleanEnv;
using self_hosted_test::Client;
using test_support::ScopedEnv;

// Builds clients from different options and environment variables, then reads back what each
// constructor settled on: key, base URL, user id, headers, timeout and the event it sent. No test
// makes a memory request, so the hosts only have to be well-formed text. Every test starts with
// the three variables unset through CleanEnv, and the environment, the library's user id and the
// captured events are state outside the client, so each has to be arranged before the constructor
// runs.
class SelfHostedConstruction : public CleanEnv, public ::testing::Test {};

struct KeyCase {
  const char* name;
  // nullopt leaves the option out, while an empty string passes it empty; the table expects both
  // to fall through to the variable.
  std::optional<std::string> argument;
  std::optional<std::string> variable;
  std::string expected;
};

TEST_F(SelfHostedConstruction, ApiKeyComesFromTheArgumentElseTheEnvironment) {
  const KeyCase cases[] = {
      {"argument only", "arg-key", std::nullopt, "arg-key"},
      {"empty argument, variable set", "", "env-key", "env-key"},
      {"absent argument, variable set", std::nullopt, "env-key", "env-key"},
      {"both set: the argument wins", "arg-key", "env-key", "arg-key"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to one iteration, so a key set for one case is not meant to reach the next.
    ScopedEnv local;
    if (c.variable) local.set("MEM0_API_KEY", *c.variable);
    Client client({.api_key = c.argument, .host = "http://127.0.0.1:9"});
    EXPECT_EQ(client.api_key(), c.expected);
  }
}

TEST_F(SelfHostedConstruction, MissingKeyRaisesTheExactMessageAndSendsNoEvent) {
  // An unset variable and one set to an empty string both count as no key.
  for (std::optional<std::string> variable :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv local;
    if (variable) local.set("MEM0_API_KEY", *variable);
    // Starts capturing before the constructor runs, so an event sent ahead of the throw would be
    // seen.
    mem0::ClientEventCapture events;
    try {
      Client client({.api_key = "", .host = "http://127.0.0.1:9"});
      FAIL() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(),
                "Mem0 API Key not provided. Please provide an API Key or set MEM0_API_KEY.");
    }
    EXPECT_TRUE(events.events().empty());
  }
}

struct BaseUrlCase {
  std::optional<std::string> host;
  std::optional<std::string> api_prefix;
  std::string expected;
};

TEST_F(SelfHostedConstruction, BaseUrlIsTheHostWithoutTrailingSlashesThenThePrefix) {
  const std::string platform(Client::DEFAULT_HOST);
  const BaseUrlCase cases[] = {
      {std::nullopt, std::nullopt, platform},     {"", "api", platform + "/api"},
      {"http://h:1///", "api", "http://h:1/api"}, {"http://h:1", "  api  ", "http://h:1/api"},
      {"http://h:1", "/api", "http://h:1/api"},   {"http://h:1", "api/", "http://h:1/api/"},
      {"http://h:1", "   ", "http://h:1"},        {"https://h", "", "https://h"},
  };
  for (const BaseUrlCase& c : cases) {
    SCOPED_TRACE(c.expected);
    Client client({.api_key = "k", .host = c.host, .api_prefix = c.api_prefix});
    EXPECT_EQ(client.base_url(), c.expected);
    // The HTTP client must hold the same joined URL as the memory client.
    EXPECT_EQ(client.async_client()->base_url(), c.expected);
  }
}

TEST_F(SelfHostedConstruction, UserIdIsTheLibrarysElseTheMd5OfTheKey) {
  Client hashed({.api_key = "sk-test-key", .host = "http://127.0.0.1:9"});
  EXPECT_EQ(hashed.user_id(), "1030c1c73609acd9fb790292c23d7675");
  EXPECT_EQ(hashed.async_client()->headers().get("Mem0-User-ID"), "1030c1c73609acd9fb790292c23d7675");
  EXPECT_EQ(hashed.async_client()->headers().get("Authorization"), "Token sk-test-key");

  // The library's user id outlives this client, so the previous value is kept and put back. The
  // check comes after that, so it passes only if the client took the id while being constructed.
  const std::optional<std::string> before = mem0::set_user_id("library-user");
  Client named({.api_key = "sk-test-key", .host = "http://127.0.0.1:9"});
  mem0::set_user_id(before);
  EXPECT_EQ(named.user_id(), "library-user");
}

TEST_F(SelfHostedConstruction, DefaultUserAndEmailFallBackToTheEnvironment) {
  Client bare({.api_key = "k", .host = "http://127.0.0.1:9"});
  EXPECT_EQ(bare.default_user_id(), std::nullopt);
  EXPECT_EQ(bare.user_email(), Client::PLACEHOLDER_USER_EMAIL);

  // The empty e-mail variable must count as unset and still give the placeholder, just as the
  // empty argument below gives way to "env-user".
  env.set("MEM0_DEFAULT_USER_ID", "env-user").set("MEM0_USER_EMAIL", "");
  Client from_env({.api_key = "k", .host = "http://127.0.0.1:9", .default_user_id = ""});
  EXPECT_EQ(from_env.default_user_id(), "env-user");
  EXPECT_EQ(from_env.user_email(), Client::PLACEHOLDER_USER_EMAIL);

  env.set("MEM0_USER_EMAIL", "me@example.org");
  // MEM0_DEFAULT_USER_ID is still "env-user" here, so this shows the argument winning over it.
  Client given({.api_key = "k", .host = "http://127.0.0.1:9", .default_user_id = "arg-user"});
  EXPECT_EQ(given.default_user_id(), "arg-user");
  EXPECT_EQ(given.user_email(), "me@example.org");
}

TEST_F(SelfHostedConstruction, AnInjectedClientIsAdoptedAndOnlyItsBaseAndTwoHeadersChange) {
  // Each starting value differs from what the client would set: 7 seconds is not the 300 second
  // default, and the old token sits under a lower-case name, so the new one must win whatever the
  // case of the header.
  auto injected = std::make_shared<http::AsyncClient>(http::ClientOptions{
      .base_url = "http://other:1",
      .headers = {{"X-Keep", "1"}, {"authorization", "old"}},
      .timeout = std::chrono::seconds(7),
  });
  Client client({.api_key = "k", .host = "http://h:2", .client = injected, .api_prefix = "v1"});

  // Compares pointers: the client holds this very object, which is why the changes below are
  // visible through `injected`.
  EXPECT_EQ(client.async_client(), injected);
  EXPECT_EQ(injected->base_url(), "http://h:2/v1");
  EXPECT_EQ(injected->headers().get("X-Keep"), "1");
  EXPECT_EQ(injected->headers().get("Authorization"), "Token k");
  EXPECT_EQ(injected->headers().get("Mem0-User-ID"), client.user_id());
  EXPECT_EQ(injected->timeout(), std::chrono::seconds(7));
  EXPECT_FALSE(injected->follow_redirects());
}

TEST_F(SelfHostedConstruction, TheTimeoutOptionReachesTheHttpClient) {
  Client defaulted({.api_key = "k", .host = "http://127.0.0.1:9"});
  EXPECT_EQ(defaulted.async_client()->timeout(), std::chrono::seconds(300));
  EXPECT_FALSE(defaulted.async_client()->follow_redirects());

  Client thirty(
      {.api_key = "k", .host = "http://127.0.0.1:9", .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(thirty.async_client()->timeout(), std::chrono::seconds(30));
}

TEST_F(SelfHostedConstruction, SendsTheInitEventAndSetsTheLibraryUpOnce) {
  mem0::ClientEventCapture events;
  Client first({.api_key = "k", .host = "http://h:3/", .api_prefix = "api"});
  Client second({.api_key = "k", .host = "http://h:3"});

  // Stops the test on a wrong count, since the checks below index both events.
  ASSERT_EQ(events.events().size(), 2u);
  EXPECT_EQ(events.events()[0],
            (mem0::ClientEvent{"client.init", &first,
                               Json{{"sync_type", "async"}, {"base_url", "http://h:3/api"}}}));
  EXPECT_EQ(events.events()[1].client, &second);
  // Two clients exist by now, yet the count stays at 1, because the second does not repeat the
  // set-up.
  EXPECT_EQ(mem0::setup_config_runs(), 1);
}

}  // namespace
}  // namespace vesk_memory::clients
