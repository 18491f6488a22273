// Future<T>: the outcome of a task submitted to an event loop from another thread
// (EventLoop::submit), read by that other thread. Promise<T> is the loop's side.
//
//   host::Future<int> n = loop.submit(compute());   // from any thread
//   int value = n.get();                            // waits; rethrows the task's error
//
// Like std::future, but an error changes hands: get() takes the only reference to it out of the
// shared state, so the exception object is released by the thread that caught it. With
// std::promise the loop's thread could drop the last reference after the reader had caught and
// read the error; the ordering is real, but it lives in the reference count of std::exception_ptr
// inside the C++ runtime, which ThreadSanitizer does not see, so every such hand-over was
// reported as a race on the exception object.
//
// NOTE: get() once, from one thread: the outcome changes hands, so a second get() (or a wait()
// after it, or either on a default-made future) raises host::RuntimeError naming the misuse;
// keep the value the first get() gave. A Promise destroyed without an outcome breaks its future
// (get() raises std::future_error with broken_promise), as std::promise does.
#pragma once

#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/errors.hpp"

namespace host {

namespace detail {

template <class T>
class FutureState {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // Each returns false when an outcome was already set (it is kept).
  bool set_value(Stored value) {
    std::lock_guard lock(_mutex);
    if (_ready) return false;
    _value.emplace(std::move(value));
    _publish();
    return true;
  }
  bool set_error(std::exception_ptr error) {
    std::lock_guard lock(_mutex);
    if (_ready) return false;
    _error = std::move(error);
    _publish();
    return true;
  }

  void wait() const {
    std::unique_lock lock(_mutex);
    _ready_changed.wait(lock, [this] { return _ready; });
  }
  // False when `stop` was asked before the outcome came.
  bool wait(std::stop_token stop) const {
    std::unique_lock lock(_mutex);
    return _ready_changed.wait(lock, stop, [this] { return _ready; });
  }

  Stored take() {
    std::exception_ptr error;
    std::optional<Stored> value;
    {
      std::unique_lock lock(_mutex);
      _ready_changed.wait(lock, [this] { return _ready; });
      error = std::exchange(_error, nullptr);
      value = std::move(_value);
    }
    if (error) std::rethrow_exception(std::move(error));
    return std::move(*value);
  }

 private:
  void _publish() {
    _ready = true;
    _ready_changed.notify_all();
  }

  mutable std::mutex _mutex;
  mutable std::condition_variable_any _ready_changed;
  bool _ready = false;
  std::optional<Stored> _value;
  std::exception_ptr _error;
};

}  // namespace detail

template <class T>
class Future {
 public:
  Future() = default;

  // False for a default-made future and after get().
  bool valid() const noexcept { return _state != nullptr; }
  void wait() const { _require_outcome("wait")->wait(); }
  // Waits for the outcome or for `stop`, whichever comes first: true when the outcome is there.
  bool wait(std::stop_token stop) const { return _require_outcome("wait")->wait(std::move(stop)); }
  // The task's value, or its error rethrown. Invalidates the future: a second get() raises
  // RuntimeError.
  T get() {
    _require_outcome("get");
    auto state = std::move(_state);
    if constexpr (std::is_void_v<T>) {
      state->take();
    } else {
      return state->take();
    }
  }

 private:
  template <class>
  friend class Promise;
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : _state(std::move(state)) {}

  const std::shared_ptr<detail::FutureState<T>>& _require_outcome(const char* operation) const {
    if (!_state) {
      throw RuntimeError(std::string("host::Future::") + operation +
                         "() on a future holding no outcome: get() gives the outcome once and a "
                         "second get() has nothing to give (or the future was default-made); keep "
                         "the value of the first get(), and check valid() before calling");
    }
    return _state;
  }

  std::shared_ptr<detail::FutureState<T>> _state;
};

template <class T>
class Promise {
 public:
  Promise() : _state(std::make_shared<detail::FutureState<T>>()) {}
  ~Promise() {
    if (_state) _state->set_error(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // Call once, before the first set.
  Future<T> get_future() { return Future<T>(_state); }

  template <class... V>
  void set_value(V&&... value) {
    if constexpr (std::is_void_v<T>) {
      _state->set_value(std::monostate{});
    } else {
      _state->set_value(T(std::forward<V>(value)...));
    }
  }
  // Pass the only reference (std::move): the reader is then the one that releases the error.
  void set_exception(std::exception_ptr error) { _state->set_error(std::move(error)); }

 private:
  std::shared_ptr<detail::FutureState<T>> _state;
};

}  // namespace host
