#include "vesk_memory/errors.hpp"

#include <utility>

namespace vesk_memory {

BaseMemoryError::BaseMemoryError(ErrorArgs args)
    : vesk_core::BaseError(std::move(args.message), std::move(args.debug_info)) {}

const RecoveryInfo& BaseMemoryError::recovery() const noexcept {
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

VESK_MEMORY_CONCRETE_ERROR(MemoryConfigurationError, BaseMemoryError, {.retryable = false})
VESK_MEMORY_CONCRETE_ERROR(MemoryInputError, BaseMemoryError, {.retryable = false})
VESK_MEMORY_CONCRETE_ERROR(MemoryOperationError, BaseMemoryError, {.retryable = false})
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

}  // namespace vesk_memory
