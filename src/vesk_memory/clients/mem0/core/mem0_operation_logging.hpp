// The log lines and the failure policy every public operation of the memory-service client
// template shares, written once.
//
//   class Client : protected Mem0OperationLogging { ...
//     host::Task<std::vector<Chunk>> search(SearchArgs args) {
//       return _run_guarded(MEM0_OPERATION_SEARCH,
//                           [this, args]() -> host::Task<std::vector<Chunk>> {
//         if (_logs_method_start())
//           _log_method_start("search", {{"query", args.query}, {"top_k", args.top_k}});
//         ...
//         _log_method_success("search");
//         co_return rows;
//       });
//     }
//
// The policy of one operation (_run_guarded, _run_admitted), tried in this order on a failure
// of its body (an admission step of _run_admitted runs before the body, outside the policy):
//   0. a thread the library could not start (host::ThreadStartError) is raised as
//      MemoryOperationError naming the thread and the system's reason
//      (raise_if_thread_start_failure), on every operation and road; a write whose outcome is
//      not known (mem0::WriteOutcomeUnknownError, or the MemoryWriteUnconfirmedError of an
//      operation past its limit mid-write) is raised as MemoryWriteUnconfirmedError
//      (mem0_unconfirmed_write_of) after the warning "memory_write_unconfirmed
//      operation=<label> cause=<answer_lost|operation_timeout> applied_count=<n>
//      unconfirmed_count=<n>"; an operation stopped by its limit with nothing in doubt
//      (the Mem0TimeoutError of mem0_within_limit) gets its cause line, "... cause=operation_timeout
//      limit_sec=<n>", and goes on to the steps below (3 for an in-process listing, delete or
//      update, else 4);
//   1. add and update: MemoryInputError (metadata naming an owner key, an unusable message)
//      is raised again unchanged (it is a ValueError and would otherwise be absorbed by 3);
//      every operation: MemoryConfigurationError (an engine start refused because its store
//      records another embedder) is raised again unchanged, for the same reason;
//      every operation: a store file removed or replaced under the process
//      (mem0::StoreFileGoneError), or an Elasticsearch memory index (MemoryIndexChangedError),
//      gets its cause line and is raised as MemoryOperationError naming the file or index and
//      what happened (resolve_mem0_error);
//   2. a memory service's failure (is_mem0_provider_failure: any http::HTTPError met by a
//      service client): normalised into a BaseMem0Error (resolve_mem0_error), logged once at
//      error level "memory_provider_operation_failed operation=<label> error_code=<code>
//      error_type=<class of the raw failure>", and raised after the handler has ended, so the
//      public error holds no link to the raw one;
//   3. an error of the ordinary set (is_mem0_base_client_exception), and for a client whose
//      store runs in process (_store_failures_are_ordinary) any other ordinary error that is
//      not one of the library's public errors (its store's or models' failures: a refused or
//      lost Elasticsearch request, an unreachable model service, an OSError), and in its
//      listing, delete and update the provider error of a failed engine start: the warning
//      "[<method>] Failed with error_type=<class>" and the operation's fallback (an empty
//      list, or none for update);
//   4. anything else, the public errors and host::CancelledError included, propagates
//      unchanged without a line.
// Those lines carry no error's message text. Besides them, every raw failure met in 2 and 3
// (and a failed start-up, normalised with 2) gets one warning of its cause, at the default
// level, so a host learns what to mend, composed by the library alone: "memory_operation_failure_cause
// operation=<label> error_type=<class> [status=<n>] [endpoint=<host:port>] [cause=<text>]", the
// cause being the failure's library_cause (the field, the rule or limit broken: the store path,
// the dimension, the filter operator), never a server's, a driver's or the caller's words; the
// endpoint is who failed (_failure_endpoint_of). Those
// words, the failure's message, go to the debug line "memory_operation_failure_detail
// operation=<label> message=<text>", one line, cut, credentials masked (mem0_masked_message).
// One cause line per failure: the operation's, never one per row.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/errors_fwd.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/text.hpp"
#include "host/value.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/mem0/core/mem0_operation_limit.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

