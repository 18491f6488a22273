// Mem0SDKClient under cancellation: work it hands to other threads may outlive a cancelled
// caller, and then the client itself, so that work holds its own state, never the client; and
// a start-up whose caller was cancelled is taken over by the next one instead of repeated.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/ends_cancelled.hpp"
#include "support/loop_turn_watch.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/mem0_sdk_client_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace {

using vesk_core::Chunk;
using vesk_core::LogLevel;

constexpr auto PATIENCE = std::chrono::seconds(10);

// Holds the first worker that parses a retrieved row, right after the row is built, until the
// test opens the gate; counts the parses that end.
class ParseGate final : public vesk_core::LogSink {
 public:
  void write(const std::string& logger, LogLevel, const std::string& line) override {
    if (logger != "Mem0ResponseProcessor") return;
    std::unique_lock lock(_mutex);
    if (line.starts_with("Processed retrieve item") && !_entered) {
      _entered = true;
      _changed.notify_all();
      _changed.wait(lock, [this] { return _open; });
    } else if (line.starts_with("Successfully processed")) {
      ++_finished;
      _changed.notify_all();
    }
  }

  bool entered() {
    std::lock_guard lock(_mutex);
    return _entered;
  }
  void open() {
    std::lock_guard lock(_mutex);
    _open = true;
    _changed.notify_all();
  }
  // Waits until `count` parses have ended.
  bool wait_finished(int count) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, PATIENCE, [&] { return _finished >= count; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _entered = false;
  bool _open = false;
  int _finished = 0;
};

struct ScopedSink {
  explicit ScopedSink(std::shared_ptr<vesk_core::LogSink> sink) : sink(std::move(sink)) {
    vesk_core::add_log_sink(this->sink);
  }
  ~ScopedSink() { vesk_core::remove_log_sink(sink); }
  std::shared_ptr<vesk_core::LogSink> sink;
};

// Starts `call`, waits until `reached` holds (polling the loop), then cancels it and expects
// the cancellation back.
host::Task<void> cancel_once(host::Task<std::vector<Chunk>> call, std::function<bool()> reached) {
  host::TaskHandle<std::vector<Chunk>> task = host::create_task(std::move(call));
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (!reached() && std::chrono::steady_clock::now() < deadline) {
    co_await host::sleep(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(reached()) << "the call never got there";
  task.cancel();
  EXPECT_TRUE(co_await test_support::ends_cancelled(task));
}

struct Read {
  const char* name;
  std::function<host::Task<std::vector<Chunk>>(Mem0SDKClient&)> call;
};

const Read READS[] = {
    {"Search",
     [](Mem0SDKClient& c) { return c.search({.query = "tea", .user_id = "u1", .agent_id = "a1", .threshold = 0.0}); }},
    {"ListMemories", [](Mem0SDKClient& c) { return c.list_memories({.user_id = "u1", .agent_id = "a1"}); }},
};

class SdkCancelledRead : public ::testing::TestWithParam<Read> {};

// Parsing runs in worker threads from one payload on; the client goes away while a parse job
// of the cancelled read is still running. Run under ASan, a job that reached back into the
// client shows as a use after free.
TEST_P(SdkCancelledRead, DestroyingTheClientWhileItsParseJobsRunIsSafe) {
  SdkClientEnv env;
  env.seed("m1", "likes green tea", SdkClientEnv::user_lane());
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto gate = std::make_shared<ParseGate>();
    ScopedSink sink(gate);
    std::unique_ptr<Mem0SDKClient> client = env.make_client(/*min_payloads_for_parallel_parse=*/1);
    host::EventLoop loop;
    loop.run_until_complete(cancel_once(GetParam().call(*client), [gate] { return gate->entered(); }));
    client.reset();
    gate->open();
    EXPECT_TRUE(gate->wait_finished(1));
    loop.close();
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, SdkCancelledRead, ::testing::ValuesIn(READS),
                         [](const ::testing::TestParamInfo<Read>& info) { return std::string(info.param.name); });

// A caller cancelled while its scope walk waits for a page leaves the walk to end with its last
// job, off the loop: the loop turns on meanwhile, and the walk's point in time is released.
TEST(SdkScopeWalk, CancelledCallerLeavesTheWalkToEndOffTheLoop) {
  SdkClientEnv env;
  env.seed("m1", "likes green tea", SdkClientEnv::user_lane());
  std::unique_ptr<Mem0SDKClient> client = env.make_client();
  host::EventLoop loop;
  ASSERT_EQ(loop.run_until_complete(client->list_memories({.user_id = "u1", .agent_id = "a1"})).size(), 1u);

  std::shared_ptr<test_support::RequestHold> page = env.es.hold("search");
  test_support::LoopTurnWatch watch(test_support::held(page));
  loop.run_until_complete(watch.around(
      cancel_once(client->delete_({.user_id = "u1", .agent_id = "a1"}), [page] { return page->is_held(); })));
  loop.close();

  EXPECT_TRUE(watch.held());
  EXPECT_GE(watch.ticks_while_held(), test_support::LoopTurnWatch::TICKS);
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (env.es.open_point_in_time_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(env.es.open_point_in_time_count(), 0u);
  EXPECT_TRUE(env.stored("m1"));
}

// The engine is built on a worker thread; a first caller cancelled during the build leaves it
// running, and the next start takes it over: one build, one index check.
TEST(SdkStartUp, CancelledStartIsTakenOverByTheNextOneWithoutASecondBuild) {
  SdkClientEnv env;
  env.seed("m1", "likes green tea", SdkClientEnv::user_lane());
  env.es.clear_requests();
  std::unique_ptr<Mem0SDKClient> client = env.make_client();
  std::shared_ptr<test_support::RequestHold> index_check = env.es.hold("indices.exists");

  host::EventLoop loop;
  const std::vector<Chunk> rows = loop.run_until_complete([&]() -> host::Task<std::vector<Chunk>> {
    auto first = host::create_task(client->list_memories({.user_id = "u1", .agent_id = "a1"}));
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!index_check->is_held() && std::chrono::steady_clock::now() < deadline) {
      co_await host::sleep(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(index_check->is_held());
    first.cancel();
    EXPECT_TRUE(co_await test_support::ends_cancelled(first));
    index_check->release();
    co_return co_await client->list_memories({.user_id = "u1", .agent_id = "a1"});
  }());
  loop.close();

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "m1");
  EXPECT_EQ(env.es.requests("indices.exists").size(), 1u);
}

}  // namespace
}  // namespace vesk_memory::clients::testing
