/*
 * Checks the self-hosted client from construction down to the bytes it sends. The construction
 * tests read back the state and events of the built client, the parameter tests call its internals
 * through OpenClient, and the request tests run real calls against a local HttpServer and compare
 * what it recorded with what was expected. Bodies are often compared as dumped text, so the order
 * of keys is part of the expectation. The fixtures share CleanEnv, which must be in place before a
 * client is built, since the constructor reads the environment. A recording server that is reused
 * within a test is cleared between calls, so that only_request() and request_count() speak of the
 * latest step.
 */
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "host/warnings.hpp"
#include "http/errors.hpp"
#include "mem0/setup.hpp"
#include "mem0/telemetry.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::run_task;
using test_support::ScopedEnv;
using Client = AsyncSelfHostedMemoryClient;

// The client with its internals in reach.
class OpenClient : public AsyncSelfHostedMemoryClient {
 public:
  using AsyncSelfHostedMemoryClient::_ensure_identifiers;
  using AsyncSelfHostedMemoryClient::_extract_common_params;
  using AsyncSelfHostedMemoryClient::_extract_identifier_from_filters;
  using AsyncSelfHostedMemoryClient::_make_api_request;
  using AsyncSelfHostedMemoryClient::_prepare_params;
  using AsyncSelfHostedMemoryClient::_process_scopes;
  using AsyncSelfHostedMemoryClient::_send;
  using AsyncSelfHostedMemoryClient::_validate_identifiers_present;
  using AsyncSelfHostedMemoryClient::AsyncSelfHostedMemoryClient;
};

// The client's environment variables, unset unless a test sets them.
class CleanEnv {
 protected:
  // This member lives in a base class, so it is set up before the members of a derived fixture. A
  // fixture that holds a client as a member relies on that: the client's constructor would
  // otherwise see the developer's own variables.
  ScopedEnv env{{"MEM0_API_KEY", std::nullopt},
                {"MEM0_DEFAULT_USER_ID", std::nullopt},
                {"MEM0_USER_EMAIL", std::nullopt}};
};

// ---- Construction -----------------------------------------------------------------------------

class SelfHostedConstruction : public CleanEnv, public testing::Test {};

// One input pair for the key lookup. Absent and empty are kept apart in both inputs, because the
// constructor has to give them the same result.
struct KeyCase {
  const char* name;
  std::optional<std::string> argument;
  // When this is absent the loop sets nothing, so MEM0_API_KEY stays unset as CleanEnv left it.
  std::optional<std::string> variable;
  std::string expected;
};

