#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/worker_threads.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/sync.hpp"
#include "host/threads.hpp"
#include "support/error_message.hpp"
#include "support/run_task.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/loop_cleanup/loop_cleanup.hpp"

namespace {

using test_support::runtime_error_of;

using vesk_memory::clients::PersistentBackgroundLoopRunner;

const std::string STOPPED = "Persistent Mem0 runtime worker stopped before returning a result";

// Threads of this process that carry the worker's name (as Linux keeps it: 15 bytes).
using test_support::worker_threads;

// The named threads in `now` that were not in `before`.
std::set<long> started_since(const std::set<long>& before, const std::set<long>& now) {
  std::set<long> started;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(started, started.end()));
  return started;
}

template <class T>
host::Task<T> value_of(T value) {
  co_return value;
}

// A number of the serving thread that no later thread reuses (thread ids are reused).
std::atomic<int> next_serial{1};
host::Task<int> worker_id() {
  thread_local const int serial = next_serial++;
  co_return serial;
}
host::Task<host::EventLoop*> worker_loop() { co_return host::current_loop(); }
host::Task<std::string> worker_name() { co_return host::current_thread_name(); }

host::Task<int> fails_with(std::shared_ptr<host::ValueError> error) {
  throw *error;
  co_return 0;
}

host::Task<int> cancelled() {
  throw host::CancelledError();
  co_return 0;
}

// Waits until `gate` opens, on a pool thread: the worker's loop serves other requests meanwhile.
host::Task<void> until_open(std::shared_future<void> gate) {
  auto wait = [gate] { gate.wait(); };
  co_await host::to_thread(std::move(wait));
}

// Tells `started`, then holds its request until `gate` opens. `cancelled` (when given) hears
// whether the request was cancelled instead.
host::Task<int> held(std::shared_future<void> gate, std::shared_ptr<std::promise<void>> started, int value,
                     std::shared_ptr<std::promise<bool>> cancelled = nullptr) {
  started->set_value();
  try {
    co_await until_open(std::move(gate));
  } catch (const host::CancelledError&) {
    if (cancelled) cancelled->set_value(true);
    throw;
  }
  if (cancelled) cancelled->set_value(false);
  co_return value;
}

host::Task<int> held_then_cancelled(std::shared_future<void> gate, std::shared_ptr<std::promise<void>> started) {
  started->set_value();
  co_await until_open(std::move(gate));
  throw host::CancelledError();
  co_return 0;
}

// Hooks a counter on the close of the loop it runs on, as a component with loop-bound resources
// does, then ends its worker with an error outside the ordinary family.
host::Task<int> hooked_then_cancelled(std::shared_ptr<std::atomic<int>> closes) {
  vesk_memory::knowledge::register_loop_cleanup_callback(
      *host::current_loop(), [closes] { ++*closes; },
      vesk_core::LoggerManager().get_logger("mem0_sdk_runtime_test"));
  throw host::CancelledError();
  co_return 0;
}

TEST(Mem0RuntimeRunner, StartsOneNamedWorkerOnFirstUseAndKeepsItsLoop) {
  PersistentBackgroundLoopRunner runner;
  const std::set<long> before = worker_threads();
  EXPECT_EQ(runner.pending_request_count(), 0u);

  const int first = runner.run(worker_id());
  const std::set<long> started = started_since(before, worker_threads());
  EXPECT_EQ(started.size(), 1u);
  EXPECT_NE(runner.run(worker_name()), host::current_thread_name());
  EXPECT_EQ(runner.run(worker_id()), first);
  EXPECT_EQ(runner.run(worker_loop()), runner.run(worker_loop()));
  EXPECT_EQ(runner.run(worker_name()), std::string(vesk_memory::clients::MEM0_RUNTIME_THREAD_NAME).substr(0, 15));
  EXPECT_EQ(started_since(before, worker_threads()), started);
}

TEST(Mem0RuntimeRunner, ReturnsFalseLikeValuesUnchanged) {
  PersistentBackgroundLoopRunner runner;
  EXPECT_EQ(runner.run(value_of(0)), 0);
  EXPECT_FALSE(runner.run(value_of(false)));
  EXPECT_EQ(runner.run(value_of(std::string())), "");
  EXPECT_EQ(runner.run(value_of(std::vector<double>{})), std::vector<double>{});
}

TEST(Mem0RuntimeRunner, RaisesTheSameErrorObjectAndKeepsServing) {
  PersistentBackgroundLoopRunner runner;
  const int worker = runner.run(worker_id());
  auto error = std::make_shared<host::ValueError>("bad value");
  try {
    runner.run(fails_with(error));
    FAIL() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "bad value");
  }
  EXPECT_EQ(runner.run(worker_id()), worker);
}