// The ordinary errors a public operation absorbs (_MEM0_BASE_CLIENT_EXCEPTIONS): attribute,
// import, key, lookup (index included), run-time (not-implemented included), type,
// validation and value errors. No BaseMem0Error is one of them; MemoryInputError is (a
// ValueError). An empty pointer and a foreign exception are not.
bool is_mem0_base_client_exception(const host::BaseException& error) noexcept;
bool is_mem0_base_client_exception(const std::exception_ptr& error) noexcept;
// Whether a public operation answers `error` with its fallback: an error of the ordinary set,
// and, where the store runs in process (`store_in_process`), any ordinary error that is not one
// of the library's public errors.
bool is_mem0_operation_fallback_failure(const host::BaseException& error, bool store_in_process) noexcept;

// A result row as the core library prints one in an operation's success line:
// id='m1' content='...' metadata={...} score=None.
std::string mem0_chunk_log_text(const vesk_core::Chunk& chunk);

// One public operation: the method name of its log lines and the label of its normalised
// errors. Its fallback is always a value-initialised result (an empty list, or none).
struct Mem0Operation {
  std::string_view method_name;
  std::string_view label;
  bool reraise_input_errors = false;  // add and update
  // list_memories, delete and update: where the store runs in process, a failed start of the
  // engine is answered with the fallback too (add and search raise it).
  bool engine_start_failure_falls_back = false;
  // add, update and the deletes: cut short by the operation limit, it may have changed memories.
  bool writes = false;
  // The deletes and update: cut short by the operation limit, the template names the writes it
  // had in flight whatever the provider (its cancellation ends as mem0::WriteInterruptedError),
  // so a cancellation naming none changed nothing.
  bool names_its_writes = false;
};

inline constexpr Mem0Operation MEM0_OPERATION_ADD{"add", "memory.add", true, false, true};
inline constexpr Mem0Operation MEM0_OPERATION_SEARCH{"search", "memory.search"};
inline constexpr Mem0Operation MEM0_OPERATION_LIST_MEMORIES{"list_memories", "memory.list", false, true};
inline constexpr Mem0Operation MEM0_OPERATION_DELETE{"delete", "memory.delete", false, true, true, true};
inline constexpr Mem0Operation MEM0_OPERATION_DELETE_BY_USER_QUERY{
    "delete_by_user_query", "memory.delete_by_user_query", false, false, true, true};
inline constexpr Mem0Operation MEM0_OPERATION_UPDATE{"update", "memory.update", true, true, true, true};
// The in-process engine's putting back of a memory it deleted (RestoresDeletedMemories).
inline constexpr Mem0Operation MEM0_OPERATION_RESTORE{"restore", "memory.restore", false, true, true, true};
// The changes of one memory, read from the history the in-process engine keeps.
inline constexpr Mem0Operation MEM0_OPERATION_HISTORY{"history", "memory.history", false, true};

