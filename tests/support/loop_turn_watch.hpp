// LoopTurnWatch: proof that a host's event loop keeps turning while a stand-in holds a request.
//
//   test_support::LoopTurnWatch watch(test_support::held(es.hold("indices.exists")));
//   auto rows = loop.run_until_complete(watch.around(manager.add(std::move(args))));
//   EXPECT_TRUE(watch.held());
//   EXPECT_GE(watch.ticks_while_held(), test_support::LoopTurnWatch::TICKS);
//
// around() runs a ticker task beside the work on the work's loop; it counts a tick at every
// turn it gets (one short timer wait each). A thread of the watch waits until the stand-in
// holds the request, then until the ticker has advanced TICKS more times, and only then
// releases the request. A loop that blocks on the held request cannot tick: the watch then
// gives up after `patience` (which bounds a failing test only, it is no measurement), releases
// the request and reports the few ticks it saw. Nothing is measured in wall time.
//
// around() also keeps ticking after the work ended until the watch has released its request,
// so a request the work leaves to background tasks (a retrieval-time write) is watched too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "host/async.hpp"
#include "host/task.hpp"
#include "support/http_server.hpp"

namespace test_support {

// How the watch sees one held request of a stand-in.
struct HeldRequest {
  std::function<bool()> is_held;
  std::function<void()> release;
};

// The request a RequestHold latches.
HeldRequest held(std::shared_ptr<RequestHold> hold);

class LoopTurnWatch {
 public:
  // The ticks a turning loop must show while the request is held.
  static constexpr std::uint64_t TICKS = 20;

  // Starts watching for `request` at once.
  explicit LoopTurnWatch(HeldRequest request, std::chrono::milliseconds patience = std::chrono::seconds(10));
  // Releases the request if the watch has not, and waits for the watch's thread.
  ~LoopTurnWatch();
  LoopTurnWatch(const LoopTurnWatch&) = delete;
  LoopTurnWatch& operator=(const LoopTurnWatch&) = delete;

  // Runs `work` with the ticker beside it; returns its value or rethrows its error once the
  // watch has released its request. REQUIRES: awaited on an event loop, once.
  template <class T>
  host::Task<T> around(host::Task<T> work);

  // Whether the stand-in held the request. Waits for the watch to end.
  bool held();
  // The ticks counted between the request being held and its release. Waits for the watch.
  std::uint64_t ticks_while_held();

 private:
  struct State;

  host::Task<void> _tick();
  host::Task<void> _until_released();
  void _stop_ticking();

  std::shared_ptr<State> _state;
  std::thread _watcher;
};

// ---- Implementation ------------------------------------------------------------------------

template <class T>
host::Task<T> LoopTurnWatch::around(host::Task<T> work) {
  host::TaskHandle<void> ticker = host::create_task(_tick());
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(work));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await _until_released();
  _stop_ticking();
  co_await ticker.wait();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace test_support
