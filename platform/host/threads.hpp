// Threads of our own, named so they can be told apart in ps, top and debuggers.
//
//   std::jthread worker = host::start_named_thread("vesk-scheduler", [](std::stop_token stop) {
//     while (!stop.stop_requested()) ...;
//   });
//
// NOTE: Linux keeps at most 15 bytes of a thread name; longer names are cut (never inside a
// UTF-8 character).
// Every thread of the library starts here: a start the system refuses (out of threads, memory
// or address space) raises ThreadStartError naming the thread and the system's reason, never
// std::system_error.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "host/errors.hpp"

namespace host {

// A thread the system would not start. Its message: "could not start thread '<name>': <the
// system's reason>" (the errno text, e.g. "Resource temporarily unavailable").
class ThreadStartError : public virtual RuntimeError {
 public:
  ThreadStartError(std::string thread_name, int error_number);
  std::string class_name() const override { return "ThreadStartError"; }
  const std::string& thread_name() const noexcept { return _thread_name; }
  // The errno value, and its text.
  int error_number() const noexcept { return _error_number; }
  std::string reason() const;

 private:
  std::string _thread_name;
  int _error_number;
};

// Makes the thread starts of this process fail as the system would with `error_number`
// (EAGAIN: out of threads) while it lives, so a test can follow a refused start to the caller.
// At most one at a time.
class ScopedThreadStartFailure {
 public:
  explicit ScopedThreadStartFailure(int error_number);
  ~ScopedThreadStartFailure();
  ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
  ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;
};

// Names the calling thread. Allocates nothing.
void set_current_thread_name(const std::string& name) noexcept;
// The calling thread's name as the system keeps it.
std::string current_thread_name();

namespace detail {
// Raises ThreadStartError for `name` while a ScopedThreadStartFailure lives.
void check_thread_start(const std::string& name);
// Runs `body` on a thread called `name`; an error escaping it is reported on stderr with the
// thread's name and ends the thread, not the process.
void run_thread_body(const std::string& name, const std::function<void()>& body);
}  // namespace detail

// Starts a std::jthread named `name` running `fn`, which may take the thread's stop_token.
// The jthread requests stop and joins when destroyed. Raises ThreadStartError when the system
// refuses the thread; `fn` is then never run.
template <class F>
std::jthread start_named_thread(std::string name, F fn) {
  detail::check_thread_start(name);
  std::string refused = name;  // the thread takes `name`; kept for the error
  try {
    return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) mutable {
      set_current_thread_name(name);
      detail::run_thread_body(name, [&] {
        if constexpr (std::is_invocable_v<F&, std::stop_token>) fn(std::move(stop));
        else fn();
      });
    });
  } catch (const std::system_error& error) {
    throw ThreadStartError(std::move(refused), error.code().value());
  }
}

}  // namespace host
