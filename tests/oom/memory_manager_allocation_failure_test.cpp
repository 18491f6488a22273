// Every memory operation of a MemoryManager over the in-process engine and its embedded file
// store, with one allocation failing at a time (the operation's own, its workers', its loop's):
// each call ends, raises std::bad_alloc to its caller, and leaves the manager usable and the
// store holding either what it held before or the operation's whole effect, as the same
// manager reads it and as a new manager over the same file reads it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "host/value.hpp"
#include "oom/allocation_sweep.hpp"
#include "support/engine_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_maintenance/runtime/runner.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
#include "vesk_memory/memory_manager.hpp"
#include "vesk_memory/utils/retrieval_touch_batcher.hpp"

namespace vesk_memory {
namespace memory_manager_allocation_failure_test {
namespace {

using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::Chunk;
using vesk_inference::Message;
using Texts = std::vector<std::string>;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
constexpr int DIMS = 16;

const std::string TEA = "Alice drinks green tea";
const std::string COFFEE = "Alice avoids coffee";
const Texts SEED = {COFFEE, TEA};  // sorted

MemoryManager::Options options(const test_support::TempDir& dir) {
  builder::MemoryManagerConfigBuilder builder;
  builder.memory_store.register_(
      "memory", host::Value::Map{{"collection_name", "oom"},
                                 {"embedding_model_dims", DIMS},
                                 {"path", (dir.path() / "memories").string()}});
  builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                  vesk_inference::HashingEMInvoker::Options{.dimensions = DIMS}),
                              {.embedding_dims = DIMS});
  builder.llm.no_model();
  builder.conversation_store_path((dir.path() / "history.db").string());
  return {.config = builder.build()};
}

host::Task<std::vector<Chunk>> add(MemoryManager& manager, std::string text) {
  co_return co_await manager.add({.user_id = USER,
                                  .agent_id = AGENT,
                                  .messages = std::vector<Message>{Message::user(std::move(text))},
                                  .infer = false});
}

host::Task<Texts> stored(MemoryManager& manager) {
  co_return sorted_contents(co_await manager.list_memories({.user_id = USER, .agent_id = AGENT}));
}

// The ids of the seeded rows.
struct Seeded {
  std::string tea, coffee;
};

struct Case {
  const char* name;
  std::function<host::Task<void>(MemoryManager&, const Seeded&)> operation;
  // What a read-back may find afterwards: the seed untouched, or the operation's whole effect.
  std::vector<Texts> allowed;
};

const Case CASES[] = {
    {"Add", [](MemoryManager& m, const Seeded&) -> host::Task<void> { co_await add(m, "Alice reads novels"); },
     {SEED, {COFFEE, TEA, "Alice reads novels"}}},
    {"Search",
     [](MemoryManager& m, const Seeded&) -> host::Task<void> {
       // A search's retrieval time is written after its answer by a best-effort batch, whose
       // failure is logged and is never the search's; left out so the window holds the search.
       m.retrieval_touch_batcher()->close();
       co_await m.search({.query = "drinks tea", .user_id = USER, .agent_id = AGENT, .threshold = 0.0, .top_k = 5});
     },
     {SEED}},
    {"List", [](MemoryManager& m, const Seeded&) -> host::Task<void> { co_await stored(m); }, {SEED}},
    {"UpdateContent",
     [](MemoryManager& m, const Seeded& s) -> host::Task<void> {
       co_await m.update(
           {.memory_id = s.tea, .new_content = "Alice drinks jasmine tea", .user_id = USER, .agent_id = AGENT});
     },
     {SEED, {COFFEE, "Alice drinks jasmine tea"}}},
    {"UpdateImportance",
     [](MemoryManager& m, const Seeded& s) -> host::Task<void> {
       co_await m.update({.memory_id = s.coffee, .user_id = USER, .agent_id = AGENT, .is_important = true});
     },
     {SEED}},
    {"DeleteById",
     [](MemoryManager& m, const Seeded& s) -> host::Task<void> {
       co_await m.delete_({.memory_ids = std::vector<std::string>{s.coffee}, .user_id = USER, .agent_id = AGENT});
     },
     {SEED, {TEA}}},
    {"DeleteOwner",
     [](MemoryManager& m, const Seeded&) -> host::Task<void> { co_await m.delete_({.user_id = USER, .agent_id = AGENT}); },
     {SEED, {}}},
    {"DeleteByUserQuery",
     [](MemoryManager& m, const Seeded&) -> host::Task<void> {
       co_await m.delete_by_user_query(
           {.query = "Alice avoids coffee", .user_id = USER, .agent_id = AGENT, .threshold = 0.9, .top_k = 1});
     },
     {SEED, {TEA}}},
};

host::Task<Seeded> seed(MemoryManager& manager) {
  const std::vector<Chunk> tea = co_await add(manager, TEA);
  const std::vector<Chunk> coffee = co_await add(manager, COFFEE);
  if (tea.size() != 1 || coffee.size() != 1) throw std::runtime_error("the seed was not stored");
  co_return Seeded{.tea = tea[0].id, .coffee = coffee[0].id};
}

// Seeds, runs the case's operation in the point's window, then checks the same manager: what it
// stores, and that its next add succeeds. What it stores at the end.
Texts first_manager(MemoryManager& manager, const Case& c, oom_test::Point& point) {
  const Seeded seeded = run_task(seed(manager));
  oom_test::run_in_window(point, [&] { return c.operation(manager, seeded); });

  const Texts after = run_task(stored(manager));
  EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), after), c.allowed.end())
      << c.name << " at allocation " << point.nth() << " left: " << ::testing::PrintToString(after);
  const std::vector<Chunk> chess = run_task(add(manager, "Alice plays chess"));
  EXPECT_EQ(sorted_contents(chess), Texts{"Alice plays chess"}) << c.name << " at allocation " << point.nth();
  const Texts last = run_task(stored(manager));
  EXPECT_NE(std::find(last.begin(), last.end(), "Alice plays chess"), last.end()) << c.name;
  run_task(manager.aclose());
  return last;
}

