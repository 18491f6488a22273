// Mem0Client: construction, the choice of provider, the project lookup that sets app_id, and
// the two template hooks (update text on a self-hosted server, rerank forwarding).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "http/errors.hpp"
#include "mem0/memory_client.hpp"
#include "support/env.hpp"
#include "support/fake_mem0_provider.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/platform_host.hpp"
#include "support/platform_server.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/clients/mem0/http/mem0_hosted_provider.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/prompts/prompts.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::LogCapture;
using test_support::PlatformServer;
using test_support::run_task;
using test_support::ScopedPlatformHost;
using test_support::ScopedEnv;
using vesk_core::LogLevel;

// Mem0Client with its protected steps reachable, and optionally a provider of the test's own.
class TestMem0Client : public Mem0Client {
 public:
  using Mem0Client::Mem0Client;
  using Mem0Client::_backend_rerank_flag;
  using Mem0Client::_handle_update;
  using Mem0Client::_init_client;
  using Mem0Client::_retrieve_app_id;
  using Mem0Client::app_id;
  using Mem0Client::client;

  // Left empty, the real choice of provider runs. Set it before the first start or _init_client
  // call, since _create_provider is where it is read.
  std::function<std::shared_ptr<Mem0Provider>()> provider_factory;

  // Runs the lazy initialization alone, so a test can look at the chosen provider and the app id
  // without also sending a memory operation.
  host::Task<void> start() { co_await _ensure_initialized(); }
  bool initialized() const { return _initialized; }

 protected:
  // The seam the scripted providers come through: initialization asks this override for its
  // provider, and without a factory it falls back to the real choice between hosted and
  // self-hosted.
  std::shared_ptr<Mem0Provider> _create_provider() const override {
    return provider_factory ? provider_factory() : Mem0Client::_create_provider();
  }
};

// A hosted-platform stand-in that every hosted client built meanwhile talks to.
class HostedPlatform {
 public:
  // The server member is declared before _aimed, so it already has its base URL when the platform
  // host is pointed at it. On destruction the order reverses, and the redirection ends before the
  // server does.
  explicit HostedPlatform(test_support::PlatformServerOptions options = {})
      : server(std::move(options)), _aimed(server.base_url()) {}

  PlatformServer server;

 private:
  ScopedPlatformHost _aimed;
};

// A provider with a project lookup that fails or answers as the test says.
class ScriptedLookupProvider : public test_support::FakeMem0Provider, public Mem0ProjectCapability {
 public:
  explicit ScriptedLookupProvider(std::function<Json()> answer) : _answer(std::move(answer)) {}
  // The scripted answer runs inside the coroutine, so whatever it throws reaches the client
  // through the awaited task, as a failure of a real lookup would.
  host::Task<Json> get_project() override { co_return _answer(); }

 private:
  std::function<Json()> _answer;
};

// ---- Construction and provider choice ------------------------------------------------------

TEST(Mem0Client, ConstructionStoresItsArgumentsAndContactsNothing) {
  // A live server is given as the host so that any request made by the constructor would be
  // counted. The count of zero below therefore rests on something that could have failed.
  HttpServer server;
  TestMem0Client client({.api_key = "", .instruction = "Remember drinks", .timeout_sec = 7,
                         .host = server.base_url()});
  EXPECT_EQ(client.api_key, "");
  EXPECT_EQ(client.host, server.base_url());
  EXPECT_EQ(client.instruction, "Remember drinks");
  EXPECT_EQ(client.timeout_sec, 7);
  // There is no provider and no app id until the first operation initializes the client, so code
  // that reads either one earlier must cope with the empty state.
  EXPECT_EQ(client.client, nullptr);
  EXPECT_EQ(client.app_id, std::nullopt);
  EXPECT_EQ(server.request_count(), 0u);

  // Built from the key alone, to pin the defaults: the library's instruction prompt, 30 seconds
  // and no host.
  Mem0Client defaults({.api_key = "k"});
  EXPECT_EQ(defaults.instruction, std::string(default_instruction_prompt));
  EXPECT_EQ(defaults.timeout_sec, 30);
  EXPECT_EQ(defaults.host, std::nullopt);
}

