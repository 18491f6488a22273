/*
 * Supplies the recovery lookup shared by the library's errors, generates the repeated members of
 * the concrete classes from one macro, and turns a failed thread start into a public error. A call
 * to recovery() prefers the instance's own record and otherwise goes through the virtual
 * class_recovery_record(), which each generated class forwards to its static class_recovery(). The
 * static and the instance view of a class therefore read the same record.
 */
#include "vesk_memory/errors.hpp"

#include <utility>

#include "host/threads.hpp"

namespace vesk_memory {

// An absent message is handed on as absent, because a virtual call made during base construction
// could not reach the concrete class's default_message() yet.
BaseMemoryError::BaseMemoryError(ErrorArgs args)
    : vesk_core::BaseError(std::move(args.message), std::move(args.debug_info)) {}

const RecoveryInfo& BaseMemoryError::recovery() const noexcept {
  // The instance record replaces the class record whole; fields are not merged. A
  // Mem0RateLimitError given only retry_after_seconds = 30 reports retryable false, the struct's
  // default, although its class record says true, so a raiser must set both.
  if (_recovery) return *_recovery;
  return class_recovery_record();
}

void BaseMemoryError::set_recovery(RecoveryInfo recovery) { _recovery = std::move(recovery); }

// Each concrete class repeats the same five members; only the name and the record differ.
// The class records are function-local constants: built once, shared by every instance and
// every thread, never changed.
#define VESK_MEMORY_CONCRETE_ERROR(Name, Base, ...)                                       \
  Name::Name(ErrorArgs args) : Base(std::move(args)) {}                                   \
  const RecoveryInfo& Name::class_recovery() noexcept {                                   \
    static const RecoveryInfo record __VA_ARGS__;                                         \
    return record;                                                                        \
  }                                                                                       \
  std::string Name::class_name() const { return #Name; }                                  \
  std::string Name::code() const { return std::string(CODE); }                           \
  const std::string& Name::default_message() const {                                      \
    static const std::string text(DEFAULT_MESSAGE);                                       \
    return text;                                                                          \
  }                                                                                       \
  const RecoveryInfo& Name::class_recovery_record() const noexcept { return class_recovery(); }

// Fields left out of a record keep the RecoveryInfo defaults. Braces do not shield commas from the
// preprocessor, so a record with two fields arrives as two macro arguments and __VA_ARGS__ joins
// them again.
VESK_MEMORY_CONCRETE_ERROR(MemoryConfigurationError, BaseMemoryError, {.retryable = false})
VESK_MEMORY_CONCRETE_ERROR(MemoryInputError, BaseMemoryError, {.retryable = false})
VESK_MEMORY_CONCRETE_ERROR(MemoryOperationError, BaseMemoryError, {.retryable = false})
VESK_MEMORY_CONCRETE_ERROR(MemoryWriteUnconfirmedError, BaseMemoryError,
                           {.retryable = false,
                            .escalate_when = "listing the memories fails too"})
VESK_MEMORY_CONCRETE_ERROR(ChatHistoryInputError, BaseChatHistoryError, {.retryable = false})
VESK_MEMORY_CONCRETE_ERROR(ChatHistoryConfigurationError, BaseChatHistoryError,
                           {.retryable = false})
VESK_MEMORY_CONCRETE_ERROR(Mem0AuthError, BaseMem0Error,
                           {.retryable = false,
                            .escalate_when = "verified credentials still fail"})
VESK_MEMORY_CONCRETE_ERROR(Mem0TimeoutError, BaseMem0Error, {.retryable = true})
VESK_MEMORY_CONCRETE_ERROR(Mem0UnavailableError, BaseMem0Error, {.retryable = true})
VESK_MEMORY_CONCRETE_ERROR(Mem0RateLimitError, BaseMem0Error, {.retryable = true})
VESK_MEMORY_CONCRETE_ERROR(Mem0ResponseError, BaseMem0Error, {.retryable = false})
VESK_MEMORY_CONCRETE_ERROR(Mem0OperationError, BaseMem0Error, {.retryable = false})

#undef VESK_MEMORY_CONCRETE_ERROR

void raise_if_thread_start_failure(const std::exception_ptr& failure, std::string_view operation) {
  // Declared outside the try block so that the copied texts outlive the handler and the caught
  // exception.
  std::string thread;
  std::string reason;
  try {
    // Rethrowing is how the type behind an exception_ptr is found out; the pointer must not be
    // null, which std::rethrow_exception does not allow.
    std::rethrow_exception(failure);
  } catch (const host::ThreadStartError& refused) {
    thread = refused.thread_name();
    reason = refused.reason();
  } catch (...) {
    // Nothing is lost here: the caller still holds the failure and decides what to do with it.
    return;
  }
  // Outside the handler: the public error keeps no link to the platform's.
  throw MemoryOperationError(
      {.message = "A thread of the library could not start (thread '" + thread + "': " + reason +
                  "); the process is out of threads or memory. Raise its limits (ulimit -u, ulimit -v) "
                  "or free them, and try again.",
       .debug_info = {{"class_name", "MemoryOperationError"},
                      {"operation", operation},
                      {"constraint", "thread_start"},
                      {"thread", thread},
                      {"reason", reason}}});
}

}  // namespace vesk_memory