host::Task<Texts> stored_then_close(MemoryManager& manager) {
  const Texts texts = co_await stored(manager);
  co_await manager.aclose();
  co_return texts;
}

class MemoryManagerAllocationFailure : public ::testing::TestWithParam<Case> {
 protected:
  test_support::LoopbackManagerEnv env;
};

TEST_P(MemoryManagerAllocationFailure, RaisesBadAllocAndLeavesTheStoreWhole) {
  const Case& c = GetParam();
  oom_test::sweep(c.name, [&c](oom_test::Point& point) {
    test_support::TempDir dir;
    Texts last;
    {
      MemoryManager manager(options(dir));
      last = first_manager(manager, c, point);
    }
    // The file holds what the first manager last read.
    MemoryManager reopened(options(dir));
    EXPECT_EQ(run_task(stored_then_close(reopened)), last) << c.name << " at allocation " << point.nth();
  });
}

// A maintenance run of the engine's history database (retention on) over the same files: it
// raises std::bad_alloc, the next run succeeds, and the memories are all still there.
TEST(MaintenanceRunAllocationFailure, RaisesBadAllocAndTheNextRunSucceeds) {
  test_support::LoopbackManagerEnv env;
  oom_test::sweep("MaintenanceRun", [](oom_test::Point& point) {
    test_support::TempDir dir;
    {
      MemoryManager manager(options(dir));
      run_task([](MemoryManager& m) -> host::Task<void> {
        co_await add(m, TEA);
        co_await add(m, COFFEE);
        co_await m.aclose();
      }(manager));
    }
    using namespace memory_maintenance;
    const MemoryMaintenanceRunner runner = _build_memory_maintenance_runner(
        {.inputs = {.config = std::make_shared<const builder::MemoryConfigInput>(options(dir).config),
                    .scheduler_key = "memory-maintenance:oom",
                    .sqlite_history_enabled = true},
         .settings = MemoryMaintenanceSettings::create({.retention_enabled = true})});
    oom_test::run_in_window(point, [&]() -> host::Task<void> { co_await runner.fn(); });
    const MemoryMaintenanceRunResult next = run_task(runner.fn());
    EXPECT_FALSE(next.has_failures()) << "after allocation " << point.nth();
    MemoryManager reopened(options(dir));
    EXPECT_EQ(run_task(stored_then_close(reopened)), SEED) << "after allocation " << point.nth();
  });
}

INSTANTIATE_TEST_SUITE_P(Operations, MemoryManagerAllocationFailure, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_allocation_failure_test
}  // namespace vesk_memory