namespace detail {

// Python's str() of a start-line value, or nothing for None (the field is then left out).
// Texts raw, integers in decimal, floats in their shortest form, booleans True/False; a set of
// scopes as {'USER', 'ASSISTANT'} (USER first), a list of texts as ['a', 'b'].
inline std::optional<std::string> mem0_log_text(std::nullopt_t) { return std::nullopt; }
inline std::optional<std::string> mem0_log_text(std::nullptr_t) { return std::nullopt; }
inline std::optional<std::string> mem0_log_text(std::string_view text) { return std::string(text); }
inline std::optional<std::string> mem0_log_text(const std::string& text) { return text; }
inline std::optional<std::string> mem0_log_text(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}
inline std::optional<std::string> mem0_log_text(bool value) { return host::py_str(value); }
template <class I>
  requires std::integral<I> && (!std::same_as<I, bool>) && (!std::same_as<I, char>)
std::optional<std::string> mem0_log_text(I value) {
  return host::py_str(value);
}
inline std::optional<std::string> mem0_log_text(double value) { return host::py_str(value); }
std::optional<std::string> mem0_log_text(MemoryScope scope);
std::optional<std::string> mem0_log_text(const std::set<MemoryScope>& scopes);
std::optional<std::string> mem0_log_text(const std::vector<std::string>& texts);
// JSON null is None; anything else as Python prints it.
std::optional<std::string> mem0_log_text(const host::Json& value);
std::optional<std::string> mem0_log_text(const host::Value& value);
template <class T>
std::optional<std::string> mem0_log_text(const std::optional<T>& value) {
  return value ? mem0_log_text(*value) : std::nullopt;
}

}  // namespace detail

// One named value of a start line, kept as its text (nothing for None).
//   Mem0LogField{"top_k", args.top_k}
struct Mem0LogField {
  template <class T>
  Mem0LogField(std::string field_name, const T& value)
      : name(std::move(field_name)), text(detail::mem0_log_text(value)) {}

  std::string name;
  std::optional<std::string> text;

  bool operator==(const Mem0LogField&) const = default;
};

// The six log and failure operations of the client template, on the client's logger; a base
// of the template, whose subclasses reach them too.
// NOTE: stateless apart from the logger; one instance serves concurrent operations.
class Mem0OperationLogging {
 protected:
  explicit Mem0OperationLogging(std::shared_ptr<vesk_core::Logger> logger)
      : _logger(std::move(logger)) {}

  // The normalised provider error for `error` (resolve_mem0_error), after writing its error
  // line. Does not raise it.
  std::exception_ptr _normalize_provider_error(std::string_view operation,
                                               const std::exception_ptr& error) const;
  // Raises `normalized_error`. An empty pointer is a control-flow fault of the caller: raises
  // an internal AssertionError "Normalized provider error must be set after exception
  // handling.", which belongs to no handled family.
  [[noreturn]] static void _raise_normalized_error(const std::exception_ptr& normalized_error);
  // Debug "[<method_name>] Starting with: name=text, ..." in the given order, None fields left
  // out, nothing shortened; with no fields the line ends with ": ".
  void _log_method_start(std::string_view method_name,
                         const std::vector<Mem0LogField>& kwargs) const;
  // Whether _log_method_start writes its line. Its fields are texts made before the call, so
  // callers build them only when this holds: nobody listening is the common case.
  bool _logs_method_start() const;
  // Info "[<method_name>] Completed successfully".
  void _log_method_success(std::string_view method_name) const;
  // Warning "[<method_name>] Failed with error_type=<class of error>", and for a raw failure
  // (not one of the library's public errors, whose cause was told when it was made) its
  // cause line.
  void _log_method_error(std::string_view method_name, const std::exception_ptr& error) const;
  // The warning of the cause of raw failure `error` met by operation `label`, and the debug line
  // of its message (see the file comment).
  void _log_failure_cause(std::string_view label, const std::exception_ptr& error) const;
  // `text` with every credential the client holds (_failure_secrets) masked.
  std::string _without_secrets(std::string text) const;
  // "host:port" of the service or store behind the client, for the cause line; empty when
  // not known.
  virtual std::string _failure_endpoint() const { return {}; }
  // "host:port" of who failed operation `label` with `error`, for its cause line: the server
  // whose error answer it is; else the service or store (_failure_endpoint), but for an engine
  // in process an HTTP failure (its models') or a stop at the limit (it may have waited on
  // either): none.
  std::string _failure_endpoint_of(const std::exception_ptr& error, std::string_view label) const;
  // The credentials the client holds (API keys, passwords), masked wherever a cause line would
  // quote them.
  virtual std::vector<std::string> _failure_secrets() const { return {}; }
  // The failure line, then `default_return` as given (none when left out).
  template <class T = std::nullopt_t>
  T _handle_error(std::string_view method_name, const std::exception_ptr& error,
                  T default_return = std::nullopt) const {
    _log_method_error(method_name, error);
    return default_return;
  }