// An empty argument counts as no argument, so "" with "env-key" in the environment gives
// "env-key". A non-empty argument wins even when the variable is set.
TEST_F(SelfHostedConstruction, ApiKeyComesFromTheArgumentElseTheEnvironment) {
  const KeyCase cases[] = {
      {"argument only", "arg-key", std::nullopt, "arg-key"},
      {"empty argument, variable set", "", "env-key", "env-key"},
      {"absent argument, variable set", std::nullopt, "env-key", "env-key"},
      {"both set: the argument wins", "arg-key", "env-key", "arg-key"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case has its own scope for MEM0_API_KEY.
    ScopedEnv local;
    if (c.variable) local.set("MEM0_API_KEY", *c.variable);
    // No server is started for the construction tests: they look only at what the constructor
    // stored or reported.
    Client client({.api_key = c.argument, .host = "http://127.0.0.1:9"});
    EXPECT_EQ(client.api_key, c.expected);
  }
}

// An absent variable and an empty one both count as a missing key, so neither can turn an empty
// argument into a usable client.
TEST_F(SelfHostedConstruction, MissingKeyRaisesTheExactMessageAndSendsNoEvent) {
  for (std::optional<std::string> variable :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv local;
    if (variable) local.set("MEM0_API_KEY", *variable);
    // Opened before the constructor runs. An empty list afterwards shows that the key check throws
    // before the init event goes out.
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

// An absent host and an empty one both stand for the default host; an absent prefix adds nothing.
struct BaseUrlCase {
  std::optional<std::string> host;
  std::optional<std::string> api_prefix;
  std::string expected;
};

// The host loses all its trailing slashes, and the prefix is trimmed of blanks and joined with
// exactly one slash, whether or not it starts with one. A trailing slash in the prefix is kept:
// "api/" ends the URL in "/api/". A prefix of blanks alone counts as none, so no stray slash is
// added.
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
    // The wrapped HTTP client has to carry the same base, because the two values are held
    // separately and could drift apart.
    EXPECT_EQ(client.async_client->base_url(), c.expected);
  }
}

// The first half depends on the library having no user id set when the test starts; otherwise that
// id would be used instead of the digest. The digest has to appear both in the member and in the
// request header.
TEST_F(SelfHostedConstruction, UserIdIsTheLibrarysElseTheMd5OfTheKey) {
  Client hashed({.api_key = "sk-test-key", .host = "http://127.0.0.1:9"});
  EXPECT_EQ(hashed.user_id, "1030c1c73609acd9fb790292c23d7675");
  EXPECT_EQ(hashed.async_client->headers().get("Mem0-User-ID"), "1030c1c73609acd9fb790292c23d7675");
  EXPECT_EQ(hashed.async_client->headers().get("Authorization"), "Token sk-test-key");

  // The library's user id is shared by the whole process, so the previous value is kept and put
  // back straight after construction. The check that follows the reset also shows that the client
  // took the id when it was built and does not look it up later.
  const std::optional<std::string> before = mem0::set_user_id("library-user");
  Client named({.api_key = "sk-test-key", .host = "http://127.0.0.1:9"});
  mem0::set_user_id(before);
  EXPECT_EQ(named.user_id, "library-user");
}

// Three clients are built while the environment changes between them: nothing set, then variables
// only, then an argument against a variable.
TEST_F(SelfHostedConstruction, DefaultUserAndEmailFallBackToTheEnvironment) {
  Client bare({.api_key = "k", .host = "http://127.0.0.1:9"});
  EXPECT_EQ(bare.default_user_id, std::nullopt);
  EXPECT_EQ(bare.user_email, Client::PLACEHOLDER_USER_EMAIL);

  // An empty email variable counts as unset, so the placeholder is still expected. The empty
  // default_user_id argument below likewise gives way to the variable.
  env.set("MEM0_DEFAULT_USER_ID", "env-user").set("MEM0_USER_EMAIL", "");
  Client from_env({.api_key = "k", .host = "http://127.0.0.1:9", .default_user_id = ""});
  EXPECT_EQ(from_env.default_user_id, "env-user");
  EXPECT_EQ(from_env.user_email, Client::PLACEHOLDER_USER_EMAIL);

  // MEM0_DEFAULT_USER_ID still holds "env-user" here, so the next client shows that a non-empty
  // argument beats it.
  env.set("MEM0_USER_EMAIL", "me@example.org");
  Client given({.api_key = "k", .host = "http://127.0.0.1:9", .default_user_id = "arg-user"});
  EXPECT_EQ(given.default_user_id, "arg-user");
  EXPECT_EQ(given.user_email, "me@example.org");
}

TEST_F(SelfHostedConstruction, AnInjectedClientIsAdoptedAndOnlyItsBaseAndTwoHeadersChange) {
  // Each option is chosen to differ from what the client would set up itself: another base, an
  // extra header, an old authorization under a lower-case name, and seven seconds instead of the
  // default 300. What survives and what is replaced can then be told apart.
  auto injected = std::make_shared<http::AsyncClient>(http::ClientOptions{
      .base_url = "http://other:1",
      .headers = {{"X-Keep", "1"}, {"authorization", "old"}},
      .timeout = std::chrono::seconds(7),
  });
  Client client({.api_key = "k", .host = "http://h:2", .client = injected, .api_prefix = "v1"});

  // Compares the shared pointers, so the client must use this very object and not a copy. The
  // changes checked below are therefore visible to the caller who passed it in.
  EXPECT_EQ(client.async_client, injected);
  EXPECT_EQ(injected->base_url(), "http://h:2/v1");
  EXPECT_EQ(injected->headers().get("X-Keep"), "1");
  // The old value was stored under "authorization", so this lookup also shows that the new header
  // replaces it whatever the letter case.
  EXPECT_EQ(injected->headers().get("Authorization"), "Token k");
  EXPECT_EQ(injected->headers().get("Mem0-User-ID"), client.user_id);
  EXPECT_EQ(injected->timeout(), std::chrono::seconds(7));
  EXPECT_FALSE(injected->follow_redirects());
}

// Without the option the limit is 300 seconds, which is five minutes; with it, the given value
// arrives unchanged.
TEST_F(SelfHostedConstruction, TheTimeoutOptionReachesTheHttpClient) {
  Client defaulted({.api_key = "k", .host = "http://127.0.0.1:9"});
  EXPECT_EQ(defaulted.async_client->timeout(), std::chrono::seconds(300));
  EXPECT_FALSE(defaulted.async_client->follow_redirects());

  Client thirty(
      {.api_key = "k", .host = "http://127.0.0.1:9", .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(thirty.async_client->timeout(), std::chrono::seconds(30));
}

// Both clients stay alive until the end of the test, because the events refer to them by address.
TEST_F(SelfHostedConstruction, SendsTheInitEventAndSetsTheLibraryUpOnce) {
  mem0::ClientEventCapture events;
  Client first({.api_key = "k", .host = "http://h:3/", .api_prefix = "api"});
  Client second({.api_key = "k", .host = "http://h:3"});

  ASSERT_EQ(events.events().size(), 2u);
  // The event reports the finished base URL: the host's trailing slash is gone and the prefix has
  // been added.
  EXPECT_EQ(events.events()[0],
            (mem0::ClientEvent{"client.init", &first,
                               Json{{"sync_type", "async"}, {"base_url", "http://h:3/api"}}}));
  EXPECT_EQ(events.events()[1].client, &second);
  // Two clients were built and two events sent, yet the library's setup has run a single time.
  EXPECT_EQ(mem0::setup_config_runs(), 1);
}

// ---- Request parameters -----------------------------------------------------------------------

class SelfHostedParams : public CleanEnv, public testing::Test {
 protected:
  // Fills in the key and, unless the test names one, a host. The client is built directly in the
  // return statement, so it is neither copied nor moved on its way to the caller.
  OpenClient make(Client::Options options = {}) {
    options.api_key = "k";
    if (!options.host) options.host = "http://127.0.0.1:9";
    return OpenClient(std::move(options));
  }
};

// Organisation and project go together or not at all. An empty string counts as absent: two empty
// strings give no parameters, while an empty one beside "p" is half a pair and raises the error.
TEST_F(SelfHostedParams, PrepareParamsNeedsBothOrganisationAndProject) {
  struct Case {
    std::optional<std::string> org_id;
    std::optional<std::string> project_id;
    std::optional<Json> expected;  // nothing: ValueError
  };
  const Case cases[] = {
      {"o", "p", Json{{"org_id", "o"}, {"project_id", "p"}}},
      {std::nullopt, std::nullopt, Json::object()},
      {"", "", Json::object()},
      {"o", std::nullopt, std::nullopt},
      {std::nullopt, "p", std::nullopt},
      {"", "p", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.org_id.value_or("<none>") + "/" + c.project_id.value_or("<none>"));
    // Construction never checks the pair.
    OpenClient client = make({.org_id = c.org_id, .project_id = c.project_id});
    if (c.expected) {
      EXPECT_EQ(client._prepare_params(), *c.expected);
    } else {
      try {
        client._prepare_params();
        ADD_FAILURE() << "expected ValueError";
      } catch (const host::ValueError& e) {
        EXPECT_EQ(e.message(), "Please provide both org_id and project_id");
      }
    }
  }
}

// Lists and strings are taken as they are, and the number 5 becomes the text "5". An empty list or
// null leaves the container without the key, rather than with an empty value.
TEST_F(SelfHostedParams, ScopesAreTakenOnlyWhenSet) {
  struct Case {
    Json kwargs;
    Json expected;
  };
  const Case cases[] = {
      {{{"scopes", {"USER", "ASSISTANT"}}}, {{"scopes", {"USER", "ASSISTANT"}}}},
      {{{"scopes", "USER"}}, {{"scopes", "USER"}}},
      {{{"scopes", 5}}, {{"scopes", "5"}}},
      {{{"scopes", Json::array()}}, Json::object()},
      {{{"scopes", nullptr}}, Json::object()},
      {Json::object(), Json::object()},
  };
  OpenClient client = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kwargs.dump());
    Json container = Json::object();
    client._process_scopes(container, c.kwargs);
    EXPECT_EQ(container, c.expected);
  }
}

// Null is the only value that is skipped: 0, false and "" are real settings and are copied. Here
// top_k 99 in the container is overwritten by 0, threshold is null and stays out, and "other" is
// ignored because the list does not name it.
TEST_F(SelfHostedParams, CommonParamsCopyEveryNonNullListedOption) {
  OpenClient client = make();
  Json container{{"top_k", 99}};
  client._extract_common_params(
      container, {"top_k", "threshold", "rerank", "keyword"},
      {{"threshold", nullptr}, {"top_k", 0}, {"rerank", false}, {"keyword", ""}, {"other", 1}});
  EXPECT_EQ(container, (Json{{"top_k", 0}, {"rerank", false}, {"keyword", ""}}));
}

// The check asks only whether an identifier key exists, so null and "" pass. The names are matched
// exactly: "USER_ID" does not count as "user_id".
TEST_F(SelfHostedParams, PresenceTestCountsKeysWhateverTheirValue) {
  OpenClient client = make();
  EXPECT_NO_THROW(client._validate_identifiers_present({{"user_id", nullptr}}, "none"));
  EXPECT_NO_THROW(client._validate_identifiers_present({{"app_id", ""}}, "none"));
  try {
    client._validate_identifiers_present({{"USER_ID", "u"}, {"query", "q"}}, "no identifier");
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "no identifier");
  }
}

