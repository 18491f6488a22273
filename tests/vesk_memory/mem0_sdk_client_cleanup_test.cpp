// Mem0SDKClient's runtime clean-up: the walk over the engine's object graph, the collection of
// release and close members, where each runs, and the hook on the loop's close.
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "support/log_capture.hpp"
#include "support/mem0_engine.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_cleanup.hpp"

namespace vesk_memory::clients {
namespace mem0_sdk_client_cleanup_test {
namespace {

using host::Json;
using namespace mem0_sdk_detail;
using test_support::LogCapture;
using vesk_core::LogLevel;

// What the fakes did, in order, with the loop each call ran on.
struct Journal {
  struct Entry {
    std::string what;
    const host::EventLoop* loop;
  };
  void add(std::string what) {
    std::lock_guard lock(mutex);
    entries.push_back({std::move(what), host::current_loop()});
  }
  std::vector<std::string> whats() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.what);
    return out;
  }
  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

// A runtime object with named links and, optionally, release and close members that record
// their calls (as a task when `awaitable`, and failing when `fails` names the action).
class FakeResource : public host::Object,
                     public Mem0RuntimeResource,
                     public std::enable_shared_from_this<FakeResource> {
 public:
  struct Options {
    std::string name;
    Journal* journal = nullptr;
    std::set<std::string> members;  // "release_resources", "close"
    bool awaitable = true;
    std::string fails;  // the action that raises host::ValueError
  };
  explicit FakeResource(Options options) : _options(std::move(options)) {}

  std::string type_name() const override { return "FakeResource"; }

  host::Value runtime_link(std::string_view name) const override {
    if (auto it = _links.find(std::string(name)); it != _links.end()) return it->second;
    if (auto it = _failing_links.find(std::string(name)); it != _failing_links.end()) {
      if (it->second == "AttributeError") throw host::AttributeError("gone");
      throw host::RuntimeError("cannot compute");
    }
    return {};
  }

  std::optional<Mem0RuntimeCallable> runtime_member(std::string_view name) const override {
    if (auto it = _borrowed.find(std::string(name)); it != _borrowed.end()) return it->second;
    if (!_options.members.contains(std::string(name))) return std::nullopt;
    auto self = std::const_pointer_cast<FakeResource>(shared_from_this());
    const std::string action(name);
    return Mem0RuntimeCallable{.call = [self, action]() { return self->act(action); }, .owner = self};
  }

  // Links this object to `value` under `name`.
  void link(std::string name, host::Value value) { _links[std::move(name)] = std::move(value); }
  // Reading the link `name` raises `error` ("AttributeError" or "RuntimeError").
  void fail_link(std::string name, std::string error) { _failing_links[std::move(name)] = std::move(error); }
  // Exposes `member` (another object's, or a free callable) under `name`.
  void borrow(std::string name, Mem0RuntimeCallable member) { _borrowed[std::move(name)] = std::move(member); }

  const std::string& name() const { return _options.name; }

 private:
  std::optional<host::Task<void>> act(const std::string& action) {
    if (!_options.awaitable) {
      record(action);
      return std::nullopt;
    }
    return run(shared_from_this(), action);
  }
  static host::Task<void> run(std::shared_ptr<FakeResource> self, std::string action) {
    self->record(action);
    co_return;
  }
  void record(const std::string& action) {
    _options.journal->add(action + ":" + _options.name);
    if (_options.fails == action) throw host::ValueError("refused");
  }

  Options _options;
  std::map<std::string, host::Value> _links;
  std::map<std::string, std::string> _failing_links;
  std::map<std::string, Mem0RuntimeCallable> _borrowed;
};

std::shared_ptr<FakeResource> fake(Journal& journal, std::string name, std::set<std::string> members = {},
                                   std::string fails = "") {
  return std::make_shared<FakeResource>(FakeResource::Options{
      .name = std::move(name), .journal = &journal, .members = std::move(members), .fails = std::move(fails)});
}

// The candidates by name: a fake's name, "{}" for a map, "[]" for a list.
std::vector<std::string> names(const std::vector<host::Value>& candidates) {
  std::vector<std::string> out;
  for (const host::Value& candidate : candidates) {
    if (candidate.is_map())
      out.push_back("{}");
    else if (candidate.is_list())
      out.push_back("[]");
    else if (auto resource = candidate.as_object<FakeResource>())
      out.push_back(resource->name());
    else
      out.push_back(candidate.type_name());
  }
  return out;
}

const std::set<std::string> BOTH_MEMBERS{"release_resources", "close"};

// ---- The walk -----------------------------------------------------------------------------------------

TEST(Mem0SDKRuntimeCleanup, TheWalkIsDepthFirstWithTheLastPushedLinkFirst) {
  Journal journal;
  auto engine = fake(journal, "E");
  auto llm = fake(journal, "L");
  auto store = fake(journal, "V");
  auto store_client = fake(journal, "K");
  auto invoker = fake(journal, "X");
  auto fallback1 = fake(journal, "F1");
  auto fallback2 = fake(journal, "F2");
  engine->link("llm", llm);
  engine->link("config", host::Value::map({{"llm", host::Value::map({{"lm_invoker", invoker}})}}));
  engine->link("vector_store", store);
  store->link("client", store_client);
  llm->link("fallback_lms", host::Value::list({fallback1, fallback2}));
  llm->link("lm_invoker", invoker);  // reached twice, visited once

  EXPECT_EQ(names(_iter_runtime_cleanup_candidates(host::Value(engine))),
            (std::vector<std::string>{"E", "V", "K", "{}", "{}", "X", "L", "F2", "F1"}));
}

TEST(Mem0SDKRuntimeCleanup, CyclesUnreadableLinksAndEmptyValuesEndTheWalkNormally) {
  Journal journal;
  auto engine = fake(journal, "E");
  auto store = fake(journal, "V");
  engine->link("vector_store", store);
  store->link("config", engine);  // back to the engine
  store->link("graph", host::Value::list({host::Value(), host::Value::list({})}));
  engine->fail_link("llm", "AttributeError");
  engine->fail_link("graph_store", "RuntimeError");
  engine->link("fallback_lms", host::Value::list({}));

  EXPECT_EQ(names(_iter_runtime_cleanup_candidates(host::Value(engine))),
            (std::vector<std::string>{"E", "V", "[]", "[]"}));
  EXPECT_TRUE(_iter_runtime_cleanup_candidates(host::Value()).empty());
  store->link("config", host::Value());  // the fakes hold each other strongly: break the cycle
}

TEST(Mem0SDKRuntimeCleanup, EachOwnersMemberIsCollectedOnceInWalkOrder) {
  Journal journal;
  auto engine = fake(journal, "E", {"close"});
  auto a = fake(journal, "A", {"close"});
  auto b = fake(journal, "B");
  auto c = fake(journal, "C", {"close"});
  engine->link("llm", a);
  engine->link("vector_store", b);
  engine->link("graph", c);
  // B exposes A's bound close: one owner, one call.
  b->borrow("close", *a->runtime_member("close"));
  // A free callable shared by two objects: keyed by its own identity.
  static const int free_close_identity = 0;
  Mem0RuntimeCallable free_close{.call = [&journal]() -> std::optional<host::Task<void>> {
                                   journal.add("close:free");
                                   return std::nullopt;
                                 },
                                 .identity = &free_close_identity};
  auto d = fake(journal, "D");
  auto e = fake(journal, "E2");
  c->link("client", d);
  c->link("config", e);
  d->borrow("close", free_close);
  e->borrow("close", free_close);

  // Walk: E, C, D, E2, B, A (the graph link is pushed last, so visited first).
  std::vector<std::string> owners;
  for (const Mem0RuntimeCallable& callback : _collect_close_callbacks(host::Value(engine)))
    owners.push_back(callback.owner ? callback.owner->type_name() + ":" +
                                          std::static_pointer_cast<FakeResource>(callback.owner)->name()
                                    : "resource");
  EXPECT_EQ(owners, (std::vector<std::string>{"FakeResource:E", "FakeResource:C", "resource", "FakeResource:A"}));
  EXPECT_TRUE(_collect_release_resources_callbacks(host::Value(engine)).empty());
}

// ---- Through the client -----------------------------------------------------------------------------

// A client whose engine reaches `resource` through its configuration (the engine keeps a
// reranker section it does not use, live objects included), with the engine's add answering
// at once.
class Mem0SDKClientCleanupTest : public ::testing::Test {
 protected:
  Mem0SDKClientCleanupTest() : _saved_hook(mem0::AsyncMemory::get_add_hook()) {
    mem0::AsyncMemory::set_add_hook([](mem0::AsyncMemory&, host::Value) -> host::Task<Json> {
      co_return Json{{"results", Json::array({{{"id", "m1"}, {"memory", "fact"}, {"event", "ADD"}}})}};
    });
  }
  ~Mem0SDKClientCleanupTest() override { mem0::AsyncMemory::set_add_hook(_saved_hook); }

