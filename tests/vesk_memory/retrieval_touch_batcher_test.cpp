#include "vesk_memory/utils/retrieval_touch_batcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "support/fake_memory_client.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"

namespace vesk_memory::utils {
namespace {

using test_support::FakeMemoryClient;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using namespace std::chrono_literals;

constexpr auto kForever = std::chrono::hours(1);

std::vector<std::string> ids(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

host::Task<void> wait_touches(FakeMemoryClient& client, std::size_t count) {
  client.touches_wanted = count;
  if (client.touches.size() < count) client.touches_arrived.clear();
  co_await host::wait_for(client.touches_arrived.wait(), test_support::BACKGROUND_WORK_DEADLINE);
}

// Waits for `task` to end, whatever its outcome.
host::Task<void> settle(host::TaskHandle<void> task) {
  try {
    co_await task.wait();
  } catch (...) {
  }
}

std::shared_ptr<RetrievalTouchBatcher> make_batcher(std::shared_ptr<FakeMemoryClient> client,
                                                    RetrievalTouchBatcher::Options options = {}) {
  options.memory_client = std::move(client);
  return std::make_shared<RetrievalTouchBatcher>(options);
}

// On a fresh loop: enqueues `ids`, waits for the first write and closes; that write must be
// the only one and hold `written`.
void expect_one_batch_after_enqueue(RetrievalTouchBatcher& batcher, FakeMemoryClient& client,
                                    const std::vector<std::string>& ids, const std::vector<std::string>& written) {
  run_task([&]() -> host::Task<void> {
    batcher.enqueue(ids);
    co_await wait_touches(client, 1);
    co_await batcher.aclose();
  }());
  ASSERT_EQ(client.touches.size(), 1u);
  EXPECT_EQ(client.touches[0].memory_ids, written);
}

// ---- extract_vector_memory_ids ------------------------------------------------------------

TEST(ExtractVectorMemoryIds, KeepsRowsWithAConversationRoleOncePerIdInOrder) {
  const std::vector<Chunk> rows{
      {.id = "a", .metadata = {{"role", "user"}}},
      {.id = "b", .metadata = {{"role", "assistant"}}},
      {.id = "fact", .metadata = {{"kg_fact", "likes tea"}}},  // knowledge-graph row: no role
      {.id = "a", .metadata = {{"role", "user"}}},
      {.id = "c", .metadata = {{"role", "USER"}}},  // a scope name, not a role
      {.id = "", .metadata = {{"role", "user"}}},
      {.id = "d", .metadata = nullptr},
      {.id = "e", .metadata = host::Json::array({"role", "user"})},
      {.id = "f", .metadata = {{"role", host::Json::array({"user"})}}},
  };
  EXPECT_EQ(extract_vector_memory_ids(rows), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(extract_vector_memory_ids({}).empty());
}

// ---- Batching -------------------------------------------------------------------------------

TEST(RetrievalTouchBatcher, IdsQueuedWithinTheDelayAreTouchedInBatchesOldestFirst) {
  auto client = std::make_shared<FakeMemoryClient>();
  const auto start = host::UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) + 3h + 4min + 5s;
  host::SteppingClock clock(start, 1500us);
  auto batcher = make_batcher(client, {.clock = &clock});
  const std::vector<std::string> all = ids("m", 250);

  run_task([&]() -> host::Task<void> {
    // Three searches within one delay window; repeated ids are written once.
    batcher->enqueue(std::vector<std::string>(all.begin(), all.begin() + 120));
    batcher->enqueue(std::vector<std::string>(all.begin() + 100, all.end()));
    batcher->enqueue({"m0", "m249"});
    co_await wait_touches(*client, 3);
    co_await batcher->aclose();
  }());

  ASSERT_EQ(client->touches.size(), 3u);
  EXPECT_EQ(client->touches[0].memory_ids, std::vector<std::string>(all.begin(), all.begin() + 100));
  EXPECT_EQ(client->touches[1].memory_ids, std::vector<std::string>(all.begin() + 100, all.begin() + 200));
  EXPECT_EQ(client->touches[2].memory_ids, std::vector<std::string>(all.begin() + 200, all.end()));
  // One timestamp per batch, read as each write starts: milliseconds and "Z", never "+00:00".
  EXPECT_EQ(client->touches[0].retrieved_at, "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(client->touches[1].retrieved_at, "2026-01-02T03:04:05.001Z");
  EXPECT_EQ(client->touches[2].retrieved_at, "2026-01-02T03:04:05.003Z");
}

TEST(RetrievalTouchBatcher, BatchSizeBelowOneIsRaisedToOne) {
  for (int max_batch_size : {0, -5}) {
    auto client = std::make_shared<FakeMemoryClient>();
    auto batcher = make_batcher(client, {.batch_delay_seconds = 0s, .max_batch_size = max_batch_size});
    run_task([&]() -> host::Task<void> {
      batcher->enqueue({"a", "b", "c"});
      co_await wait_touches(*client, 3);
      co_await batcher->aclose();
    }());
    ASSERT_EQ(client->touches.size(), 3u) << max_batch_size;
    EXPECT_EQ(client->touches[2].memory_ids, std::vector<std::string>{"c"});
  }
}

TEST(RetrievalTouchBatcher, FullPendingSetDropsTheNewIdsWithOneDebugLine) {
  auto client = std::make_shared<FakeMemoryClient>();
  auto batcher = make_batcher(client, {.batch_delay_seconds = kForever});
  test_support::LogCapture logs("vesk_memory.utils.retrieval");

  run_task([&]() -> host::Task<void> {
    batcher->enqueue(ids("m", 1000));
    EXPECT_TRUE(logs.texts().empty());
    batcher->enqueue({"new1", "m5", "new2", "new3", "new1"});
    batcher->close();
    co_return;
  }());

  // Each skipped occurrence counts; the pending id is no drop.
  EXPECT_EQ(logs.lines(), (std::vector<test_support::LogRecord>{
                              {"vesk_memory.utils.retrieval", LogLevel::debug,
                               "memory_retrieval_touch_dropped memory_count=4"}}));
  EXPECT_TRUE(client->touches.empty());
}

TEST(RetrievalTouchBatcher, PendingSetKeepsItsOldestIdsWhenFull) {
  auto client = std::make_shared<FakeMemoryClient>();
  auto batcher = make_batcher(client, {.batch_delay_seconds = kForever, .max_pending_memory_ids = 3});
  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"a", "b"});
    batcher->enqueue({"c", "d", "b"});
    EXPECT_EQ(batcher->pending_memory_ids(), (std::vector<std::string>{"a", "b", "c"}));
    batcher->close();
    co_return;
  }());
}