// ---- Identifier resolution --------------------------------------------------------------------

// Identifier resolution cases, written as JSON text: the container before, the options, the
// default user, and the container after.
struct IdentifierCase {
  // Shown by SCOPED_TRACE when a case fails, so it should tell the cases apart on its own.
  const char* name;
  const char* container;
  // Its "filters" entry may be a tree or a string holding a tree as JSON text; both forms occur in
  // the cases.
  const char* kwargs;
  std::optional<std::string> default_user_id;
  // Compared as dumped text, so the order of the keys written here matters.
  const char* expected;
};

// Filter trees as the client template builds them.
const Json USER_TREE_WITH_METADATA_USER = Json::parse(R"(
  {"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}, {"metadata": {"user_id": "u2"}}]})");
// Each alternative names its own owner: user u1 in the first, user a1 with agent u1 in the second.
// They have no identifier in common, so no single request can cover both.
const Json BOTH_SCOPES_PAIR_TREE = Json::parse(R"(
  {"OR": [{"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}, {"metadata": {"target": "a1"}}]},
          {"AND": [{"user_id": "a1"}, {"agent_id": "u1"}, {"metadata": {"source": "a1"}},
                   {"metadata": {"target": "u1"}}]}]})");
// Here the alternatives sit inside an AND beside a metadata condition that applies to both. The
// metadata entry is itself called user_id, which shows whether caller metadata is mistaken for an
// owner.
const Json BOTH_SCOPES_USER_TREE_ENHANCED = Json::parse(R"(
  {"AND": [{"OR": [{"agent_id": "u1"}, {"user_id": "u1"}]}, {"metadata": {"user_id": "u2"}}]})");

// Non-empty options come first, then the tree adds identifiers that are still lacking. Under AND
// the leaves add up; under OR only what every alternative shares is taken. The default user
// applies only when neither source names an owner at all. Entries already in the container are
// left alone.
TEST_F(SelfHostedParams, IdentifiersComeFromOptionsThenIdentityLeavesThenTheDefaultUser) {
  // With alternatives u1 and u2 and default d1 the result is empty, not d1, since d1 is neither of
  // the owners asked for. With u1 and r1 in one alternative and u1 alone in the other, just u1 is
  // shared and kept. An "in" operator on user_id also blocks the default, although it yields no
  // value.
  const IdentifierCase cases[] = {
      {"empty option yields to the tree", "{}",
       R"({"user_id": "", "filters": {"AND": [{"user_id": "u1"}]}})", std::nullopt,
       R"({"user_id": "u1"})"},
      {"option wins, the tree adds what it lacks", "{}",
       R"({"user_id": "k1", "filters": {"AND": [{"user_id": "u1"}, {"agent_id": "a1"}]}})",
       std::nullopt, R"({"user_id": "k1", "agent_id": "a1"})"},
      {"options in identifier order", "{}", R"({"app_id": "p", "run_id": "r", "user_id": "u"})",
       std::nullopt, R"({"user_id": "u", "run_id": "r", "app_id": "p"})"},
      {"caller metadata never names the owner", "{}",
       R"({"filters": {"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}},
                               {"metadata": {"user_id": "u2"}}]}})",
       std::nullopt, R"({"user_id": "u1"})"},
      {"metadata alone names nobody: the default applies", "{}",
       R"({"filters": {"AND": [{"metadata": {"agent_id": "a9"}}]}})", "d1", R"({"user_id": "d1"})"},
      {"OR alternatives are not merged", "{}",
       R"({"filters": {"OR": [{"user_id": "u1"}, {"user_id": "u2"}]}})", "d1", "{}"},
      {"the same OR as JSON text", "{}",
       R"({"filters": "{\"OR\": [{\"user_id\": \"u1\"}, {\"user_id\": \"u2\"}]}"})", std::nullopt,
       "{}"},
      {"lower-case or is an OR too", "{}",
       R"({"filters": {"or": [{"user_id": "u1"}, {"user_id": "u2"}]}})", std::nullopt, "{}"},
      {"both scopes of a pair have no common owner", "{}",
       R"({"filters": {"OR": [{"AND": [{"user_id": "u1"}, {"metadata": {"target": "a1"}}]},
                              {"AND": [{"user_id": "a1"}, {"agent_id": "u1"}]}]}})",
       "d1", "{}"},
      {"an enhanced both-scopes tree neither merges nor reads metadata", "{}",
       R"({"filters": {"AND": [{"OR": [{"agent_id": "u1"}, {"user_id": "u1"}]},
                               {"metadata": {"user_id": "u2"}}]}})",
       "d1", "{}"},
      {"what every alternative shares is kept", "{}",
       R"({"filters": {"OR": [{"AND": [{"user_id": "u1"}, {"run_id": "r1"}]},
                              {"AND": [{"user_id": "u1"}, {"metadata": {"k": 1}}]}]}})",
       std::nullopt, R"({"user_id": "u1"})"},
      {"an OR beside a leaf: the leaf counts", "{}",
       R"({"filters": {"AND": [{"OR": [{"user_id": "x1"}, {"agent_id": "y1"}]}, {"user_id": "u2"}]}})",
       std::nullopt, R"({"user_id": "u2"})"},
      {"unreadable text falls back to the default", "{}", R"({"filters": "{not json"})", "d1",
       R"({"user_id": "d1"})"},
      {"unreadable text without a default gives nothing", "{}", R"({"filters": "{not json"})",
       std::nullopt, "{}"},
      {"JSON null text falls back to the default", "{}", R"({"filters": "null"})", "d1",
       R"({"user_id": "d1"})"},
      {"an operator on the owner names one but gives no value", "{}",
       R"({"filters": {"user_id": {"in": ["a", "b"]}}})", "d1", "{}"},
      {"numbers: ignored from the tree, copied from options", "{}",
       R"({"agent_id": 7, "filters": {"AND": [{"user_id": 5}]}})", std::nullopt,
       R"({"agent_id": 7})"},
      {"a key in other letter case is kept as found", "{}",
       R"({"filters": {"AND": [{"USER_ID": "u1"}]}})", "d1", R"({"USER_ID": "u1"})"},
      {"an existing entry, even null, stays", R"({"user_id": null})",
       R"({"user_id": "k1", "filters": {"AND": [{"user_id": "u1"}]}})", "d1",
       R"({"user_id": null})"},
      {"a list object is not read", "{}", R"({"filters": [{"user_id": "u1"}]})", "d1",
       R"({"user_id": "d1"})"},
      {"a list as JSON text is read", "{}", R"({"filters": "[{\"user_id\": \"u1\"}]"})",
       std::nullopt, R"({"user_id": "u1"})"},
      {"nothing anywhere and no default", "{}", "{}", std::nullopt, "{}"},
  };
  for (const IdentifierCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenClient client = make({.default_user_id = c.default_user_id});
    Json container = Json::parse(c.container);
    client._ensure_identifiers(container, Json::parse(c.kwargs));
    // Dumping both sides makes key order count: options given as app_id, run_id, user_id have to
    // come out as user_id, run_id, app_id.
    EXPECT_EQ(host::json_dumps(container), host::json_dumps(Json::parse(c.expected)));
  }
}