  std::unique_ptr<Mem0SDKClient> client_reaching(const std::shared_ptr<FakeResource>& resource) {
    host::Value config = engine.config();
    config["reranker"] = host::Value::map({{"provider", "pool"}, {"config", host::Value::map({{"pool", resource}})}});
    return std::make_unique<Mem0SDKClient>(Mem0SDKClient::Options{.config = config});
  }

  static host::Task<void> add_once(Mem0SDKClient& client) {
    AddArgs args{.user_id = "u1", .agent_id = "a1", .messages = std::vector{vesk_inference::Message::user("hi")}};
    co_await client.add(std::move(args));
  }

  test_support::mem0_engine::EngineHarness engine;
  Journal journal;

 private:
  mem0::AsyncMemory::AddHook _saved_hook;
};

TEST_F(Mem0SDKClientCleanupTest, ClosingTheLoopReleasesOnTheBackgroundLoopThenClosesOnTheClosingLoop) {
  auto resource = fake(journal, "pool", BOTH_MEMBERS);
  auto client = client_reaching(resource);
  LogCapture logs("Mem0SDKClient");
  host::EventLoop loop;
  loop.run_until_complete(add_once(*client));
  ASSERT_NE(client->engine(), nullptr);
  EXPECT_TRUE(journal.whats().empty());

  loop.close();

  EXPECT_EQ(journal.whats(), (std::vector<std::string>{"release_resources:pool", "close:pool"}));
  ASSERT_EQ(journal.entries.size(), 2u);
  EXPECT_NE(journal.entries[0].loop, nullptr);
  EXPECT_NE(journal.entries[0].loop, &loop);  // the background loop
  EXPECT_EQ(journal.entries[1].loop, &loop);  // the loop being closed
  EXPECT_EQ(client->engine(), nullptr);
  EXPECT_TRUE(loop.is_closed());
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());