TEST(Mem0Client, HostedPlatformIsChosenWithoutAHostAndForAnEmptyOne) {
  HostedPlatform platform;
  // An absent host and an empty string must lead to the same provider. A check for has_value()
  // alone would send the second case down the self-hosted road with an empty base URL.
  for (const std::optional<std::string>& host : {std::optional<std::string>(), std::optional<std::string>("")}) {
    LogCapture logs("Mem0Client");
    TestMem0Client client({.api_key = "platform-key", .host = host});
    run_task(client.start());

    // The cast yields null for a provider of another type, so the assertion both checks the choice
    // and guards the dereferences after it.
    auto* hosted = dynamic_cast<Mem0HostedProvider*>(client.client.get());
    ASSERT_NE(hosted, nullptr);
    EXPECT_EQ(hosted->platform()->api_key(), "platform-key");
    EXPECT_EQ(hosted->platform()->base_url(), platform.server.base_url());
    // Built from the key alone, the client still finds its project.
    EXPECT_EQ(client.app_id, "travel-app");
    EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
    EXPECT_TRUE(logs.texts(LogLevel::error).empty());
  }
}

TEST(Mem0Client, SelfHostedServerIsChosenWithAHostAndGetsTheClientTimeout) {
  HttpServer server;
  LogCapture logs("Mem0Client");
  TestMem0Client client({.api_key = "server-key", .timeout_sec = 7, .host = server.base_url()});
  run_task(client.start());

  auto* self_hosted = dynamic_cast<AsyncSelfHostedMemoryClient*>(client.client.get());
  ASSERT_NE(self_hosted, nullptr);
  EXPECT_EQ(self_hosted->api_key(), "server-key");
  EXPECT_EQ(self_hosted->base_url(), server.base_url());
  // TIMEOUT_SEC=7 means seven seconds per request, not the REST client's own default.
  EXPECT_EQ(self_hosted->async_client()->timeout(), std::chrono::seconds(7));
  // A self-hosted server has no project: no request, no app_id, and no warning on this normal
  // path, which would teach a host to ignore warnings.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(client.app_id, std::nullopt);
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
}

TEST(Mem0Client, MissingKeySurfacesAtTheFirstOperationAndTheNextOneRetries) {
  HttpServer server;
  HostedPlatform platform({.api_key = "from-env"});
  // The variable is removed first. A key left in the environment of the machine running the test
  // would let the first start succeed, and the expected error would never come.
  ScopedEnv env{{"MEM0_API_KEY", std::nullopt}};
  for (const std::optional<std::string>& host : {std::optional<std::string>(), std::optional<std::string>(server.base_url())}) {
    TestMem0Client client({.api_key = "", .host = host});
    // Construction accepted the empty key; the provider refuses it on first use.
    EXPECT_THROW(run_task(client.start()), Mem0OperationError);
    EXPECT_FALSE(client.initialized());

    // The same client object is started again. Its failed start must have left it uninitialized,
    // or this second call would have nothing to do and the provider would stay null.
    env.set("MEM0_API_KEY", "from-env");
    run_task(client.start());
    EXPECT_TRUE(client.initialized());
    EXPECT_NE(client.client, nullptr);
    // Removed again so that the next host in the loop also begins without a key and its first
    // start fails too.
    env.unset("MEM0_API_KEY");
  }
}

// ---- Project lookup ------------------------------------------------------------------------

// One project lookup of a client built from its key alone, over the platform stand-in: the
// stand-in answers one of the two lookups (the key's, or the project's) as the case says.
struct LookupCase {
  const char* name;
  std::string_view path;  // the lookup answered by `reply`; empty: the stand-in answers both
  // Used only when `path` is not empty.
  HttpReply reply;
  // The app id expected after the operation; it is not compared when raises_auth is set.
  std::optional<std::string> app_id;
  // Compared as a whole list with the captured lines of that level, so an extra or repeated line
  // fails the case just as a missing one does. The same holds for `errors`.
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  bool raises_auth = false;
};

class Mem0ClientLookupTest : public ::testing::TestWithParam<LookupCase> {};