// Identifiers are read from the leaves of the tree itself and not from inside "metadata", so u1 is
// found and the metadata's u2 is not.
TEST_F(SelfHostedParams, ExtractIdentifierFromFiltersReadsOnlyIdentityLeaves) {
  OpenClient client = make();
  EXPECT_EQ(client._extract_identifier_from_filters(USER_TREE_WITH_METADATA_USER),
            (Json{{"user_id", "u1"}}));
  EXPECT_EQ(client._extract_identifier_from_filters({{"metadata", {{"agent_id", "a1"}}}}),
            Json::object());
  // Empty text, an empty object and null all mean that there is no filter: the result is an empty
  // object and no exception.
  EXPECT_EQ(client._extract_identifier_from_filters(""), Json::object());
  EXPECT_EQ(client._extract_identifier_from_filters(Json::object()), Json::object());
  EXPECT_EQ(client._extract_identifier_from_filters(nullptr), Json::object());
}

// ---- Operations against a recording server ----------------------------------------------------

class SelfHostedRequests : public CleanEnv, public testing::Test {
 protected:
  // The item route echoes the id it decoded, which lets a test see that the id arrived whole. The
  // second route matches a single segment and so answers both the collection and the search path.
  SelfHostedRequests() {
    server.route("*", "/memories/{id}", [](const HttpRequest& r) {
      return HttpReply::json({{"id", r.path_params.at("id")}, {"memory", "m"}});
    });
    server.route("*", "/{endpoint}", [](const HttpRequest&) {
      return HttpReply::json({{"ok", true}});
    });
  }

  // Always points the client at the recording server, replacing any host in the options. The
  // object is built in place in the caller, so its address is the one that usage events report.
  OpenClient make(Client::Options options = {}) {
    options.api_key = "k";
    options.host = server.base_url();
    return OpenClient(std::move(options));
  }

  HttpServer server;
};

// The explicit array() keeps this a list with one message in it.
const Json MESSAGES = Json::array({{{"role", "user"}, {"content", "I like tea"}}});

// Options travel in the order the caller gave them and only null is dropped, here metadata. The
// empty scopes list is sent, unlike in the operations that go through _process_scopes. As
// output_format was not given, it is added at the end.
TEST_F(SelfHostedRequests, AddSendsMessagesThenEveryNonNullOptionInOrder) {
  OpenClient client = make();
  // Opened before the call, so that a warning for the filled-in output_format would be caught.
  host::WarningCapture warnings;
  run_task(client.add({{"messages", MESSAGES},
                       {"version", "v2"},
                       {"infer", false},
                       {"metadata", nullptr},
                       {"custom_instructions", "c"},
                       {"scopes", Json::array()},
                       {"user_id", "u1"}}));
  const HttpRequest request = server.only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/memories");
  EXPECT_EQ(host::json_dumps(request.json()), host::json_dumps(Json{{"messages", MESSAGES},
                                                                    {"version", "v2"},
                                                                    {"infer", false},
                                                                    {"custom_instructions", "c"},
                                                                    {"scopes", Json::array()},
                                                                    {"user_id", "u1"},
                                                                    {"output_format", "v1.1"}}));
  EXPECT_TRUE(warnings.warnings().empty());
}

// Only "v1.0", null and a missing value are turned into "v1.1"; other values go through untouched.
// A replaced value keeps its place among the keys, while a missing one is appended, and the dumped
// comparison below tells the two apart.
TEST_F(SelfHostedRequests, AddOutputFormatRule) {
  struct Case {
    const char* name;
    Json kwargs;
    Json expected_body;
    bool warns;
  };
  const Case cases[] = {
      {"v1.0 is replaced in place, with one warning",
       {{"messages", MESSAGES}, {"output_format", "v1.0"}, {"user_id", "u"}},
       {{"messages", MESSAGES}, {"output_format", "v1.1"}, {"user_id", "u"}},
       true},
      {"null is replaced in place, silently",
       {{"messages", MESSAGES}, {"output_format", nullptr}, {"user_id", "u"}},
       {{"messages", MESSAGES}, {"output_format", "v1.1"}, {"user_id", "u"}},
       false},
      {"absent goes last, silently",
       {{"messages", MESSAGES}, {"user_id", "u"}},
       {{"messages", MESSAGES}, {"user_id", "u"}, {"output_format", "v1.1"}},
       false},
      {"v1.1 passes",
       {{"messages", MESSAGES}, {"output_format", "v1.1"}},
       {{"messages", MESSAGES}, {"output_format", "v1.1"}},
       false},
      {"any other value passes",
       {{"messages", MESSAGES}, {"output_format", "v2"}},
       {{"messages", MESSAGES}, {"output_format", "v2"}},
       false},
  };
  OpenClient client = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // A new capture for each case, so a warning raised by one case is not counted in the next.
    host::WarningCapture warnings;
    run_task(client.add(c.kwargs));
    EXPECT_EQ(host::json_dumps(server.only_request().json()), host::json_dumps(c.expected_body));
    const std::vector<host::Warning> expected_warnings =
        c.warns ? std::vector<host::Warning>{{"DeprecationWarning",
                                              "output_format='v1.0' is deprecated, setting to "
                                              "'v1.1' by default."}}
                : std::vector<host::Warning>{};
    EXPECT_EQ(warnings.warnings(), expected_warnings);
  }
}