TEST(RetrievalTouchBatcher, FailingTouchIsLoggedAndTheNextBatchStillGoes) {
  auto client = std::make_shared<FakeMemoryClient>();
  client->touch_errors = {std::make_exception_ptr(host::ValueError("bad row")),
                          std::make_exception_ptr(host::TimeoutError("slow store"))};
  auto batcher = make_batcher(client, {.batch_delay_seconds = 0s, .max_batch_size = 2});
  test_support::LogCapture logs("vesk_memory.utils.retrieval");

  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"a", "b", "c", "d", "e"});
    co_await wait_touches(*client, 3);
    co_await batcher->aclose();
  }());

  ASSERT_EQ(client->touches.size(), 3u);
  EXPECT_EQ(client->touches[2].memory_ids, std::vector<std::string>{"e"});
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{"memory_retrieval_touch_failed memory_count=2 error_type=ValueError"});
  EXPECT_EQ(logs.texts(LogLevel::debug),
            std::vector<std::string>{"memory_retrieval_touch_timed_out memory_count=2"});
  EXPECT_TRUE(batcher->pending_memory_ids().empty());  // failed ids are not retried
}

TEST(RetrievalTouchBatcher, IdQueuedWhileItsBatchIsWrittenIsWrittenAgain) {
  auto client = std::make_shared<FakeMemoryClient>();
  host::Event gate;
  client->touch_gate = &gate;
  auto batcher = make_batcher(client, {.batch_delay_seconds = 0s});

  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"a", "b"});
    co_await host::wait_for(client->touch_started.wait(), test_support::BACKGROUND_WORK_DEADLINE);
    batcher->enqueue({"a"});
    gate.set();
    co_await wait_touches(*client, 2);
    co_await batcher->aclose();
  }());

  ASSERT_EQ(client->touches.size(), 2u);
  EXPECT_EQ(client->touches[1].memory_ids, std::vector<std::string>{"a"});
}