// Drives the lookup through an ordinary listing, not by calling it directly, so each case shows
// both what the lookup logs and whether the operation then goes on. Only the authentication cases
// stop it; after any other outcome the listing is still sent.
TEST_P(Mem0ClientLookupTest, OutcomeOfTheFirstOperation) {
  const LookupCase& c = GetParam();
  HostedPlatform platform;
  platform.server.intercept([path = std::string(c.path), reply = c.reply](
                                const HttpRequest& request) -> std::optional<HttpReply> {
    // The empty path needs its own test because every string starts with the empty string: without
    // it, the "Named" case would answer all requests, the listing included, with its default
    // reply.
    if (!path.empty() && request.path.starts_with(path)) return reply;
    return std::nullopt;
  });
  LogCapture logs("Mem0Client");
  // This timeout is what ends the "KeyTimedOut" case, whose reply hangs, so it is kept short. It
  // is scaled so that the cases that do answer still have time on slow runs.
  TestMem0Client client({.api_key = "platform-key", .timeout_sec = test_support::scaled_seconds(1)});

  ListMemoriesArgs args{.user_id = "u1"};
  if (c.raises_auth) {
    try {
      run_task(client.list_memories(args));
      FAIL() << "expected Mem0AuthError";
    } catch (const Mem0AuthError& error) {
      EXPECT_EQ(error.code(), "VESK-MEM-MEM0-AUTH");
      // Raised on its own: nothing of the raw status error is attached.
      EXPECT_EQ(error.cause(), nullptr);
      EXPECT_EQ(error.debug_info()["operation"], "memory.project_lookup");
    }
    // With a rejected key the listing itself must never be sent; the failure comes from the lookup
    // before it.
    EXPECT_EQ(platform.server.request_count("/v2/memories/"), 0u);
  } else {
    EXPECT_TRUE(run_task(client.list_memories(args)).empty());
    EXPECT_EQ(client.app_id, c.app_id);
    // The operation went on, narrowed by the app id when one was found.
    const std::vector<HttpRequest> requests = platform.server.http().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, "/v2/memories/");
    // Both sides are booleans, so this checks two directions: "Named" needs the app id in the body
    // (true and true), while "NoName" needs it absent (false and false).
    EXPECT_EQ(requests.back().body.find("travel-app") != std::string::npos, c.app_id.has_value());
  }
  // Exactly one key lookup in every case, which also pins that a rate limit, a timeout or a
  // malformed answer does not make the client repeat it.
  EXPECT_EQ(platform.server.request_count(PlatformServer::KEY_LOOKUP), 1u);
  EXPECT_EQ(logs.texts(LogLevel::warning), c.warnings);
  EXPECT_EQ(logs.texts(LogLevel::error), c.errors);
}

// The log line for a lookup answered with an error status. The cases expect it at error level for
// 401 and 403, which also raise, and at warning level for 404, 429 and 500, where the operation
// goes on without an app id.
std::string lookup_failed(const char* code) {
  return std::string("memory_project_lookup_failed error_code=") + code + " error_type=HTTPStatusError";
}

constexpr std::string_view KEY = PlatformServer::KEY_LOOKUP;
constexpr std::string_view PROJECT = PlatformServer::PROJECTS;

