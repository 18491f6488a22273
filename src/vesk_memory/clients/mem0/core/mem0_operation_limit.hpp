// The limit on one public operation of the memory-client template as a whole: its requests,
// the library's retries, every page and round included. Each request keeps its own limit too;
// past the operation's, whatever is in flight is cancelled (a request on the loop, a blocking
// store call on a worker through host::current_job_stop_token), so every request waits at most
// min(its own limit, the time the operation has left).
//
//   co_return co_await mem0_within_limit("memory.add", std::chrono::seconds(120), body());
//
// Past the limit the operation raises Mem0TimeoutError saying which operation and its limit,
// when it had no write applied or in flight. One cut short while its writes were applied or
// in flight (its cancellation ends as mem0::WriteInterruptedError, naming them) raises
// MemoryWriteUnconfirmedError with cause "operation_timeout" and those ids instead: an empty
// answer would tell the caller nothing was written. An operation that can answer what it did
// (a service's scope delete: the rows it deleted, in every round) catches the cancellation
// itself and answers, with a warning naming the deletes it had in flight; its value then ends
// the wait as usual. With nothing to answer it is stopped as any write.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"

namespace vesk_memory::clients {

// Seconds an operation may take when the client is given no limit of its own: this many times
// the limit of one request, room for a scope delete's rounds or an add's write and read-backs.
inline constexpr int OPERATION_TIMEOUT_REQUESTS = 4;

// The operation limit of a client whose requests each get `timeout_sec` and that was given
// `operation_timeout_sec` (absent: OPERATION_TIMEOUT_REQUESTS requests; a limit below one second
// counts as one second).
std::chrono::seconds mem0_operation_limit(int timeout_sec, std::optional<int> operation_timeout_sec);

// The error of the operation labelled `label` past `limit`, whose cancellation ended as
// `stopped`: MemoryWriteUnconfirmedError when that names writes (mem0::WriteInterruptedError) or
// when the operation is a write that cannot name them (`untracked_write`: its request in flight
// may have been applied), else Mem0TimeoutError.
std::exception_ptr mem0_operation_timeout_error(std::string_view label, std::chrono::seconds limit,
                                                const std::exception_ptr& stopped = nullptr,
                                                bool untracked_write = false);

// The limit that stopped the operation labelled `label`, when `error` is the Mem0TimeoutError
// mem0_operation_timeout_error made for it; else nothing (another operation's, or any other error).
std::optional<std::chrono::seconds> mem0_operation_limit_passed(const std::exception_ptr& error,
                                                                std::string_view label);

// `body` within `limit`. REQUIRES: `label` outlives the task (a constant's text).
template <class T>
host::Task<T> mem0_within_limit(std::string_view label, std::chrono::seconds limit, host::Task<T> body,
                                bool untracked_write = false) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::exception_ptr timed_out;
  try {
    co_return co_await host::wait_for(std::move(body), limit);
  } catch (const host::TimeoutError& e) {
    // A limit inside the operation (a nested wait) that passed before ours is its own failure.
    if (std::chrono::steady_clock::now() < deadline) throw;
    timed_out = mem0_operation_timeout_error(label, limit, e.cause(), untracked_write);
  }
  std::rethrow_exception(timed_out);
}

}  // namespace vesk_memory::clients
