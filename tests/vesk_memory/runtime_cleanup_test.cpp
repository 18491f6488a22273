/*
 * Checks cleanup callbacks that are hooked into an event loop's close. Registering a callback puts
 * a wrapper around the loop's current close and keeps the callback list and a patched flag as
 * attributes on the loop itself, one pair per family of callbacks. Closing a stopped loop then
 * drains the list in order and goes on to the close underneath, while closing a running loop warns
 * and leaves the list alone. The fixture records callbacks and the loop's own close in one shared
 * order, so each test can compare the whole sequence.
 */
#include "vesk_memory/loop_cleanup/loop_cleanup.hpp"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/log_capture.hpp"
#include "vesk_core/logging.hpp"

namespace vesk_memory::knowledge {
namespace {

using Order = std::vector<std::string>;

constexpr const char* kLoggerName = "vesk_memory.knowledge.runtime_cleanup_test";
// Compared as a whole string, so a change of wording in the cleanup code has to be repeated here.
constexpr const char* kSkipWarning =
    "Skipping knowledge runtime cleanup during loop.close because the loop is still running";

// One loop whose own close is recorded as "own", with a capture of the test logger's lines.
class LoopCleanup : public ::testing::Test {
 protected:
  LoopCleanup() {
    loop.set_close([this] {
      // Recorded before the real close is tried, so "own" appears even when that close throws on a
      // running loop.
      order.push_back("own");
      loop.close_self();
    });
  }
  ~LoopCleanup() override {
    // Goes straight to the real close, so callbacks a test left on the loop do not run during
    // teardown.
    if (!loop.is_closed()) loop.close_self();
  }

  std::function<void()> record(std::string name) {
    return [this, name] { order.push_back(name); };
  }
  void register_knowledge(CleanupCallback callback) {
    register_loop_cleanup_callback(loop, std::move(callback), logger);
  }
  std::size_t pending_knowledge_callbacks() {
    // The attribute is absent until the first registration, so 0 means either never registered or
    // already drained.
    std::any* attribute = loop.get_attribute(std::string(detail::LOOP_CLOSE_CALLBACKS_ATTR));
    return attribute ? std::any_cast<std::shared_ptr<CleanupCallbackList>>(*attribute)->size() : 0;
  }
  bool knowledge_patched() {
    // After the wrapper is removed the flag stays on the loop as false; a missing flag reads the
    // same way.
    std::any* attribute = loop.get_attribute(std::string(detail::LOOP_CLOSE_PATCHED_ATTR));
    return attribute && std::any_cast<bool>(*attribute);
  }

  test_support::LogCapture logs{kLoggerName};
  std::shared_ptr<vesk_core::Logger> logger = vesk_core::LoggerManager().get_logger(kLoggerName);
  host::EventLoop loop;
  Order order;
};

TEST_F(LoopCleanup, RunsCallbacksInRegistrationOrderThenTheOwnClose) {
  register_knowledge(record("A"));
  register_knowledge(record("B"));
  EXPECT_TRUE(knowledge_patched());

  loop.close();

  EXPECT_EQ(order, (Order{"A", "B", "own"}));
  EXPECT_TRUE(loop.is_closed());
  EXPECT_EQ(pending_knowledge_callbacks(), 0u);
  EXPECT_FALSE(knowledge_patched());
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(LoopCleanup, TheSameCallableRegisteredTwiceRunsTwice) {
  auto callback = record("A");
  register_knowledge(callback);
  register_knowledge(callback);
  loop.close();
  EXPECT_EQ(order, (Order{"A", "A", "own"}));
}

TEST_F(LoopCleanup, EmptyListOnlyClosesAndRemovesTheWrapper) {
  register_knowledge(record("A"));
  // The shared pointer leads to the list the wrapper itself reads, so clearing it here empties
  // that list while the wrapper stays installed.
  std::any_cast<std::shared_ptr<CleanupCallbackList>>(
      *loop.get_attribute(std::string(detail::LOOP_CLOSE_CALLBACKS_ATTR)))
      ->clear();

  loop.close();

  EXPECT_EQ(order, (Order{"own"}));
  EXPECT_FALSE(knowledge_patched());
}

TEST_F(LoopCleanup, CloseOfARunningLoopSkipsTheCallbacksKeepsThemAndRemovesTheWrapper) {
  std::string close_error;
  auto body = [&]() -> host::Task<void> {
    register_knowledge(record("A"));
    register_knowledge(record("B"));
    try {
      loop.close();
    } catch (const host::RuntimeError& e) {
      close_error = e.message();  // the own close refuses a running loop
    }
    co_return;
  };
  loop.run_until_complete(body());

  EXPECT_EQ(close_error, "Cannot close a running event loop");
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning), Order{kSkipWarning});
  EXPECT_EQ(order, (Order{"own"}));
  EXPECT_EQ(pending_knowledge_callbacks(), 2u);
  EXPECT_FALSE(knowledge_patched());