// The cases fall into four groups. A usable name sets the app id. A well-formed answer without a
// name, or a key tied to no project, leaves it unset and logs nothing. Statuses 401 and 403 raise.
// Everything else logs one warning and goes on. Note the difference between two key answers: an
// empty mapping is a quiet "no project", while one with an org_id but no project is a ValueError
// and is warned about.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Mem0ClientLookupTest,
    ::testing::Values(
        LookupCase{"Named", {}, {}, "travel-app"},
        LookupCase{"NoName", PROJECT, HttpReply::json({{"id", 3}}), std::nullopt},
        LookupCase{"NullName", PROJECT, HttpReply::json({{"name", nullptr}}), std::nullopt},
        LookupCase{"EmptyMapping", PROJECT, HttpReply::json(Json::object()), std::nullopt},
        LookupCase{"NullAnswer", PROJECT, HttpReply::json(nullptr), std::nullopt},
        LookupCase{"KeyOfNoProject", KEY, HttpReply::json(Json::object()), std::nullopt},
        LookupCase{"KeyUnauthorised", KEY, HttpReply::json({{"detail", "bad key"}}, 401), std::nullopt,
                   {}, {lookup_failed("VESK-MEM-MEM0-AUTH")}, true},
        LookupCase{"ProjectForbidden", PROJECT, HttpReply::json({{"detail", "no"}}, 403), std::nullopt,
                   {}, {lookup_failed("VESK-MEM-MEM0-AUTH")}, true},
        LookupCase{"ProjectNotFound", PROJECT, HttpReply::json({{"detail", "gone"}}, 404), std::nullopt,
                   {lookup_failed("VESK-MEM-MEM0-RESPONSE")}},
        LookupCase{"KeyRateLimited", KEY, HttpReply::json({{"detail", "slow down"}}, 429), std::nullopt,
                   {lookup_failed("VESK-MEM-MEM0-RATE-LIMIT")}},
        LookupCase{"ProjectServerError", PROJECT, HttpReply::json({{"detail", "boom"}}, 500), std::nullopt,
                   {lookup_failed("VESK-MEM-MEM0-UNAVAILABLE")}},
        LookupCase{"KeyTimedOut", KEY, HttpReply::hang(), std::nullopt,
                   {"Failed to get project info: request timed out"}},
        LookupCase{"ProjectConnectionDropped", PROJECT, HttpReply::close(), std::nullopt,
                   {"Failed to get project info: HTTP error (ReadError)"}},
        LookupCase{"KeyAnswerNotHttp", KEY, HttpReply::raw("SSH-2.0-OpenSSH\r\n\r\n"), std::nullopt,
                   {"Failed to get project info: HTTP error (ProtocolError)"}},
        LookupCase{"ProjectNotJson", PROJECT, HttpReply::text("<html>"), std::nullopt,
                   {"Failed to get project info: unexpected error (JSONDecodeError)"}},
        LookupCase{"ProjectNotAMapping", PROJECT, HttpReply::json(Json::array({"a"})), std::nullopt,
                   {"Failed to get project info: unexpected error (AttributeError)"}},
        LookupCase{"KeyAnswerHalfAProject", KEY, HttpReply::json({{"org_id", "org-1"}}), std::nullopt,
                   {"Failed to get project info: unexpected error (ValueError)"}}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST(Mem0Client, LookupFailuresOutsideTheHttpLayerAreNamedByTheirClass) {
  struct Case {
    // Held as an exception_ptr so that rethrowing keeps the concrete class. The warning names that
    // class: PermissionError is grouped under "network error" like OSError, yet is logged by its
    // own name.
    std::exception_ptr error;
    std::string warning;
  };
  const Case cases[] = {
      {std::make_exception_ptr(host::OSError("network is unreachable")),
       "Failed to get project info: network error (OSError)"},
      {std::make_exception_ptr(host::PermissionError("denied")),
       "Failed to get project info: network error (PermissionError)"},
      {std::make_exception_ptr(host::KeyError("name")),
       "Failed to get project info: unexpected error (KeyError)"},
  };
  for (const Case& c : cases) {
    LogCapture logs("Mem0Client");
    TestMem0Client client({.api_key = "k"});
    client.provider_factory = [error = c.error] {
      return std::make_shared<ScriptedLookupProvider>([error]() -> Json { std::rethrow_exception(error); });
    };
    // Returns normally although the lookup threw: a failed lookup costs the client its app id, not
    // its provider.
    run_task(client._init_client());
    EXPECT_EQ(client.app_id, std::nullopt);
    EXPECT_EQ(logs.texts(LogLevel::warning), std::vector<std::string>{c.warning});
  }
}

TEST(Mem0Client, LookupLetsCancellationThrough) {
  LogCapture logs("Mem0Client");
  TestMem0Client client({.api_key = "k"});
  client.provider_factory = [] {
    // Cancellation is the one scripted failure that must not be turned into a warning. If the
    // lookup swallowed it, a cancelled task would carry on with its operation.
    return std::make_shared<ScriptedLookupProvider>([]() -> Json { throw host::CancelledError(); });
  };
  EXPECT_THROW(run_task(client._init_client()), host::CancelledError);
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
}

TEST(Mem0Client, LookupWithoutProviderDoesNothing) {
  LogCapture logs("Mem0Client");
  TestMem0Client client({.api_key = "k"});
  // Set beforehand so that a lookup that cleared the field, and not only one that filled it, would
  // be noticed. The client was never started, so it has no provider to ask.
  client.app_id = "kept";
  run_task(client._retrieve_app_id());
  EXPECT_EQ(client.app_id, "kept");
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Mem0Client, RejectedKeyFailsTheFirstOperationAndTheNextOneStartsOver) {
  HostedPlatform platform;
  std::atomic<bool> refuse{true};
  // The handler reads the flag on each request, so clearing it later changes the answers without
  // installing another handler. While it is set, every path is refused, the key lookup first.
  platform.server.intercept([&refuse](const HttpRequest&) -> std::optional<HttpReply> {
    if (refuse) return HttpReply::json({{"detail", "no"}}, 401);
    return std::nullopt;
  });
  TestMem0Client client({.api_key = "platform-key"});

  ListMemoriesArgs args{.user_id = "u1"};
  EXPECT_THROW(run_task(client.list_memories(args)), Mem0AuthError);
  EXPECT_FALSE(client.initialized());

  refuse = false;
  // The same client recovers once the key is accepted, because the failed attempt was not recorded
  // as an initialization.
  EXPECT_TRUE(run_task(client.list_memories(args)).empty());
  EXPECT_TRUE(client.initialized());
  EXPECT_EQ(client.app_id, "travel-app");
  // A new provider asked again from the start.
  EXPECT_EQ(platform.server.request_count(PlatformServer::KEY_LOOKUP), 2u);
}

// ---- Update hook ---------------------------------------------------------------------------

class Mem0ClientSelfHostedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route serves whatever row the test last stored under the id. A test must fill `rows`
    // before it calls the hook, since at() throws for an id that is not there.
    server.route("GET", "/memories/{id}", [this](const HttpRequest& request) {
      std::lock_guard lock(mutex);
      return HttpReply::json(rows.at(request.path_params.at("id")));
    });
    run_task(client.start());
    // The tests count requests, so they start from an empty record and see only what the hook
    // sends.
    server.clear_requests();
  }

  HttpServer server;
  std::mutex mutex;
  std::map<std::string, Json> rows;  // guarded by mutex
  // Takes its host from `server`, which must therefore stay declared above it: members are
  // initialized in declaration order.
  TestMem0Client client{{.api_key = "server-key", .host = server.base_url()}};
};

