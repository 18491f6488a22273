// Loop-close clean-up hooks: a component that owns loop-bound resources registers a callback
// on the loop it runs on; the callbacks run on that loop, in registration order, just before
// the loop's own close.
//
//   register_loop_cleanup_callback(*host::current_loop(), [client] { return client->aclose(); },
//                                  logger);
//   ...
//   loop.close();   // runs the callbacks (the loop has stopped), then closes the loop
//
// A family is one pair of loop attribute names with its warning text and its callback runner.
// The first registration of a family on a loop replaces the loop's close with the family's
// wrapper; the wrapper removes itself first, runs the family's callbacks (unless the loop is
// still running: then it logs the family's warning and keeps them) and calls the close it
// replaced. A family installed later wraps an earlier family's wrapper, so its callbacks run
// first.
//
// NOTE: everything happens on the loop's own thread; nothing is locked.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "vesk_core/logging.hpp"

namespace vesk_memory::knowledge {

// A clean-up callback without arguments: an ordinary callable (its result, if any, is
// ignored) or one that returns a host::Task<void>, which is then awaited on the loop.
class CleanupCallback {
 public:
  template <class F>
    requires std::invocable<F&> && (!std::same_as<std::remove_cvref_t<F>, CleanupCallback>)
  CleanupCallback(F fn) {  // NOLINT: implicit on purpose, callers pass lambdas
    using Result = std::invoke_result_t<F&>;
    static_assert(!is_task<Result>::value || std::same_as<Result, host::Task<void>>,
                  "a clean-up callback returns nothing or a host::Task<void>");
    if constexpr (std::same_as<Result, host::Task<void>>)
      _fn.emplace<Async>(std::move(fn));
    else
      _fn.emplace<Sync>(std::move(fn));
  }

  // Calls the callback when awaited and, when it returned a task, awaits that task too.
  // REQUIRES: the callback object outlives the returned task.
  host::Task<void> call() const;

 private:
  template <class T>
  struct is_task : std::false_type {};
  template <class T>
  struct is_task<host::Task<T>> : std::true_type {};

  using Sync = std::function<void()>;
  using Async = std::function<host::Task<void>()>;
  std::variant<Sync, Async> _fn;
};

// A family's callback list as kept on the loop: created by the first registration and never
// replaced (emptied in place when the callbacks run).
using CleanupCallbackList = std::vector<CleanupCallback>;

// Runs one callback to completion on the loop; its result is ignored.
using CleanupRunner = std::function<void(host::EventLoop& loop, const CleanupCallback& callback,
                                         const std::shared_ptr<vesk_core::Logger>& logger)>;

// One family's values. All five are required.
struct LoopCleanupOptions {
  std::shared_ptr<vesk_core::Logger> logger;
  std::string callbacks_attr;        // loop attribute holding std::shared_ptr<CleanupCallbackList>
  std::string patched_attr;          // loop attribute holding a bool: the wrapper is installed
  std::string skip_warning_message;  // logged, whole, when close() finds the loop running
  CleanupRunner run_cleanup_callback_on_loop;
};

// Registers `cleanup_callback` in the family `options` describes, installing the family's
// wrapper as the loop's close unless it is already installed. The same callable registered
// twice runs twice. Raises whatever setting the loop's attributes or close raises.
// REQUIRES: called on the loop's thread; options.logger and the runner are set.
void register_loop_cleanup_callback_with_options(host::EventLoop& loop,
                                                 CleanupCallback cleanup_callback,
                                                 LoopCleanupOptions options);

// Registers `cleanup_callback` in the knowledge family, shared by the knowledge components.
void register_loop_cleanup_callback(host::EventLoop& loop, CleanupCallback cleanup_callback,
                                    std::shared_ptr<vesk_core::Logger> logger);

// The knowledge family's runner: drives the stopped loop until _run_cleanup_callback ends.
// Raises what escapes it (cancellation) and what run_until_complete itself raises.
void _run_knowledge_cleanup_callback_on_loop(host::EventLoop& loop,
                                             const CleanupCallback& callback,
                                             const std::shared_ptr<vesk_core::Logger>& logger);

// Runs one callback, awaiting its task if it returns one. An error of the ordinary family is
// logged as "knowledge_runtime_cleanup_failed action=loop_shutdown error_type=<class name>" at
// warning level and swallowed; a cancellation passes through.
host::Task<void> _run_cleanup_callback(CleanupCallback callback,
                                       std::shared_ptr<vesk_core::Logger> logger);

namespace detail {
// The knowledge family's loop attribute names and warning text.
inline constexpr std::string_view LOOP_CLOSE_CALLBACKS_ATTR =
    "_vesk_memory_knowledge_cleanup_callbacks";
inline constexpr std::string_view LOOP_CLOSE_PATCHED_ATTR = "_vesk_memory_knowledge_close_patched";
inline constexpr std::string_view KNOWLEDGE_SKIP_WARNING_MESSAGE =
    "Skipping knowledge runtime cleanup during loop.close because the loop is still running";
}  // namespace detail

}  // namespace vesk_memory::knowledge