  // The wrapper is gone: the next close is the own close alone, the callbacks stay unrun.
  loop.close();
  // The first "own" comes from the refused close, the second from the one that succeeded.
  EXPECT_EQ(order, (Order{"own", "own"}));
  EXPECT_TRUE(loop.is_closed());
  EXPECT_EQ(pending_knowledge_callbacks(), 2u);
}

TEST_F(LoopCleanup, KeptCallbacksRunAfterANewRegistrationOnAStoppedLoop) {
  auto body = [&]() -> host::Task<void> {
    register_knowledge(record("A"));
    try {
      loop.close();
    } catch (const host::RuntimeError&) {
    }
    co_return;
  };
  loop.run_until_complete(body());
  // Drops the "own" left by the refused close, so only the second close is compared.
  order.clear();

  // The flag is false by now, so this registration installs a new wrapper, and B joins the kept
  // list behind A.
  register_knowledge(record("B"));
  loop.close();
  EXPECT_EQ(order, (Order{"A", "B", "own"}));
}

// Yields to the loop several times before it records its end, so a runner that did not wait
// for it would let the next callback run first.
host::Task<void> slow_cleanup(Order* order, host::EventLoop* expected_loop) {
  order->push_back("slow start");
  for (int i = 0; i < 3; ++i) co_await host::sleep(std::chrono::steady_clock::duration::zero());
  order->push_back(host::current_loop() == expected_loop ? "slow end on loop" : "slow end elsewhere");
}

TEST_F(LoopCleanup, AnAwaitableCallbackCompletesOnTheLoopBeforeTheNext) {
  // The callback only creates the task; the runner has to drive it to its end on this loop before
  // B may start.
  register_knowledge([this] { return slow_cleanup(&order, &loop); });
  register_knowledge(record("B"));
  loop.close();
  EXPECT_EQ(order, (Order{"slow start", "slow end on loop", "B", "own"}));
}

host::Task<void> failing_cleanup() {
  // Suspends first, so the error surfaces while the task is being run and not from the call that
  // created it.
  co_await host::sleep(std::chrono::steady_clock::duration::zero());
  throw host::TypeError("resource details that must not be logged");
}

TEST_F(LoopCleanup, OrdinaryErrorsAreLoggedByClassNameAndTheRestStillRun) {
  register_knowledge([] { throw host::ValueError("secret detail"); });
  register_knowledge(record("B"));
  register_knowledge([] { return failing_cleanup(); });
  register_knowledge(record("C"));

  loop.close();

  EXPECT_EQ(order, (Order{"B", "C", "own"}));
  EXPECT_TRUE(loop.is_closed());
  // Exact texts: one error thrown directly and one from a task, each logged without its message.
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
            (Order{"knowledge_runtime_cleanup_failed action=loop_shutdown error_type=ValueError",
                   "knowledge_runtime_cleanup_failed action=loop_shutdown error_type=TypeError"}));
}

TEST_F(LoopCleanup, CancellationIsNotCaughtAndStopsTheClose) {
  register_knowledge([] { throw host::CancelledError(); });
  register_knowledge(record("B"));

  EXPECT_THROW(loop.close(), host::CancelledError);

  EXPECT_EQ(order, Order{});  // neither B nor the own close ran
  EXPECT_FALSE(loop.is_closed());
  // Unlike the running-loop case, B is not kept: the list is empty although B never ran, and the
  // next close runs the own close alone.
  EXPECT_EQ(pending_knowledge_callbacks(), 0u);
  EXPECT_FALSE(knowledge_patched());
  EXPECT_TRUE(logs.texts().empty());

  loop.close();  // the wrapper is gone
  EXPECT_EQ(order, Order{"own"});
}

TEST_F(LoopCleanup, AFamilyInstalledLaterRunsBeforeTheEarlierOne) {
  Order runner_calls;
  const LoopCleanupOptions other{
      .logger = logger,
      .callbacks_attr = "_test_engine_cleanup_callbacks",
      .patched_attr = "_test_engine_close_patched",
      .skip_warning_message = "Skipping engine cleanup during loop.close because the loop is still running",
      .run_cleanup_callback_on_loop =
          [&runner_calls](host::EventLoop& loop, const CleanupCallback& callback,
                          const std::shared_ptr<vesk_core::Logger>& logger) {
            runner_calls.push_back("engine runner");
            loop.run_until_complete(_run_cleanup_callback(callback, logger));
          }};

  // Wrappers nest: the knowledge one surrounds the own close and the engine one surrounds that. K2
  // and E2 find their family already patched and only extend its list, so the interleaved
  // registrations still run as E1, E2, K1, K2.
  register_knowledge(record("K1"));
  register_loop_cleanup_callback_with_options(loop, record("E1"), other);
  register_knowledge(record("K2"));
  register_loop_cleanup_callback_with_options(loop, record("E2"), other);

  loop.close();

  EXPECT_EQ(order, (Order{"E1", "E2", "K1", "K2", "own"}));
  // One entry per engine callback; K1 and K2 do not pass through this runner.
  EXPECT_EQ(runner_calls, (Order{"engine runner", "engine runner"}));
  EXPECT_FALSE(knowledge_patched());
  EXPECT_FALSE(std::any_cast<bool>(*loop.get_attribute("_test_engine_close_patched")));
}

TEST_F(LoopCleanup, RunningLoopWithTwoFamiliesLogsEachFamilysWarning) {
  const LoopCleanupOptions other{
      .logger = logger,
      .callbacks_attr = "_test_engine_cleanup_callbacks",
      .patched_attr = "_test_engine_close_patched",
      .skip_warning_message = "engine cleanup skipped",
      .run_cleanup_callback_on_loop = _run_knowledge_cleanup_callback_on_loop};
  auto body = [&]() -> host::Task<void> {
    register_knowledge(record("K"));
    register_loop_cleanup_callback_with_options(loop, record("E"), other);
    try {
      loop.close();
    } catch (const host::RuntimeError&) {
    }
    co_return;
  };
  loop.run_until_complete(body());

  // The outer engine wrapper warns first and then calls the knowledge wrapper, which warns in turn
  // before the own close throws. Both lead to a single own close, hence one "own".
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning), (Order{"engine cleanup skipped", kSkipWarning}));
  EXPECT_EQ(order, Order{"own"});
}

}  // namespace
}  // namespace vesk_memory::knowledge
