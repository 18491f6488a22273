// A task that outlives its MemoryManager: made in a block and awaited after the manager went,
// or under way when it went, it raises MemoryOperationError naming the operation and touches
// nothing of the manager (AddressSanitizer, `make test-asan`, reads any use of the freed one).
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"
#include "support/memory_manager_harness.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace manager_outlived_test {
namespace {

using test_support::run_task;

constexpr const char* OUTLIVED_USER = "outlived-user";
constexpr const char* OUTLIVED_AGENT = "outlived-agent";

std::string gone_message(const std::string& operation) {
  return "The MemoryManager of this " + operation +
         " task was destroyed before the task ended; keep the manager alive until every task it made has been "
         "awaited.";
}

// What a task raised: its message and debug_info, or nothing when it ended well.
struct Refusal {
  std::string message;
  std::string operation;
  std::string constraint;
  bool operator==(const Refusal&) const = default;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.operation << "/" << refusal.constraint << ": " << refusal.message;
}

template <class Result>
host::Task<std::optional<Refusal>> refusal_of(host::Task<Result> task) {
  try {
    (void)co_await std::move(task);
  } catch (const MemoryOperationError& e) {
    co_return Refusal{e.message(), e.debug_info().value("operation", ""), e.debug_info().value("constraint", "")};
  }
  co_return std::nullopt;
}

std::vector<vesk_inference::Message> said(const char* text) {
  return {vesk_inference::Message::user(text)};
}

// Each task the manager makes, made but not yet awaited, as a task that answers its refusal.
struct OutlivedCase {
  const char* operation;
  std::function<host::Task<std::optional<Refusal>>(MemoryManager&)> make;
};

const std::vector<OutlivedCase>& outlived_cases() {
  static const std::vector<OutlivedCase> cases{
      {"memory.add",
       [](MemoryManager& m) {
         return refusal_of(m.add({.user_id = OUTLIVED_USER, .agent_id = OUTLIVED_AGENT, .messages = said("tea"),
                                  .infer = false}));
       }},
      {"memory.search",
       [](MemoryManager& m) {
         return refusal_of(m.search({.query = "tea", .user_id = OUTLIVED_USER, .agent_id = OUTLIVED_AGENT}));
       }},
      {"memory.list",
       [](MemoryManager& m) {
         return refusal_of(m.list_memories({.user_id = OUTLIVED_USER, .agent_id = OUTLIVED_AGENT}));
       }},
      {"memory.delete",
       [](MemoryManager& m) {
         return refusal_of(m.delete_({.memory_ids = std::vector<std::string>{"m1"},
                                      .user_id = OUTLIVED_USER,
                                      .agent_id = OUTLIVED_AGENT}));
       }},
      {"memory.delete_by_user_query",
       [](MemoryManager& m) {
         return refusal_of(
             m.delete_by_user_query({.query = "tea", .user_id = OUTLIVED_USER, .agent_id = OUTLIVED_AGENT}));
       }},
      {"memory.update",
       [](MemoryManager& m) {
         return refusal_of(
             m.update({.memory_id = "m1", .new_content = "coffee", .user_id = OUTLIVED_USER, .agent_id = OUTLIVED_AGENT}));
       }},
      {"memory.history",
       [](MemoryManager& m) {
         return refusal_of(m.history({.memory_id = "m1", .user_id = OUTLIVED_USER, .agent_id = OUTLIVED_AGENT}));
       }},
      {"memory.close", [](MemoryManager& m) { return refusal_of(m.aclose()); }},
  };
  return cases;
}

// Made in a block, awaited after the block: the manager is gone before the task starts.
TEST(ManagerOutlived, ATaskAwaitedAfterItsManagerWentRaisesNamingTheOperation) {
  for (const OutlivedCase& c : outlived_cases()) {
    SCOPED_TRACE(c.operation);
    test_support::MemoryManagerHarness harness;
    std::optional<host::Task<std::optional<Refusal>>> task;
    {
      MemoryManager manager({}, harness.collaborators());
      task.emplace(c.make(manager));
    }
    EXPECT_EQ(run_task(std::move(*task)), (Refusal{gone_message(c.operation), c.operation, "manager_alive"}));
    EXPECT_TRUE(harness.client->calls.empty());
  }
}

// An add under way (waiting for the guardrail's build on a worker thread) when its manager is
// destroyed: it raises at its next step and writes nothing.
TEST(ManagerOutlived, AnAddUnderWayWhenItsManagerWentRaisesAndWritesNothing) {
  test_support::MemoryManagerHarness harness;
  std::promise<void> build_started;
  std::promise<void> build_may_end;
  std::shared_future<void> may_end = build_may_end.get_future().share();
  MemoryManager::Collaborators collaborators = harness.collaborators();
  collaborators.memory_input_guardrail_builder = [&build_started, may_end](const builder::MemoryConfigInput&) {
    build_started.set_value();
    may_end.wait();
    return std::shared_ptr<guardrails::MemoryInputGuardrail>();
  };
  auto manager = std::make_unique<MemoryManager>(MemoryManager::Options{}, collaborators);
  std::future<void> started = build_started.get_future();
  auto scenario = [&]() -> host::Task<std::optional<Refusal>> {
    host::TaskHandle<std::optional<Refusal>> adding = host::create_task(refusal_of(
        manager->add({.user_id = OUTLIVED_USER, .agent_id = OUTLIVED_AGENT, .messages = said("tea"), .infer = false})));
    co_await host::to_thread([&started] { started.wait(); });
    manager.reset();
    build_may_end.set_value();
    co_return co_await adding.wait();
  };
  EXPECT_EQ(run_task(scenario()), (Refusal{gone_message("memory.add"), "memory.add", "manager_alive"}));
  EXPECT_TRUE(harness.client->adds.empty());
}

}  // namespace
}  // namespace manager_outlived_test
}  // namespace vesk_memory