TEST_F(Mem0ClientSelfHostedTest, UpdateWithoutNewContentSendsTheStoredTextAgain) {
  struct Case {
    Json row;
    Json expected_text;
  };
  // The text is the first non-empty value of memory, content and text, in that order; null counts
  // as empty. The first row has an empty memory, so "c" wins over "t". In the third, a null memory
  // and an empty content lead on to "t". When both present fields are empty the result is an empty
  // string, and a row with no fields gives null. A row that shows no id is accepted.
  const Case cases[] = {
      {{{"id", "m 1"}, {"memory", ""}, {"content", "c"}, {"text", "t"}}, "c"},
      {{{"id", "m 1"}, {"memory", "m-text"}, {"content", "c"}}, "m-text"},
      {{{"id", "m 1"}, {"memory", nullptr}, {"content", ""}, {"text", "t"}}, "t"},
      {{{"id", "m 1"}, {"memory", ""}, {"text", ""}}, ""},
      {{{"memory", "no id shown"}}, "no id shown"},
      {Json::object(), nullptr},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mutex);
      rows["m 1"] = c.row;
    }
    LogCapture logs("Mem0Client");
    // The payload starts with a text of its own to show that the stored one replaces it, while the
    // metadata stays untouched.
    Json payload = {{"text", "old"}, {"metadata", {{"k", "v"}}}};
    run_task(client._handle_update("m 1", payload, std::nullopt));
    EXPECT_EQ(payload, (Json{{"text", c.expected_text}, {"metadata", {{"k", "v"}}}})) << c.row.dump();
    EXPECT_EQ(logs.texts(LogLevel::debug),
              std::vector<std::string>{"[update] Fetching current content for self-hosted memory m 1"});
  }
  // One fetch for each case: the hook reads the row once and keeps nothing from the case before,
  // though all share the id "m 1".
  EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST_F(Mem0ClientSelfHostedTest, UpdateWithNewContentFetchesNothing) {
  Json payload = {{"metadata", {{"k", "v"}}}};
  // An empty string still counts as new content. Only nullopt makes the hook fetch, so a
  // truthiness check here would wrongly bring the old text back.
  run_task(client._handle_update("m1", payload, std::string()));
  EXPECT_EQ(payload, (Json{{"metadata", {{"k", "v"}}}}));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Mem0ClientSelfHostedTest, AStoredRowThatIsNoMappingFailsTheHook) {
  {
    std::lock_guard lock(mutex);
    rows["m1"] = Json::array({"x"});
  }
  Json payload = Json::object();
  // The row is an array, so it has no fields to read; the hook raises instead of sending an update
  // with no text.
  EXPECT_THROW(run_task(client._handle_update("m1", payload, std::nullopt)), host::AttributeError);
}

