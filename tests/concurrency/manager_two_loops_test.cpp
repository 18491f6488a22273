// One MemoryManager reached from two event loops on two threads: while the loop of its first
// operation is open, every operation and aclose() started on another loop is refused with
// MemoryOperationError naming the cause, nothing of the manager changes, and the first loop goes
// on using it (its retrieval-time writes included) and closes it cleanly. Once that loop is
// closed, another loop takes the manager over, and its in-memory store's memories with it.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "support/busy_workers.hpp"
#include "support/engine_roads.hpp"
#include "support/settle.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace manager_two_loops_test {
namespace {

using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* TWO_LOOPS_USER = "alice";
constexpr const char* TWO_LOOPS_AGENT = "concierge";

// A loop running on a thread of its own until stopped; tasks are handed to it and waited for.
class LoopThread {
 public:
  LoopThread() : _thread([this] { _loop.run_forever(); }) {
    // Running once the first task handed over has come back.
    _loop.submit([]() -> host::Task<void> { co_return; }()).get();
  }
  ~LoopThread() {
    if (_thread.joinable()) stop_and_close();
  }

  // `make()`'s task, run on the loop; its value, or its error rethrown here.
  template <class Make>
  auto run(Make make) {
    return _loop.submit(make()).get();
  }
  void stop_and_close() {
    _loop.stop();
    _thread.join();
    _loop.close();
  }