// ---- Restarting the flush -------------------------------------------------------------------

TEST(RetrievalTouchBatcher, FlushEndedByAnEscapingErrorIsRestartedForTheIdsLeft) {
  auto client = std::make_shared<FakeMemoryClient>();
  // Outside the ordinary family, so the batch's own guard lets it through and it ends the task.
  client->touch_errors = {std::make_exception_ptr(std::runtime_error("not an ordinary error"))};
  auto batcher = make_batcher(client, {.batch_delay_seconds = 0s, .max_batch_size = 1});

  bool first_task_failed = false;
  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"a", "b", "c"});
    host::TaskHandle<void> first = batcher->flush_task();
    co_await wait_touches(*client, 3);
    try {
      co_await first.wait();
    } catch (const std::runtime_error&) {
      first_task_failed = true;  // the task still ends with its error
    }
    co_await batcher->aclose();
  }());

  EXPECT_TRUE(first_task_failed);
  ASSERT_EQ(client->touches.size(), 3u);
  EXPECT_EQ(client->touches[1].memory_ids, std::vector<std::string>{"b"});
  EXPECT_EQ(client->touches[2].memory_ids, std::vector<std::string>{"c"});
}

TEST(RetrievalTouchBatcher, FlushCancelledFromOutsideIsRestartedForTheIdsLeft) {
  auto client = std::make_shared<FakeMemoryClient>();
  host::Event gate;
  client->touch_gate = &gate;
  auto batcher = make_batcher(client, {.batch_delay_seconds = 0s, .max_batch_size = 1});

  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"a", "b"});
    host::TaskHandle<void> first = batcher->flush_task();
    co_await host::wait_for(client->touch_started.wait(), test_support::BACKGROUND_WORK_DEADLINE);
    // Cancelled by someone other than close(), say a loop shutting its tasks down: "b" is
    // still pending and the batcher still open.
    first.cancel();
    co_await settle(first);
    EXPECT_TRUE(first.cancelled());
    host::TaskHandle<void> second = batcher->flush_task();
    EXPECT_TRUE(second.valid());
    EXPECT_FALSE(second.done());
    gate.set();
    co_await wait_touches(*client, 2);
    co_await batcher->aclose();
  }());

  ASSERT_EQ(client->touches.size(), 2u);
  EXPECT_EQ(client->touches[0].memory_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(client->touches[1].memory_ids, std::vector<std::string>{"b"});
}

// ---- One batcher, loops one after another -------------------------------------------------

// A host may drive the manager with a fresh loop per call: a loop closed with the flush task
// still waiting ends that task without its epilogue, leaving the batcher pointing at a loop
// that no longer exists.
TEST(RetrievalTouchBatcher, ALoopThatEndedLeavesItsIdsToTheNextLoopAndCloseIsSafe) {
  auto client = std::make_shared<FakeMemoryClient>();
  auto batcher = make_batcher(client, {.batch_delay_seconds = 20ms});
  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"a"});
    co_return;
  }());
  {
    auto closed_between_loops = make_batcher(client, {.batch_delay_seconds = 20ms});
    run_task([&]() -> host::Task<void> {
      closed_between_loops->enqueue({"x"});
      co_return;
    }());
    closed_between_loops->close();
    EXPECT_TRUE(closed_between_loops->pending_memory_ids().empty());
  }
  expect_one_batch_after_enqueue(*batcher, *client, {"b"}, {"a", "b"});
}

