/*
 * Runs a thread that waits for a request to be held, counts event-loop ticks during the hold, then
 * releases the request. That thread and the loop's coroutines meet in State: _tick() raises the
 * counter and signals, watch() waits on it, and done tells _until_released() that the results are
 * stored. The two getters join the thread first, so their answers are final.
 */
#include "support/loop_turn_watch.hpp"

namespace test_support {

HeldRequest held(std::shared_ptr<RequestHold> hold) {
  return {.is_held = [hold] { return hold->is_held(); }, .release = [hold] { hold->release(); }};
}

struct LoopTurnWatch::State {
  HeldRequest request;
  std::chrono::milliseconds patience;

  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t ticks = 0;   // guarded by mutex
  bool stop_ticking = false; // guarded by mutex
  bool done = false;         // guarded by mutex
  bool held = false;         // guarded by mutex
  std::uint64_t ticks_while_held = 0;  // guarded by mutex

  // The watch's thread: held, then TICKS more ticks (or patience passed), then release.
  void watch() {
    // patience bounds two waits in turn, this one and the wait for ticks: with 10 s, a request
    // held late on a loop that never ticks can take close to 20 s.
    const auto held_by = std::chrono::steady_clock::now() + patience;
    bool was_held = request.is_held();
    // The stand-ins say nothing when a request arrives, so this polls, with a deadline.
    while (!was_held && std::chrono::steady_clock::now() < held_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      was_held = request.is_held();
    }
    std::uint64_t ticked = 0;
    if (was_held) {
      std::unique_lock lock(mutex);
      // Ticks from before the hold do not count: with first at 7, the wait ends at 27.
      const std::uint64_t first = ticks;
      changed.wait_for(lock, patience, [&] { return ticks >= first + TICKS; });
      ticked = ticks - first;
    }
    // Runs even when no hold was seen, and outside the mutex, so _tick() is not blocked meanwhile.
    request.release();
    {
      std::lock_guard lock(mutex);
      held = was_held;
      ticks_while_held = ticked;
      done = true;
    }
    changed.notify_all();
  }

  bool is_done() {
    std::lock_guard lock(mutex);
    return done;
  }
};

LoopTurnWatch::LoopTurnWatch(HeldRequest request, std::chrono::milliseconds patience)
    : _state(std::make_shared<State>()) {
  _state->request = std::move(request);
  _state->patience = patience;
  _watcher = std::thread([state = _state] { state->watch(); });
}

LoopTurnWatch::~LoopTurnWatch() {
  if (_watcher.joinable()) _watcher.join();
}

host::Task<void> LoopTurnWatch::_tick() {
  for (;;) {
    co_await host::sleep(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(_state->mutex);
      if (_state->stop_ticking) co_return;
      ++_state->ticks;
    }
    _state->changed.notify_all();
  }
}

// Polls with a loop timer; joining the thread here would block the loop and stop the very ticks
// being counted.
host::Task<void> LoopTurnWatch::_until_released() {
  while (!_state->is_done()) co_await host::sleep(std::chrono::milliseconds(1));
}

void LoopTurnWatch::_stop_ticking() {
  std::lock_guard lock(_state->mutex);
  _state->stop_ticking = true;
}

bool LoopTurnWatch::held() {
  if (_watcher.joinable()) _watcher.join();
  std::lock_guard lock(_state->mutex);
  return _state->held;
}

std::uint64_t LoopTurnWatch::ticks_while_held() {
  if (_watcher.joinable()) _watcher.join();
  std::lock_guard lock(_state->mutex);
  return _state->ticks_while_held;
}

}  // namespace test_support