 private:
  host::EventLoop _loop;
  std::thread _thread;
};

struct RefusedOperation {
  const char* operation;  // debug_info "operation"
  std::function<host::Task<void>(MemoryManager&)> start;
};

const std::vector<RefusedOperation>& refused_operations() {
  static const std::vector<RefusedOperation> operations = {
      {"memory.add",
       [](MemoryManager& m) -> host::Task<void> {
         co_await m.add({.user_id = TWO_LOOPS_USER,
                         .agent_id = TWO_LOOPS_AGENT,
                         .messages = std::vector<Message>{Message::user("alice likes green tea")},
                         .infer = false});
       }},
      {"memory.search",
       [](MemoryManager& m) -> host::Task<void> {
         co_await m.search({.query = "tea", .user_id = TWO_LOOPS_USER, .agent_id = TWO_LOOPS_AGENT});
       }},
      {"memory.list",
       [](MemoryManager& m) -> host::Task<void> {
         co_await m.list_memories({.user_id = TWO_LOOPS_USER, .agent_id = TWO_LOOPS_AGENT});
       }},
      {"memory.delete",
       [](MemoryManager& m) -> host::Task<void> {
         co_await m.delete_({.user_id = TWO_LOOPS_USER, .agent_id = TWO_LOOPS_AGENT});
       }},
      {"memory.delete_by_user_query",
       [](MemoryManager& m) -> host::Task<void> {
         co_await m.delete_by_user_query({.query = "tea", .user_id = TWO_LOOPS_USER, .agent_id = TWO_LOOPS_AGENT});
       }},
      {"memory.update",
       [](MemoryManager& m) -> host::Task<void> {
         co_await m.update({.memory_id = "any", .new_content = "alice likes coffee", .user_id = TWO_LOOPS_USER,
                            .agent_id = TWO_LOOPS_AGENT});
       }},
      {"memory.close", [](MemoryManager& m) -> host::Task<void> { co_await m.aclose(); }},
  };
  return operations;
}

// The refusal `start` met on the loop running this task, or nothing when it was not refused.
host::Task<std::optional<std::string>> refusal_on_this_loop(MemoryManager& manager, const RefusedOperation& op) {
  try {
    co_await op.start(manager);
  } catch (const MemoryOperationError& e) {
    EXPECT_EQ(e.code(), "VESK-MEM-OPERATION-FAILED");
    EXPECT_EQ(e.debug_info().value("operation", ""), op.operation);
    EXPECT_EQ(e.debug_info().value("constraint", ""), "one_event_loop");
    co_return e.message();
  }
  co_return std::nullopt;
}

host::Task<std::vector<std::string>> listed_texts(MemoryManager& manager) {
  co_return test_support::sorted_contents(
      co_await manager.list_memories({.user_id = TWO_LOOPS_USER, .agent_id = TWO_LOOPS_AGENT}));
}

TEST(ManagerTwoLoops, ASecondLoopIsRefusedWhileTheFirstIsOpenAndTakesOverOnceItIsClosed) {
  test_support::EngineRoadServers servers;
  MemoryManager manager(test_support::engine_road_options(servers, "memory"));
  LoopThread first;

  const std::vector<Chunk> added = first.run([&]() -> host::Task<std::vector<Chunk>> {
    co_return co_await manager.add({.user_id = TWO_LOOPS_USER,
                                    .agent_id = TWO_LOOPS_AGENT,
                                    .messages = std::vector<Message>{Message::user("alice likes tea")},
                                    .infer = false});
  });
  ASSERT_FALSE(added.empty());
  const std::vector<std::string> before = first.run([&] { return listed_texts(manager); });
  ASSERT_EQ(before, std::vector<std::string>{"alice likes tea"});

  {
    host::EventLoop second;
    for (const RefusedOperation& op : refused_operations()) {
      SCOPED_TRACE(op.operation);
      // A search on the first loop meanwhile keeps its flush task busy there.
      std::future<std::vector<Chunk>> searching = [&] {
        return std::async(std::launch::async, [&] {
          return first.run([&]() -> host::Task<std::vector<Chunk>> {
            co_return co_await manager.search({.query = "tea", .user_id = TWO_LOOPS_USER, .agent_id = TWO_LOOPS_AGENT});
          });
        });
      }();
      const std::optional<std::string> refusal = second.run_until_complete(refusal_on_this_loop(manager, op));
      ASSERT_TRUE(refusal.has_value());
      EXPECT_NE(refusal->find("another event loop"), std::string::npos) << *refusal;
      EXPECT_FALSE(searching.get().empty());
    }
    second.close();
  }

  // Nothing was added, changed or deleted, and the first loop still serves the manager. A
  // last search leaves its retrieval-time write waiting there when the loop is closed.
  EXPECT_EQ(first.run([&] { return listed_texts(manager); }), before);
  first.run([&]() -> host::Task<std::vector<Chunk>> {
    co_return co_await manager.search({.query = "tea", .user_id = TWO_LOOPS_USER, .agent_id = TWO_LOOPS_AGENT});
  });
  first.stop_and_close();

  // Closed, the first loop holds the manager no more: another loop takes it over, its in-memory
  // store's memories with it, and closing the manager there does not wait for the work the first
  // loop left unfinished. Closed, the manager still keeps its memories for the next loop.
  host::EventLoop third;
  EXPECT_EQ(third.run_until_complete(listed_texts(manager)), before) << "the memories stayed with the first loop";
  EXPECT_NO_THROW(third.run_until_complete(manager.search({.query = "tea", .user_id = TWO_LOOPS_USER})));
  EXPECT_NO_THROW(third.run_until_complete(manager.aclose()));
  EXPECT_EQ(third.run_until_complete(listed_texts(manager)), before) << "closing the manager forgot its memories";
  third.close();
  host::EventLoop fourth;
  EXPECT_EQ(fourth.run_until_complete(listed_texts(manager)), before);
  fourth.close();
}

// A loop closed while an operation on it was still starting the client (here: waiting for the
// engine build, which every worker being busy holds back) never runs that operation again, so
// what the start holds (the start-up lock, the pending build) is never given up: the loop that
// takes the manager over starts the client afresh instead of waiting for it. The closed loop
// outlives that, as a loop closed but not destroyed keeps its stranded tasks.
host::Task<void> start_a_listing_and_leave_it(MemoryManager& manager,
                                              std::optional<host::TaskHandle<std::vector<std::string>>>& left) {
  left.emplace(host::create_task(listed_texts(manager)));
  co_await test_support::settle();
}

TEST(ManagerTwoLoops, AStartLeftUnfinishedOnAClosedLoopDoesNotHoldUpTheLoopThatTakesOver) {
  test_support::EngineRoadServers servers;
  MemoryManager manager(test_support::engine_road_options(servers, "memory"));
  std::optional<host::TaskHandle<std::vector<std::string>>> left;
  host::EventLoop first;
  {
    test_support::BusyWorkers busy;
    first.run_until_complete(start_a_listing_and_leave_it(manager, left));
    ASSERT_FALSE(left->done()) << "the listing ended before the loop was closed";
    first.close();
  }

  host::EventLoop third;
  // Bounded: a start that waits for the stranded one never ends.
  std::optional<std::vector<std::string>> listed;
  ASSERT_NO_THROW(listed = third.run_until_complete(host::wait_for(listed_texts(manager), std::chrono::seconds(60))));
  EXPECT_EQ(listed, std::vector<std::string>{});
  EXPECT_NO_THROW(third.run_until_complete(manager.add({.user_id = TWO_LOOPS_USER,
                                                         .agent_id = TWO_LOOPS_AGENT,
                                                         .messages = std::vector<Message>{Message::user("alice likes tea")},
                                                         .infer = false})));
  EXPECT_EQ(third.run_until_complete(listed_texts(manager)), std::vector<std::string>{"alice likes tea"});
  EXPECT_NO_THROW(third.run_until_complete(manager.aclose()));
  third.close();
}

}  // namespace
}  // namespace manager_two_loops_test
}  // namespace vesk_memory