// An add needs no identifier: with no default user configured, the body simply has none.
TEST_F(SelfHostedRequests, AddSendsEvenWithoutIdentifiersButNotWithHalfAnOrganisation) {
  OpenClient client = make();
  run_task(client.add({{"messages", MESSAGES}, {"infer", true}}));
  EXPECT_EQ(server.only_request().json(),
            (Json{{"messages", MESSAGES}, {"infer", true}, {"output_format", "v1.1"}}));

  server.clear_requests();
  // Building the client with half a pair succeeds. The error comes with the first operation,
  // before a request leaves.
  OpenClient half = make({.org_id = "o"});
  EXPECT_THROW(run_task(half.add({{"messages", MESSAGES}, {"user_id", "u"}})), host::ValueError);
  EXPECT_EQ(server.request_count(), 0u);
}

// The body has a fixed order that does not follow the caller's: version was given before top_k but
// is expected after it, and the resolved identifier comes last. Null threshold and empty scopes
// are left out, while top_k 0 and rerank false are sent.
TEST_F(SelfHostedRequests, SearchBodyOrderAndIdentifierCheck) {
  OpenClient client = make({.org_id = "o", .project_id = "p"});
  const Json tree{{"AND", {{{"user_id", "u1"}}, {{"metadata", {{"user_id", "u2"}}}}}}};
  run_task(client.search({{"query", "tea"},
                          {"version", "v2"},
                          {"top_k", 0},
                          {"threshold", nullptr},
                          {"filters", tree},
                          {"rerank", false},
                          {"scopes", Json::array()}}));
  const HttpRequest request = server.only_request();
  EXPECT_EQ(request.path, "/search");
  // The organisation pair goes into the query string even though this is a POST; the expected body
  // below does not contain it.
  EXPECT_EQ(request.query_value("org_id"), "o");
  EXPECT_EQ(request.query_value("project_id"), "p");
  EXPECT_EQ(host::json_dumps(request.json()), host::json_dumps(Json{{"query", "tea"},
                                                                    {"top_k", 0},
                                                                    {"version", "v2"},
                                                                    {"rerank", false},
                                                                    {"filters", tree},
                                                                    {"user_id", "u1"}}));

  // An alternative that names nobody: the tree names an owner, yet no single one.
  server.clear_requests();
  // The second alternative has no owner, so nothing is shared between the two, and the search
  // cannot be split into one request per owner either. It is refused before sending.
  try {
    run_task(client.search(
        {{"query", "tea"},
         {"filters", Json::parse(R"({"OR": [{"user_id": "u1"}, {"metadata": {"k": 1}}]})")}}));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "search requires one of user_id, uid, agent_id, run_id, or app_id");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Page 0 is sent because only null counts as missing, so page_size is dropped. Each scope becomes
// a parameter of its own under the same name, the tree is sent as JSON text, and top_k is not
// among the options a listing passes on.
TEST_F(SelfHostedRequests, GetAllSendsItsOptionsAsQueryParameters) {
  OpenClient client = make();
  const Json tree{{"AND", {{{"user_id", "u1"}}}}};
  run_task(client.get_all({{"page", 0},
                           {"page_size", nullptr},
                           {"filters", tree},
                           {"version", "v2"},
                           {"top_k", 5},
                           {"scopes", {"USER", "ASSISTANT"}}}));
  const HttpRequest request = server.only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/memories");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.query,
            (std::vector<std::pair<std::string, std::string>>{{"version", "v2"},
                                                              {"scopes", "USER"},
                                                              {"scopes", "ASSISTANT"},
                                                              {"page", "0"},
                                                              {"filters", tree.dump()},
                                                              {"user_id", "u1"}}));

  // The earlier request must be forgotten first, or the count of zero at the end could not hold.
  server.clear_requests();
  try {
    run_task(client.get_all(
        {{"page", 1}, {"filters", Json::parse(R"({"AND": [{"metadata": {"k": 1}}]})")}}));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(
        e.message(),
        "get_all requires at least one identifier: user_id, uid, agent_id, run_id, or app_id");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A server that answers each owner with its own rows.
class SelfHostedSplitRequests : public CleanEnv, public testing::Test {
 protected:
  // Every owner other than user u1 gets the second set of rows. The row "both" is in each set with
  // the same score, so a merge that fails to drop duplicates shows it twice.
  SelfHostedSplitRequests() {
    auto rows_for = [](const std::string& owner) {
      if (owner == "user_id=u1")
        return Json::parse(R"([{"id": "m1", "memory": "u1 tea", "score": 0.4},
                               {"id": "both", "memory": "shared", "score": 0.9}])");
      return Json::parse(R"([{"id": "m2", "memory": "bucket tea", "score": 0.7},
                             {"id": "both", "memory": "shared", "score": 0.9}])");
    };
    // Looks for agent_id first, because one alternative of the pair tree carries a user_id as
    // well. A body without agent_id must have a user_id, which is read unconditionally.
    server.route("POST", "/search", [rows_for](const HttpRequest& r) {
      const Json body = r.json();
      const std::string owner =
          body.contains("agent_id") ? "agent" : "user_id=" + body["user_id"].get<std::string>();
      return HttpReply::json({{"results", rows_for(owner)}, {"relations", Json::array()}});
    });
    // A listing is answered with a bare array, while the search above wraps its rows in an object.
    // The merge has to cope with both shapes.
    server.route("GET", "/memories", [rows_for](const HttpRequest& r) {
      const std::string owner =
          r.query_value("agent_id") ? "agent" : "user_id=" + *r.query_value("user_id");
      return HttpReply::json(rows_for(owner));
    });
    // Sends back the identifiers it received, with "" for a missing one, so the answer itself
    // shows which owner each request named.
    server.route("DELETE", "/memories", [](const HttpRequest& r) {
      return HttpReply::json({{"user_id", r.query_value("user_id").value_or("")},
                              {"agent_id", r.query_value("agent_id").value_or("")}});
    });
  }

  // Has to be declared before the client, whose initializer asks it for its address; members are
  // built in the order of declaration.
  HttpServer server;
  // The default user d1 is there to be noticed: the filters used with this fixture name their
  // owners, so d1 must not turn up in a request.
  OpenClient client{{.api_key = "k", .host = server.base_url(), .default_user_id = "d1"}};
};