  // Writes the memory_write_unconfirmed warning of `unconfirmed` (a MemoryWriteUnconfirmedError)
  // when it is `operation`'s own, and raises it.
  [[noreturn]] void _raise_write_unconfirmed(const Mem0Operation& operation,
                                             const std::exception_ptr& unconfirmed) const;

  // Handlers 1, 2 and 4 of the policy for one caught `failure`: raises unless it belongs to
  // the ordinary set, in which case it returns and the caller answers with its fallback
  // through _handle_error. REQUIRES: failure is not empty (checked by an assert).
  void _apply_failure_policy(const Mem0Operation& operation,
                             const std::exception_ptr& failure) const;

  // Whether a failure of the store or models behind this client is an ordinary error of its
  // operations, answered with their fallback, rather than the public provider error a
  // memory service's failure becomes. True for a client whose engine runs in process: its
  // operations' answers are the engine's, and the engine's store failing is no service
  // refusing the caller.
  virtual bool _store_failures_are_ordinary() const noexcept { return false; }

  // The limit on each operation as a whole (mem0_operation_limit.hpp); none: only each
  // request's own.
  virtual std::optional<std::chrono::seconds> _operation_limit() const noexcept { return std::nullopt; }
  // Whether a write cut short by that limit names what it had applied or in flight (its
  // cancellation ends as mem0::WriteInterruptedError). A client whose writes are requests to a
  // service cannot tell whether the request in flight was applied: such a write past its limit
  // is unconfirmed, never the empty answer of a write that changed nothing.
  virtual bool _limit_names_its_writes() const noexcept { return false; }

  // Runs `body()` (a host::Task<T>) as the guarded block of `operation` and applies the
  // policy to its failure. `body` lives in this task's frame, so a lambda coroutine's captures
  // stay valid while it runs. REQUIRES: this object outlives the task.
  template <class Body>
  std::invoke_result_t<Body&> _run_guarded(Mem0Operation operation, Body body) const {
    using T = typename std::invoke_result_t<Body&>::value_type;
    std::exception_ptr failure;
    try {
      co_return co_await body();
    } catch (...) {
      // No co_await inside a handler: keep the failure and deal with it below.
      failure = std::current_exception();
    }
    _apply_failure_policy(operation, failure);
    co_return _handle_error(operation.method_name, failure, T{});
  }

  // As _run_guarded, for an operation whose arguments `args` this task's frame holds:
  // `admit(args)` runs first, outside the policy, so what it raises (the caller's input
  // refused, MemoryInputError) reaches the caller unchanged on every operation, never as the
  // fallback; then `body(std::move(args))` runs guarded, within _operation_limit() (past it,
  // Mem0TimeoutError, which the policy passes on).
  template <class Args, class Admit, class Body>
  std::invoke_result_t<Body&, Args&&> _run_admitted(Mem0Operation operation, Args args, Admit admit,
                                                    Body body) const {
    using T = typename std::invoke_result_t<Body&, Args&&>::value_type;
    admit(args);
    std::exception_ptr failure;
    try {
      if (const std::optional<std::chrono::seconds> limit = _operation_limit())
        co_return co_await mem0_within_limit(
            operation.label, *limit, body(std::move(args)),
            operation.writes && !operation.names_its_writes && !_limit_names_its_writes());
      co_return co_await body(std::move(args));
    } catch (...) {
      failure = std::current_exception();
    }
    _apply_failure_policy(operation, failure);
    co_return _handle_error(operation.method_name, failure, T{});
  }

  // The client's logger, set at construction.
  std::shared_ptr<vesk_core::Logger> _logger;
};

}  // namespace vesk_memory::clients