  // Called again (as the maintenance runtime does after its run): nothing more happens.
  host::EventLoop other;
  other.run_until_complete(client->_cleanup_runtime_resources());
  EXPECT_EQ(journal.whats().size(), 2u);
  other.close();
}

TEST_F(Mem0SDKClientCleanupTest, AClientReusedAfterItsLoopClosedReleasesItsNewEngineToo) {
  auto resource = fake(journal, "pool", {"close"});
  auto client = client_reaching(resource);
  for (int round = 1; round <= 2; ++round) {
    host::EventLoop loop;
    loop.run_until_complete(add_once(*client));
    loop.close();
    EXPECT_EQ(journal.whats().size(), static_cast<std::size_t>(round));
    EXPECT_EQ(client->engine(), nullptr);
  }
}

TEST_F(Mem0SDKClientCleanupTest, AnExplicitCleanUpRunsOnceAndTheLoopHookThenDoesNothing) {
  auto resource = fake(journal, "pool", BOTH_MEMBERS);
  auto client = client_reaching(resource);
  LogCapture logs("Mem0SDKClient");
  host::EventLoop loop;
  // Before the engine exists there is nothing to release.
  loop.run_until_complete(client->_cleanup_runtime_resources());
  loop.run_until_complete(add_once(*client));
  loop.run_until_complete(client->_cleanup_runtime_resources());
  loop.run_until_complete(client->_cleanup_runtime_resources());
  EXPECT_EQ(journal.whats(), (std::vector<std::string>{"release_resources:pool", "close:pool"}));
  loop.close();
  EXPECT_EQ(journal.whats().size(), 2u);
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
}

TEST_F(Mem0SDKClientCleanupTest, AFailingCallIsLoggedAndTheRestStillRun) {
  struct Case {
    std::string fails;
    std::string line;
  };
  const Case cases[] = {
      {"release_resources",
       "mem0_sdk_runtime_cleanup_callback_failed action=release_resources owner=FakeResource error_type=ValueError"},
      {"close", "mem0_sdk_runtime_cleanup_callback_failed action=close owner=FakeResource error_type=ValueError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails);
    Journal calls;
    auto failing = fake(calls, "failing", BOTH_MEMBERS, c.fails);
    auto healthy = fake(calls, "healthy", BOTH_MEMBERS);
    host::Value config = engine.config();
    config["reranker"] = host::Value::list({healthy, failing});  // failing is visited first
    Mem0SDKClient client({.config = config});
    LogCapture logs("Mem0SDKClient");
    host::EventLoop loop;
    loop.run_until_complete(add_once(client));
    loop.close();

    EXPECT_EQ(calls.whats(), (std::vector<std::string>{"release_resources:failing", "release_resources:healthy",
                                                        "close:failing", "close:healthy"}));
    EXPECT_EQ(logs.texts(LogLevel::warning), (std::vector<std::string>{c.line}));
    EXPECT_EQ(client.engine(), nullptr);
  }
}

TEST_F(Mem0SDKClientCleanupTest, ClosingARunningLoopSkipsTheCleanUpWithAWarning) {
  auto resource = fake(journal, "pool", BOTH_MEMBERS);
  auto client = client_reaching(resource);
  LogCapture logs("Mem0SDKClient");
  host::EventLoop loop;
  auto add_then_close = [](Mem0SDKClient& c) -> host::Task<bool> {
    co_await add_once(c);
    try {
      host::current_loop()->close();
    } catch (const host::RuntimeError&) {
      co_return true;  // the loop's own close refuses a running loop
    }
    co_return false;
  };
  EXPECT_TRUE(loop.run_until_complete(add_then_close(*client)));

  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{
                "Skipping Mem0 SDK runtime cleanup during loop.close because the loop is still running"}));
  EXPECT_TRUE(journal.whats().empty());
  EXPECT_NE(client->engine(), nullptr);
  loop.close();  // the wrapper is gone: the callbacks stay unrun
  EXPECT_TRUE(journal.whats().empty());
}

TEST_F(Mem0SDKClientCleanupTest, TwoClientsOnOneLoopAreCleanedInRegistrationOrder) {
  auto first_resource = fake(journal, "first", {"close"});
  auto second_resource = fake(journal, "second", {"close"});
  auto first = client_reaching(first_resource);
  auto second = client_reaching(second_resource);
  host::EventLoop loop;
  loop.run_until_complete(add_once(*first));
  loop.run_until_complete(add_once(*second));
  // The hook keeps what it needs: a client gone before the loop closes is still released.
  first.reset();
  loop.close();
  EXPECT_EQ(journal.whats(), (std::vector<std::string>{"close:first", "close:second"}));
}

}  // namespace
}  // namespace mem0_sdk_client_cleanup_test
}  // namespace vesk_memory::clients