// The agent's rows score 0.7 and 0.9, the user's 0.4 and 0.9. Merged without the duplicate that
// gives 0.9, 0.7, 0.4, and top_k 2 cuts off the last, which is m1.
TEST_F(SelfHostedSplitRequests, ABothScopesSearchAsksEachOwnerAndMergesByScore) {
  const Json answer = run_task(
      client.search({{"query", "tea"}, {"top_k", 2}, {"filters", BOTH_SCOPES_USER_TREE_ENHANCED}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The requests follow the order of the alternatives in the tree, so the agent is asked first.
  // The OR is replaced by the one alternative being asked for.
  EXPECT_EQ(host::json_dumps(requests[0].json()),
            host::json_dumps(Json::parse(R"({"query": "tea", "top_k": 2,
                "filters": {"AND": [{"agent_id": "u1"}, {"metadata": {"user_id": "u2"}}]},
                "agent_id": "u1"})")));
  EXPECT_EQ(host::json_dumps(requests[1].json()),
            host::json_dumps(Json::parse(R"({"query": "tea", "top_k": 2,
                "filters": {"AND": [{"user_id": "u1"}, {"metadata": {"user_id": "u2"}}]},
                "user_id": "u1"})")));
  // Best first, the shared row once, cut to top_k; the first answer's other entries stay.
  EXPECT_EQ(answer, Json::parse(R"({"results": [{"id": "both", "memory": "shared", "score": 0.9},
                                                {"id": "m2", "memory": "bucket tea", "score": 0.7}],
                                    "relations": []})"));
}

// Unlike a search, a listing is not sorted by score: rows keep the order of the requests, and a
// row seen again is dropped. So m1 with 0.4 stays ahead of "both" with 0.9, and the three rows fit
// in a page of 10.
TEST_F(SelfHostedSplitRequests, ABothScopesPairListingAsksEachOwnerInTurn) {
  const Json answer = run_task(
      client.get_all({{"page", 1}, {"page_size", 10}, {"filters", BOTH_SCOPES_PAIR_TREE}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query_value("user_id"), "u1");
  EXPECT_EQ(requests[0].query_value("agent_id"), std::nullopt);
  // Each request is expected to carry its own alternative whole, without the other one.
  EXPECT_EQ(Json::parse(*requests[0].query_value("filters")), BOTH_SCOPES_PAIR_TREE["OR"][0]);
  EXPECT_EQ(requests[1].query_value("user_id"), "a1");
  EXPECT_EQ(requests[1].query_value("agent_id"), "u1");
  EXPECT_EQ(Json::parse(*requests[1].query_value("filters")), BOTH_SCOPES_PAIR_TREE["OR"][1]);
  EXPECT_EQ(answer, Json::parse(R"([{"id": "m1", "memory": "u1 tea", "score": 0.4},
                                    {"id": "both", "memory": "shared", "score": 0.9},
                                    {"id": "m2", "memory": "bucket tea", "score": 0.7}])"));
}

TEST_F(SelfHostedSplitRequests, ABothScopesDeleteAnswersOncePerOwner) {
  const Json answer = run_task(client.delete_(std::nullopt, {{"filters", BOTH_SCOPES_PAIR_TREE}}));
  // One entry for each owner, in the order of the alternatives. The empty agent_id is written by
  // the test server for a parameter it did not receive.
  EXPECT_EQ(answer, Json::parse(R"([{"user_id": "u1", "agent_id": ""},
                                    {"user_id": "a1", "agent_id": "u1"}])"));
}

// With an id, the other options are dropped and only the organisation pair goes along. An empty id
// is treated like no id, which switches to deletion by identifiers; then version, scopes and
// agent_id are sent, but keyword is not.
TEST_F(SelfHostedRequests, DeleteByIdIgnoresOptionsAndEmptyIdDeletesByIdentifiers) {
  OpenClient client = make({.org_id = "o", .project_id = "p"});
  run_task(client.delete_("m1", {{"user_id", "u1"}, {"version", "v2"}}));
  HttpRequest request = server.only_request();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, "/memories/m1?org_id=o&project_id=p");

  server.clear_requests();
  run_task(client.delete_(
      "", {{"version", "v2"}, {"scopes", "USER"}, {"agent_id", "a1"}, {"keyword", "k"}}));
  request = server.only_request();
  EXPECT_EQ(request.target, "/memories?org_id=o&project_id=p&version=v2&scopes=USER&agent_id=a1");

  server.clear_requests();
  // A version alone names no owner, so the call must stop here rather than reach the server as a
  // deletion without an owner.
  try {
    run_task(client.delete_(std::nullopt, {{"version", "v2"}}));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(),
              "delete requires at least one identifier: user_id, uid, agent_id, run_id, or app_id");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Slash, question mark and hash would end the segment or the path, so they are percent-encoded. An
// id that is exactly ".." would be a step up in the path, hence its dots are encoded too. In
// "../search" encoding the slash is enough, as the dots are then just part of a longer segment.
TEST_F(SelfHostedRequests, MemoryIdsStayOneEncodedPathSegment) {
  struct Case {
    std::string id;
    std::string path;
  };
  const Case cases[] = {
      {"a/b", "/memories/a%2Fb"},
      {"x?y=1", "/memories/x%3Fy%3D1"},
      {"h#1", "/memories/h%231"},
      {"..", "/memories/%2E%2E"},
      {"../search", "/memories/..%2Fsearch"},
      {"plain-id", "/memories/plain-id"},
  };
  OpenClient client = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    server.clear_requests();
    // The item route answers the one segment it decoded.
    EXPECT_EQ(run_task(client.get(c.id))["id"], c.id);
    EXPECT_EQ(run_task(client.update({{"memory_id", c.id}, {"text", "t"}}))["id"], c.id);
    EXPECT_EQ(run_task(client.delete_(c.id))["id"], c.id);
    // The batch call returns a summary instead of the server's answer, so the count is checked
    // here and the path further down.
    EXPECT_EQ(run_task(client.batch_delete({{{"memory_id", c.id}}}))["deleted"], 1);
    const auto requests = server.requests();
    // One request for each of the four operations above: get, update, delete and batch delete.
    ASSERT_EQ(requests.size(), 4u);
    // The recorded path is still encoded, while the id echoed by the route was decoded, so both
    // sides of the encoding are covered.
    for (const HttpRequest& request : requests) EXPECT_EQ(request.path, c.path) << request.method;
  }
}

// An empty id would leave only the collection in the path. An update without a memory_id is
// treated the same way as one with an empty id.
TEST_F(SelfHostedRequests, AnEmptyMemoryIdIsRefusedBeforeAnythingIsSent) {
  OpenClient client = make();
  mem0::ClientEventCapture events;
  EXPECT_THROW(run_task(client.get("")), host::ValueError);
  EXPECT_THROW(run_task(client.update({{"memory_id", ""}, {"text", "t"}})), host::ValueError);
  EXPECT_THROW(run_task(client.update({{"text", "t"}})), host::ValueError);
  EXPECT_EQ(server.request_count(), 0u);
  // The id check comes before the usage event, so a refused update leaves no trace there either.
  EXPECT_TRUE(events.events().empty());
}

// The text is sent twice, as "text" and as "data". Empty text and empty metadata are values and
// are sent; null text is not. With nothing to send, the body is an empty object rather than no
// body, and keys other than these are ignored.
TEST_F(SelfHostedRequests, UpdatePayloadsAndUsageEvent) {
  struct Case {
    const char* name;
    Json kwargs;
    Json payload;
  };
  const Case cases[] = {
      {"text and metadata",
       {{"memory_id", "m1"}, {"text", "new"}, {"metadata", {{"k", "v"}}}},
       {{"text", "new"}, {"data", "new"}, {"metadata", {{"k", "v"}}}}},
      {"empty text counts", {{"memory_id", "m1"}, {"text", ""}}, {{"text", ""}, {"data", ""}}},
      {"empty metadata counts",
       {{"memory_id", "m1"}, {"metadata", Json::object()}},
       {{"metadata", Json::object()}}},
      {"nothing: an empty object", {{"memory_id", "m1"}, {"text", nullptr}}, Json::object()},
      {"other keys are not sent", {{"memory_id", "m1"}, {"agent_id", "a"}}, Json::object()},
  };
  OpenClient client = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    mem0::ClientEventCapture events;
    const Json answer = run_task(client.update(c.kwargs));
    EXPECT_EQ(answer, (Json{{"id", "m1"}, {"memory", "m"}}));
    const HttpRequest request = server.only_request();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.path, "/memories/m1");
    EXPECT_EQ(host::json_dumps(request.json()), host::json_dumps(c.payload));
    // The event holds the client's address, so this also checks that the event comes from this
    // very object. The one-element list rules out a second event.
    EXPECT_EQ(events.events(),
              (std::vector<mem0::ClientEvent>{
                  {"client.update", &client, Json{{"memory_id", "m1"}, {"sync_type", "async"}}}}));
  }
}

// The event is sent before the organisation pair is checked, which is why one event is expected
// although the call throws and no request goes out.
TEST_F(SelfHostedRequests, UpdateSendsItsEventEvenWhenTheOrganisationIsHalfConfigured) {
  OpenClient client = make({.project_id = "p"});
  mem0::ClientEventCapture events;
  EXPECT_THROW(run_task(client.update({{"memory_id", "m1"}, {"text", "t"}})), host::ValueError);
  EXPECT_EQ(events.events().size(), 1u);
  EXPECT_EQ(server.request_count(), 0u);
}

// A plain read has no body and no identifiers; the query string holds the organisation pair and
// nothing more.
TEST_F(SelfHostedRequests, GetSendsOnlyTheOrganisationParameters) {
  OpenClient client = make({.org_id = "o", .project_id = "p"});
  EXPECT_EQ(run_task(client.get("m1")), (Json{{"id", "m1"}, {"memory", "m"}}));
  const HttpRequest request = server.only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/memories/m1?org_id=o&project_id=p");
  EXPECT_EQ(request.body, "");
}

// ---- Batch delete ------------------------------------------------------------------------------

class SelfHostedBatchDelete : public SelfHostedRequests {
 protected:
  // The batch tests use this second server and not the inherited one. The id picks the outcome:
  // "bad" gives a 500, "empty" a success without a body, and others a normal JSON answer.
  SelfHostedBatchDelete() {
    // Earlier routes win: these go before the fixture's generic ones.
    batch_server.route("DELETE", "/memories/{id}", [](const HttpRequest& r) {
      const std::string id = r.path_params.at("id");
      if (id == "bad") return HttpReply::json({{"detail", "boom"}}, 500);
      if (id == "empty") return HttpReply::text("", 200);
      return HttpReply::json({{"message", "Memory deleted successfully"}});
    });
  }

  // Counterpart of the inherited make() that points at batch_server; a client from make() would
  // miss the failing routes.
  OpenClient make_batch(Client::Options options = {}) {
    options.api_key = "k";
    options.host = batch_server.base_url();
    return OpenClient(std::move(options));
  }

  HttpServer batch_server;
};

// Entries that are not objects, or whose memory_id is missing, null or empty, are passed over, and
// an input that is not a list counts as empty. The summary then has no error keys at all.
TEST_F(SelfHostedBatchDelete, UnusableInputSendsNothing) {
  OpenClient client = make_batch();
  const Json inputs[] = {
      Json::array(),
      Json::array({"m1", "m2"}),
      Json::array({Json::object(), {{"memory_id", nullptr}}, {{"memory_id", ""}}, {{"id", "m1"}}}),
      Json("m1"),
  };
  for (const Json& input : inputs) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(run_task(client.batch_delete(input)), (Json{{"deleted", 0}, {"ids", Json::array()}}));
  }
  EXPECT_EQ(batch_server.request_count(), 0u);
}

// The bare string is neither sent nor listed. Three ids are tried and "bad" fails, so deleted is 2
// while ids holds all three: ids tells what was attempted, not what succeeded.
TEST_F(SelfHostedBatchDelete, AFailureIsReportedAndNotCountedAndTheRestGoOn) {
  OpenClient client = make_batch();
  const Json summary = run_task(client.batch_delete(
      {{{"memory_id", "m1"}}, "skipped", {{"memory_id", "bad"}}, {{"memory_id", "m3"}}}));

  const auto requests = batch_server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/memories/m1");
  EXPECT_EQ(requests[1].path, "/memories/bad");
  EXPECT_EQ(requests[2].path, "/memories/m3");

  EXPECT_EQ(summary["deleted"], 2);
  EXPECT_EQ(summary["ids"], (Json{"m1", "bad", "m3"}));
  ASSERT_EQ(summary["errors"].size(), 1u);
  EXPECT_EQ(summary["errors"][0]["id"], "bad");
  // Only the status code is looked for, which leaves the rest of the error text free to change.
  EXPECT_NE(summary["errors"][0]["error"].get<std::string>().find("500"), std::string::npos);
  EXPECT_EQ(summary["failed_ids"], (Json{"bad"}));
  // Collects the keys in the order the summary holds them, so that the place of errors and
  // failed_ids after the two constant keys is checked as well.
  EXPECT_EQ(std::vector<std::string>({"deleted", "ids", "errors", "failed_ids"}), [&] {
    std::vector<std::string> keys;
    for (const auto& [key, value] : summary.items()) keys.push_back(key);
    return keys;
  }());
}

// Repeated ids are not folded: m1 twice plus "empty" makes three requests and a count of 3.
// Success is judged without decoding the body, so an empty one does no harm here.
TEST_F(SelfHostedBatchDelete, DuplicatesAreSentTwiceAndAnEmptyBodyCountsAsDeleted) {
  OpenClient client = make_batch();
  const Json summary = run_task(client.batch_delete(
      {{{"memory_id", "m1"}}, {{"memory_id", "m1"}}, {{"memory_id", "empty"}}}));
  EXPECT_EQ(summary, (Json{{"deleted", 3}, {"ids", {"m1", "m1", "empty"}}}));
  EXPECT_EQ(batch_server.request_count(), 3u);

  // The single delete decodes its answer, so the same empty body fails there.
  EXPECT_THROW(run_task(client.delete_("empty")), host::JSONDecodeError);
}

// The configuration error is raised for each id and recorded against it instead of ending the
// batch, so the caller gets a summary and not an exception, although nothing was sent.
TEST_F(SelfHostedBatchDelete, AHalfConfiguredOrganisationFailsEveryIdWithoutSending) {
  OpenClient client = make_batch({.org_id = "o"});
  const Json summary =
      run_task(client.batch_delete({{{"memory_id", "m1"}}, {{"memory_id", "m2"}}}));
  EXPECT_EQ(summary,
            (Json{{"deleted", 0},
                  {"ids", {"m1", "m2"}},
                  {"errors",
                   {{{"id", "m1"}, {"error", "Please provide both org_id and project_id"}},
                    {{"id", "m2"}, {"error", "Please provide both org_id and project_id"}}}},
                  {"failed_ids", {"m1", "m2"}}}));
  EXPECT_EQ(batch_server.request_count(), 0u);
}

// ---- Transport ---------------------------------------------------------------------------------

class SelfHostedTransport : public CleanEnv, public testing::Test {
 protected:
  // Five seconds keeps an unexpected stall from holding up the run for the client's default of 300
  // seconds.
  OpenClient make(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return OpenClient({.api_key = "k", .host = server.base_url(), .timeout = timeout});
  }

  HttpServer server;
};

// All three spellings have to reach the same target; a path that kept its slashes would no longer
// match the route.
TEST_F(SelfHostedTransport, LeadingSlashesOfThePathAreDropped) {
  server.route("GET", "/memories",
               [](const HttpRequest&) { return HttpReply::json(Json::array()); });
  OpenClient client = make();
  for (const char* path : {"memories", "/memories", "//memories"})
    run_task(client._send("GET", path));
  for (const HttpRequest& request : server.requests()) EXPECT_EQ(request.target, "/memories");
}

// Statuses 307 and 308 ask for the same method and body to be sent again, so with a plain http
// target they get the special refusal. The same statuses with https or without a Location, and the
// other redirect codes, end as ordinary status errors.
TEST_F(SelfHostedTransport, RedirectsAreNeverFollowedAndInsecureOnesAreRefused) {
  struct Case {
    int status;
    std::optional<std::string> location;
    bool refused;  // RuntimeError; otherwise HTTPStatusError
  };
  const Case cases[] = {
      {307, "http://evil.example/memories", true},
      {308, "http://evil.example/", true},
      {307, "https://safe.example/memories", false},
      {308, std::nullopt, false},
      {302, "http://evil.example/memories", false},
      {301, "https://safe.example/", false},
      {303, "/elsewhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location.value_or("<none>"));
    HttpServer redirecting;
    // Captures the case by reference. That holds because the server is created inside the loop
    // body and is gone before the next case begins.
    redirecting.route("*", "/{endpoint}", [&](const HttpRequest&) {
      HttpReply reply = HttpReply::json({{"results", Json::array()}}, c.status);
      if (c.location) reply.headers.add("Location", *c.location);
      return reply;
    });
    OpenClient client({.api_key = "k", .host = redirecting.base_url()});
    try {
      run_task(client.search({{"query", "q"}, {"user_id", "u"}}));
      ADD_FAILURE() << "expected an error";
    } catch (const host::RuntimeError& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.message(), "Refusing to follow insecure redirect to " + *c.location);
    } catch (const http::HTTPStatusError& e) {
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(e.status_code(), c.status);
    }
    // A single request also rules out that the client tried again at the same server, as
    // "/elsewhere" might have led it to do.
    EXPECT_EQ(redirecting.request_count(), 1u);
  }
}

TEST_F(SelfHostedTransport, EveryNon2xxAnswerIsAStatusError) {
  // The 202 is here as the counterexample: it is a success and its body is returned. The 300 shows
  // that errors start right above the 2xx range and not at 400.
  for (int status : {202, 300, 400, 401, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    HttpServer answering;
    answering.route("*", "/memories", [&](const HttpRequest&) {
      return HttpReply::json({{"detail", "x"}}, status);
    });
    OpenClient client({.api_key = "k", .host = answering.base_url()});
    if (status == 202) {
      // The reply is an object and not a list of rows, yet get_all returns it unchanged.
      EXPECT_EQ(run_task(client.get_all({{"user_id", "u"}})), (Json{{"detail", "x"}}));
      continue;
    }
    try {
      run_task(client.get_all({{"user_id", "u"}}));
      ADD_FAILURE() << "expected HTTPStatusError";
    } catch (const http::HTTPStatusError& e) {
      EXPECT_EQ(e.status_code(), status);
    }
  }
}

// Sending and decoding are separate steps: _send hands back the raw text without complaint, and
// the error comes only from _make_api_request, which decodes it.
TEST_F(SelfHostedTransport, ASuccessThatIsNotJsonFailsInDecodingOnly) {
  server.route("POST", "/search", [](const HttpRequest&) { return HttpReply::text("not json"); });
  OpenClient client = make();
  http::Response response =
      run_task(client._send("POST", "search", Json::object(), Json{{"q", 1}}));
  EXPECT_EQ(response.text, "not json");
  EXPECT_THROW(run_task(client._make_api_request("POST", "search")), host::JSONDecodeError);
  // The last request is the one from _make_api_request, which was given no payload. Its body has
  // to be empty, not an empty JSON object.
  EXPECT_EQ(server.requests().back().body, "");
}

// The route accepts the request and never answers, so only the client's own limit can end the
// call. The limit is 200 milliseconds to keep the test short, and the timeout has to reach the
// caller as a ReadTimeout.
TEST_F(SelfHostedTransport, TheTimeoutLimitsEachRequest) {
  server.route("GET", "/memories/{id}", [](const HttpRequest&) { return HttpReply::hang(); });
  OpenClient client = make(std::chrono::milliseconds(200));
  EXPECT_THROW(run_task(client.get("m1")), http::ReadTimeout);
}

}  // namespace
}  // namespace vesk_memory::clients