// A loop closed but not destroyed keeps its flush task unfinished, and it can never run again:
// the next loop starts a task of its own (which writes the ids left behind) instead of waiting
// for it, and aclose() there returns instead of waiting forever.
TEST(RetrievalTouchBatcher, AFlushTaskOfAClosedLoopIsNeitherJoinedNorWaitedFor) {
  auto client = std::make_shared<FakeMemoryClient>();
  auto batcher = make_batcher(client, {.batch_delay_seconds = 20ms});
  host::EventLoop closed_first;
  closed_first.run_until_complete([&]() -> host::Task<void> {
    batcher->enqueue({"a"});
    co_return;
  }());
  closed_first.close();
  ASSERT_TRUE(batcher->flush_task().valid());
  EXPECT_FALSE(batcher->flush_task().done());
  expect_one_batch_after_enqueue(*batcher, *client, {"b"}, {"a", "b"});

  auto left_waiting = make_batcher(client, {.batch_delay_seconds = 20ms});
  host::EventLoop closed_again;
  closed_again.run_until_complete([&]() -> host::Task<void> {
    left_waiting->enqueue({"x"});
    co_return;
  }());
  closed_again.close();
  run_task(left_waiting->aclose());
  EXPECT_TRUE(left_waiting->closed());
}

// ---- Queueing edge cases ----------------------------------------------------------------------

TEST(RetrievalTouchBatcher, EmptyListStartsNothingAndClosedBatcherIgnoresIds) {
  auto client = std::make_shared<FakeMemoryClient>();
  auto batcher = make_batcher(client);
  test_support::LogCapture logs("vesk_memory.utils.retrieval");
  run_task([&]() -> host::Task<void> {
    batcher->enqueue({});
    EXPECT_FALSE(batcher->flush_task().valid());
    batcher->close();
    batcher->enqueue({"a"});
    EXPECT_FALSE(batcher->flush_task().valid());
    EXPECT_TRUE(batcher->pending_memory_ids().empty());
    co_return;
  }());
  EXPECT_TRUE(logs.texts().empty());
}

TEST(RetrievalTouchBatcher, EnqueueOffTheLoopRaisesButKeepsTheIds) {
  auto client = std::make_shared<FakeMemoryClient>();
  auto batcher = make_batcher(client);
  try {
    batcher->enqueue({"a"});
    FAIL() << "expected RuntimeError";
  } catch (const host::RuntimeError& error) {
    EXPECT_EQ(error.message(), "no running event loop");
  }
  EXPECT_EQ(batcher->pending_memory_ids(), std::vector<std::string>{"a"});

  // The next enqueue on a loop writes them.
  expect_one_batch_after_enqueue(*batcher, *client, {"b"}, {"a", "b"});
}

// ---- Closing ------------------------------------------------------------------------------------

TEST(RetrievalTouchBatcher, CloseDuringTheDelayCancelsTheTaskAndTouchesNothing) {
  auto client = std::make_shared<FakeMemoryClient>();
  auto batcher = make_batcher(client, {.batch_delay_seconds = kForever});
  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"a", "b"});
    host::TaskHandle<void> task = batcher->flush_task();
    batcher->close();
    EXPECT_TRUE(batcher->pending_memory_ids().empty());
    co_await settle(task);
    EXPECT_TRUE(task.cancelled());
    batcher->close();  // again: nothing changes
  }());
  EXPECT_TRUE(client->touches.empty());
  EXPECT_TRUE(batcher->closed());
}