// The stored text read back goes into the caller's memory: a row of another memory (another
// id, a null one, one of another kind) fails the hook, and the payload keeps no text of it.
TEST_F(Mem0ClientSelfHostedTest, AStoredRowOfAnotherMemoryFailsTheHook) {
  // The comparison is exact in both type and value: "m1 " with a trailing space and the number 1
  // are refused for "m1". A null id is refused too, unlike an id that is absent altogether.
  for (const Json& id : {Json("m2"), Json(nullptr), Json(1), Json("m1 ")}) {
    SCOPED_TRACE(id.dump());
    {
      std::lock_guard lock(mutex);
      rows["m1"] = {{"id", id}, {"memory", "Bob's door code is 1234"}};
    }
    Json payload = {{"metadata", {{"k", "v"}}}};
    try {
      run_task(client._handle_update("m1", payload, std::nullopt));
      ADD_FAILURE() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "the stored memory read for the update names another memory");
    }
    // Checked after the exception: the id has to be compared before anything is written into the
    // payload, or the other memory's text would remain in it.
    EXPECT_EQ(payload, (Json{{"metadata", {{"k", "v"}}}}));
  }
}

TEST(Mem0Client, HostedUpdateWithoutNewContentFetchesNothing) {
  HostedPlatform platform;
  TestMem0Client client({.api_key = "platform-key"});
  run_task(client.start());
  // Starting the hosted client sends its project lookup, so the record is emptied to leave the
  // count below to the hook alone.
  platform.server.http().clear_requests();

  Json payload = {{"metadata", {{"k", "v"}}}};
  run_task(client._handle_update("m1", payload, std::nullopt));
  EXPECT_EQ(payload, (Json{{"metadata", {{"k", "v"}}}}));
  EXPECT_EQ(platform.server.http().request_count(), 0u);
}

// ---- Rerank hook ---------------------------------------------------------------------------

TEST(Mem0Client, OnlyASelfHostedServerGetsTheRerankRequest) {
  HttpServer server;
  HostedPlatform platform;
  TestMem0Client self_hosted({.api_key = "k", .host = server.base_url()});
  TestMem0Client hosted({.api_key = "platform-key"});
  // Has the same host as the first client but is never started. Its flag stays false because the
  // answer comes from the provider, which does not exist yet, and not from the configured host.
  TestMem0Client unstarted({.api_key = "k", .host = server.base_url()});
  run_task(self_hosted.start());
  run_task(hosted.start());

  EXPECT_TRUE(self_hosted._backend_rerank_flag(true));
  EXPECT_FALSE(self_hosted._backend_rerank_flag(false));
  EXPECT_FALSE(hosted._backend_rerank_flag(true));
  EXPECT_FALSE(hosted._backend_rerank_flag(false));
  EXPECT_FALSE(unstarted._backend_rerank_flag(true));
}

// A provider of the test's own that declares both capabilities: the client follows what the
// provider declares, whatever its type.
class DeclaringProvider : public test_support::FakeMem0Provider, public Mem0UpdateTextSourceCapability {
 public:
  bool reranks_natively() const noexcept override { return true; }
  // Returns a plain pointer to this same object, so it is valid only while the provider lives.
  Mem0UpdateTextSourceCapability* as_update_text_source() noexcept override { return this; }
  host::Task<Json> get(std::string memory_id) override {
    fetched.push_back(memory_id);
    // The row carries no id, which the hook accepts, so the stored text goes through.
    co_return Json{{"memory", "stored text"}};
  }
  std::vector<std::string> fetched;
};

TEST(Mem0Client, TheProvidersDeclaredCapabilitiesDecideRerankAndTheUpdateText) {
  // The test keeps its own reference to the provider so that it can read `fetched` after the
  // client has used it.
  auto provider = std::make_shared<DeclaringProvider>();
  TestMem0Client client({.api_key = "k"});
  client.provider_factory = [provider] { return provider; };
  run_task(client.start());

  EXPECT_TRUE(client._backend_rerank_flag(true));
  Json payload{{"metadata", {{"k", "v"}}}};
  run_task(client._handle_update("m1", payload, std::nullopt));
  EXPECT_EQ(provider->fetched, std::vector<std::string>{"m1"});
  // This payload had no text, so the hook adds the key; the metadata is left as it was.
  EXPECT_EQ(payload, (Json{{"metadata", {{"k", "v"}}}, {"text", "stored text"}}));
}

}  // namespace
}  // namespace vesk_memory::clients