// A request that is held does not hold up the others: each runs as a task of its own.
TEST(Mem0RuntimeRunner, ServesConcurrentCallersSideBySide) {
  PersistentBackgroundLoopRunner runner;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::shared_ptr<std::promise<void>>> started;
  std::vector<std::thread> held_callers;
  for (int n = 0; n < 3; ++n) {
    started.push_back(std::make_shared<std::promise<void>>());
    held_callers.emplace_back([&, n, begun = started.back()] { EXPECT_EQ(runner.run(held(open, begun, n)), n); });
  }
  for (const auto& begun : started) begun->get_future().wait();
  EXPECT_EQ(runner.pending_request_count(), 3u);

  std::vector<std::thread> callers;
  for (int n = 10; n < 14; ++n) callers.emplace_back([&, n] { EXPECT_EQ(runner.run(value_of(n)), n); });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runner.pending_request_count(), 3u);

  gate.set_value();
  for (auto& caller : held_callers) caller.join();
  EXPECT_EQ(runner.pending_request_count(), 0u);
}

// Runs `runner.run(task)` as a pool job of a task on `loop`'s thread and cancels that task once
// `started` is told, as an operation's limit does; returns what the job's call raised.
std::string cancelled_while_running(PersistentBackgroundLoopRunner& runner, host::Task<int> task,
                                    std::shared_ptr<std::promise<void>> started) {
  auto raised = std::make_shared<std::promise<std::string>>();
  auto call = [&runner, raised, task = std::make_shared<host::Task<int>>(std::move(task))] {
    try {
      runner.run(std::move(*task));
      raised->set_value("<nothing>");
    } catch (const host::CancelledError&) {
      raised->set_value("CancelledError");
    } catch (const std::exception& e) {
      raised->set_value(e.what());
    }
  };
  test_support::run_task([&]() -> host::Task<void> {
    host::TaskHandle<void> job = host::create_task(host::to_thread(std::move(call)));
    auto wait_started = [started] { started->get_future().wait(); };
    co_await host::to_thread(std::move(wait_started));
    job.cancel();
    try {
      co_await job.wait();
    } catch (const host::CancelledError&) {
    }
  }());
  return raised->get_future().get();
}

// A caller whose job is stopped (its operation's limit passed) cancels its request at once and
// hears CancelledError; the worker serves on.
TEST(Mem0RuntimeRunner, AStoppedCallerCancelsItsRequestAndTheWorkerServesOn) {
  PersistentBackgroundLoopRunner runner;
  const int worker = runner.run(worker_id());
  std::promise<void> never;  // opened at the end, so the pool thread waiting on it ends
  auto started = std::make_shared<std::promise<void>>();
  auto cancelled = std::make_shared<std::promise<bool>>();
  EXPECT_EQ(cancelled_while_running(runner, held(never.get_future().share(), started, 1, cancelled), started),
            "CancelledError");
  EXPECT_TRUE(cancelled->get_future().get());
  EXPECT_EQ(runner.pending_request_count(), 0u);
  EXPECT_EQ(runner.run(worker_id()), worker);
  never.set_value();
}

// Gates that live on the worker's loop: a request held on one holds no thread.
struct LoopGates {
  int started = 0;
  int expected = 0;
  host::Event all_started;
  host::Event open;
};

host::Task<int> held_on_loop(std::shared_ptr<LoopGates> gates, int value) {
  if (++gates->started == gates->expected) gates->all_started.set();
  co_await gates->open.wait();
  co_return value;
}

host::Task<int> open_once_all_started(std::shared_ptr<LoopGates> gates) {
  co_await gates->all_started.wait();
  gates->open.set();
  co_return -1;
}

// Far more awaiting requests than the worker pool has threads are all in flight at once: an
// awaiting task holds no thread.
TEST(Mem0RuntimeRunner, AwaitingTasksHoldNoThreadWhileTheirRequestsRun) {
  constexpr int AWAITING = 100;
  PersistentBackgroundLoopRunner runner;
  auto gates = std::make_shared<LoopGates>();
  gates->expected = AWAITING;
  std::vector<host::Task<int>> awaiting;
  for (int n = 0; n < AWAITING; ++n) awaiting.push_back(runner.await_run(held_on_loop(gates, n)));
  awaiting.push_back(runner.await_run(open_once_all_started(gates)));
  const std::vector<int> values =
      test_support::run_task(host::wait_for(host::gather(std::move(awaiting)), std::chrono::seconds(30)));
  ASSERT_EQ(values.size(), static_cast<std::size_t>(AWAITING + 1));
  for (int n = 0; n < AWAITING; ++n) EXPECT_EQ(values[n], n);
  EXPECT_EQ(runner.pending_request_count(), 0u);
}

// A cancelled awaiting task cancels its request, and hears CancelledError once it has ended.
TEST(Mem0RuntimeRunner, ACancelledAwaiterCancelsItsRequestAndTheWorkerServesOn) {
  PersistentBackgroundLoopRunner runner;
  const int worker = runner.run(worker_id());
  std::promise<void> never;
  auto started = std::make_shared<std::promise<void>>();
  auto cancelled = std::make_shared<std::promise<bool>>();
  const std::string raised = test_support::run_task([&]() -> host::Task<std::string> {
    host::TaskHandle<int> awaiting =
        host::create_task(runner.await_run(held(never.get_future().share(), started, 1, cancelled)));
    auto wait_started = [started] { started->get_future().wait(); };
    co_await host::to_thread(std::move(wait_started));
    awaiting.cancel();
    try {
      co_await awaiting.wait();
    } catch (const host::CancelledError&) {
      co_return "CancelledError";
    }
    co_return "<nothing>";
  }());
  EXPECT_EQ(raised, "CancelledError");
  EXPECT_TRUE(cancelled->get_future().get());
  EXPECT_EQ(runner.pending_request_count(), 0u);
  EXPECT_EQ(runner.run(worker_id()), worker);
  never.set_value();
}