// aclose() writes what a search queued before it returns: the delay is cut short, a write under
// way is waited for, and ids queued behind it follow.
TEST(RetrievalTouchBatcher, AcloseWritesWhatIsQueuedBeforeItReturns) {
  struct CloseCase {
    const char* name;
    bool write_under_way;  // aclose comes while the flush task writes its first batch
  };
  for (const CloseCase& c : {CloseCase{"in the delay", false}, CloseCase{"during a write", true}}) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FakeMemoryClient>();
    host::Event gate;
    if (c.write_under_way) client->touch_gate = &gate;
    auto batcher = make_batcher(
        client, {.batch_delay_seconds = c.write_under_way ? 0s : std::chrono::duration<double>(kForever),
                 .max_batch_size = 2});
    run_task([&]() -> host::Task<void> {
      batcher->enqueue({"a", "b", "c"});
      if (c.write_under_way) {
        co_await host::wait_for(client->touch_started.wait(), test_support::BACKGROUND_WORK_DEADLINE);
        gate.set();
      }
      co_await batcher->aclose();
    }());
    ASSERT_EQ(client->touches.size(), 2u);
    EXPECT_EQ(client->touches[0].memory_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(client->touches[1].memory_ids, std::vector<std::string>{"c"});
    EXPECT_TRUE(batcher->closed());
  }
}

// A write that never ends holds aclose() no longer than its limit: the task is cancelled at the
// touch, what is still queued dropped and counted, and nothing raised.
TEST(RetrievalTouchBatcher, AcloseEndsAtItsLimitAndRaisesNothing) {
  auto client = std::make_shared<FakeMemoryClient>();
  host::Event never;
  client->touch_gate = &never;
  auto batcher = make_batcher(client, {.batch_delay_seconds = 0s, .max_batch_size = 1, .close_limit = 10ms});
  test_support::LogCapture logs("vesk_memory.utils.retrieval");
  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"a", "b"});
    host::TaskHandle<void> task = batcher->flush_task();
    co_await host::wait_for(client->touch_started.wait(), test_support::BACKGROUND_WORK_DEADLINE);
    co_await batcher->aclose();
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(task.cancelled());
    co_await batcher->aclose();  // a second aclose finds nothing to wait for
  }());
  ASSERT_EQ(client->touches.size(), 1u);
  EXPECT_EQ(logs.texts(LogLevel::debug),
            std::vector<std::string>{"memory_retrieval_touch_close_timed_out memory_count=1"});
}

// ---- Written while the caller's loop does not run ------------------------------------------

namespace late_touch {

// A client that also offers a writer needing no loop, as the in-process client does; what the
// writer receives is recorded from whichever thread calls it.
class WriterClient final : public FakeMemoryClient {
 public:
  RetrievalTouchWriter retrieval_touch_writer() override {
    return [this](const std::vector<std::string>& memory_ids, const std::string&) {
      std::lock_guard lock(mutex);
      written.insert(written.end(), memory_ids.begin(), memory_ids.end());
      changed.notify_all();
    };
  }

  // Waits until `count` ids were written, at most the background-work deadline.
  std::vector<std::string> wait_written(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, test_support::BACKGROUND_WORK_DEADLINE, [&] { return written.size() >= count; });
    return written;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> written;  // guarded by mutex
};

}  // namespace late_touch

// A host that runs its loop only for its own calls: the flush task never gets past its delay,
// yet the ids are written, once, by the deadline thread; a later search's ids too.
TEST(RetrievalTouchBatcher, IdsAreWrittenWhileTheLoopIsIdle) {
  auto client = std::make_shared<late_touch::WriterClient>();
  auto batcher = make_batcher(client, {.batch_delay_seconds = kForever, .late_write_seconds = 0s});
  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"a", "b"});
    co_return;
  }());
  EXPECT_EQ(client->wait_written(2), (std::vector<std::string>{"a", "b"}));
  run_task([&]() -> host::Task<void> {
    batcher->enqueue({"c", "a"});
    co_return;
  }());
  EXPECT_EQ(client->wait_written(4), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_TRUE(batcher->pending_memory_ids().empty());
  EXPECT_TRUE(client->touches.empty());  // the loop's road wrote nothing twice
  run_task(batcher->aclose());
}

}  // namespace
}  // namespace vesk_memory::utils
