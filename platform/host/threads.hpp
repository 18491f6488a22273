// Threads of our own, named so they can be told apart in ps, top and debuggers.
//
//   std::jthread worker = host::start_named_thread("vesk-scheduler", [](std::stop_token stop) {
//     while (!stop.stop_requested()) ...;
//   });
//
// NOTE: Linux keeps at most 15 bytes of a thread name; longer names are cut (never inside a
// UTF-8 character).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace host {

// Names the calling thread. Allocates nothing.
void set_current_thread_name(const std::string& name) noexcept;
// The calling thread's name as the system keeps it.
std::string current_thread_name();

namespace detail {
// Runs `body` on a thread called `name`; an error escaping it is reported on stderr with the
// thread's name and ends the thread, not the process.
void run_thread_body(const std::string& name, const std::function<void()>& body);
}  // namespace detail

// Starts a std::jthread named `name` running `fn`, which may take the thread's stop_token.
// The jthread requests stop and joins when destroyed.
template <class F>
std::jthread start_named_thread(std::string name, F fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) mutable {
    set_current_thread_name(name);
    detail::run_thread_body(name, [&] {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) fn(std::move(stop));
      else fn();
    });
  });
}

}  // namespace host