TEST(Mem0RuntimeRunner, CancelledTaskEndsTheWorkerAndTheNextCallGetsANewOne) {
  PersistentBackgroundLoopRunner runner;
  const int first = runner.run(worker_id());
  EXPECT_EQ(runtime_error_of([&] { runner.run(cancelled()); }), STOPPED);
  EXPECT_NE(runner.run(worker_id()), first);
}

TEST(Mem0RuntimeRunner, WorkerKilledByAnEscapingErrorRunsItsLoopsCloseHooksOnce) {
  PersistentBackgroundLoopRunner runner;
  auto closes = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(runtime_error_of([&] { runner.run(hooked_then_cancelled(closes)); }), STOPPED);
  EXPECT_EQ(closes->load(), 1);
  // The next worker has a loop of its own, without that hook.
  EXPECT_EQ(runner.run(value_of(3)), 3);
  runner.shutdown();
  EXPECT_EQ(closes->load(), 1);
}

// A request in flight on a worker that an escaping error kills fails, and does not wait on the
// newer worker.
TEST(Mem0RuntimeRunner, RequestInFlightOnADeadWorkerFailsWhileANewerWorkerRuns) {
  PersistentBackgroundLoopRunner runner;
  std::promise<void> kill_gate;
  auto kill_started = std::make_shared<std::promise<void>>();
  std::string killed_error;
  std::thread killed([&] {
    killed_error = runtime_error_of([&] { runner.run(held_then_cancelled(kill_gate.get_future().share(), kill_started)); });
  });
  kill_started->get_future().wait();

  std::promise<void> never;
  auto in_flight_started = std::make_shared<std::promise<void>>();
  std::string in_flight_error;
  std::thread in_flight([&] {
    in_flight_error = runtime_error_of([&] { runner.run(held(never.get_future().share(), in_flight_started, 7)); });
  });
  in_flight_started->get_future().wait();

  kill_gate.set_value();
  killed.join();
  EXPECT_EQ(killed_error, STOPPED);

  std::promise<void> newer_gate;
  auto newer_started = std::make_shared<std::promise<void>>();
  std::thread newer([&] { EXPECT_EQ(runner.run(held(newer_gate.get_future().share(), newer_started, 9)), 9); });
  newer_started->get_future().wait();

  in_flight.join();
  EXPECT_EQ(in_flight_error, STOPPED);
  newer_gate.set_value();
  newer.join();
  never.set_value();
}

TEST(Mem0RuntimeRunner, ShutdownIsIdempotentAndTheNextCallStartsANewWorker) {
  PersistentBackgroundLoopRunner runner;
  runner.shutdown();
  const int first = runner.run(worker_id());
  runner.shutdown();
  runner.shutdown();
  EXPECT_EQ(runner.pending_request_count(), 0u);
  EXPECT_NE(runner.run(worker_id()), first);
}

TEST(Mem0RuntimeRunner, ShutdownLetsRequestsInFlightFinish) {
  PersistentBackgroundLoopRunner runner;
  std::promise<void> gate;
  auto started = std::make_shared<std::promise<void>>();
  std::thread first([&] { EXPECT_EQ(runner.run(held(gate.get_future().share(), started, 1)), 1); });
  started->get_future().wait();
  runner.shutdown();  // waits its bound, then returns with the request still held
  EXPECT_EQ(runner.pending_request_count(), 0u);  // the worker is detached
  gate.set_value();
  first.join();
}

TEST(Mem0RuntimeRunner, CallFromTheWorkerThreadIsRefusedInsteadOfDeadlocking) {
  PersistentBackgroundLoopRunner runner;
  auto nested = [&]() -> host::Task<std::string> {
    co_return runtime_error_of([&] { runner.run(value_of(1)); });
  };
  EXPECT_EQ(runner.run(nested()), "Persistent Mem0 runtime worker cannot wait on its own loop");
}

TEST(Mem0RuntimeEntryPoints, AllNamesRunOnTheOneProcessWideWorker) {
  using namespace vesk_memory::clients;
  const int worker = run_awaitable_on_background_loop(worker_id());
  EXPECT_EQ(run_awaitable_sync(worker_id()), worker);
  EXPECT_EQ(run_awaitable_in_new_thread(worker_id()), worker);
  EXPECT_EQ(run_awaitable_sync(value_of(std::string("x"))), "x");
  EXPECT_EQ(test_support::run_task(await_on_background_loop(worker_id())), worker);
}

}  // namespace
