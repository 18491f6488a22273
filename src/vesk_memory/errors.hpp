// The library's public errors: configuration, input, chat-history and provider failures,
// each with a stable code, a safe default message and recovery guidance.
//
//   throw Mem0TimeoutError({.debug_info = {{"class_name", "Mem0TimeoutError"},
//                                          {"operation", "memory.search"}}});
//   catch (const BaseMemoryProviderError& e) { log(e.code(), e.recovery().retryable); }
//
// Class-level values are readable without an instance (`Mem0RateLimitError::CODE`,
// `::DEFAULT_MESSAGE`, `::class_recovery()`) and through one (`code()`, `default_message()`,
// `recovery()`, `provider()`). The four roots (BaseMemoryError, BaseChatHistoryError,
// BaseMemoryProviderError, BaseMem0Error) cannot be constructed; raise a concrete class.
//
// Raisers build `debug_info` themselves, `class_name` first, from safe names only (never the
// text of a translated exception or provider content); the error just keeps it.
//
// A class that is "also a value error" derives from host::ValueError as well, so a
// `catch (const host::ValueError&)` catches MemoryConfigurationError, MemoryInputError and
// both chat-history errors; a `catch (const host::RuntimeError&)` catches
// MemoryConfigurationError.
//
// A further concrete error elsewhere in the library derives from BaseMemoryError in the same
// pattern: static CODE, DEFAULT_MESSAGE and class_recovery(), and overrides of class_name(),
// code(), default_message() and class_recovery_record().
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "vesk_core/exceptions.hpp"

namespace vesk_memory {

// Recovery guidance of an error: whether a retry is safe, after how long, and when to
// escalate instead.
struct RecoveryInfo {
  bool retryable = false;
  std::optional<int> retry_after_seconds;
  std::optional<std::string> escalate_when;

  bool operator==(const RecoveryInfo&) const = default;
};

// Constructor arguments of every public error. `message` replaces the class's default
// message only where the raiser has a more specific safe text.
struct ErrorArgs {
  std::optional<std::string> message;
  host::Json debug_info = host::Json::object();
};

// Every normalized public error of the library.
class BaseMemoryError : public vesk_core::BaseError {
 public:
  // The instance's own record when set_recovery() gave it one, else its class's record.
  // The reference lives as long as the error, until the next set_recovery().
  const RecoveryInfo& recovery() const noexcept;
  // Gives this instance its own record; the class record and other instances are untouched.
  void set_recovery(RecoveryInfo recovery);

  std::string class_name() const override { return "BaseMemoryError"; }
  std::string module_name() const override { return "vesk_memory.errors"; }

 protected:
  explicit BaseMemoryError(ErrorArgs args = {});
  // The record every instance of the concrete class shares.
  virtual const RecoveryInfo& class_recovery_record() const noexcept = 0;

 private:
  std::optional<RecoveryInfo> _recovery;
};

class MemoryConfigurationError : public BaseMemoryError,
                                 public virtual host::ValueError,
                                 public virtual host::RuntimeError {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-CONFIG-INVALID";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory configuration is invalid. Correct the configuration and try again.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit MemoryConfigurationError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

class MemoryInputError : public BaseMemoryError, public virtual host::ValueError {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-INPUT-INVALID";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory request is invalid. Correct the input and try again.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit MemoryInputError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

// A library failure before a provider can be identified: MemoryManager raises it for an
// operation started on an event loop other than the one the manager is bound to, for a store
// file another process holds, and for a thread of the library the system would not start
// (raise_if_thread_start_failure).
class MemoryOperationError : public BaseMemoryError {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-OPERATION-FAILED";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory operation could not be completed. Please try again. If it keeps failing, "
      "contact support.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit MemoryOperationError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

// A write whose outcome the library could not learn: its answer was lost (cut, an error status
// after the server may have applied it, no answer in time) and reading back failed too, or found
// nothing yet of a write the server may still be applying (no answer, none in time, a gateway's
// 504), or the operation ran out of its time limit mid-write. It may have been applied, in whole
// or in part, now or a moment later. Deliberately outside the provider family, so no layer turns
// it into an empty answer (which a caller would read as "nothing written" and repeat).
// `debug_info` names the operation, the `cause` ("answer_lost" or "operation_timeout"), and the
// ids known `applied` and those whose outcome is `unconfirmed`, where the library knows them: for
// an add to a memory service, which makes the ids itself, the add's mark (the value of
// "memory_add_mark" its rows carry). Not retryable as it is: list the memories first, or a repeat
// may store them twice.
class MemoryWriteUnconfirmedError : public BaseMemoryError {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-WRITE-UNCONFIRMED";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory write may have been applied, in whole or in part, but its outcome could not be "
      "confirmed. List the memories before writing them again.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit MemoryWriteUnconfirmedError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

// Errors of chat-history management.
class BaseChatHistoryError : public BaseMemoryError {
 public:
  std::string class_name() const override { return "BaseChatHistoryError"; }

 protected:
  explicit BaseChatHistoryError(ErrorArgs args = {}) : BaseMemoryError(std::move(args)) {}
};

class ChatHistoryInputError : public BaseChatHistoryError, public virtual host::ValueError {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-CHAT-HISTORY-INPUT-INVALID";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The chat history request is invalid. Correct the input and try again.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit ChatHistoryInputError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

class ChatHistoryConfigurationError : public BaseChatHistoryError,
                                      public virtual host::ValueError {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-CHAT-HISTORY-CONFIG-INVALID";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The chat history configuration is invalid. Correct the configuration and try again.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit ChatHistoryConfigurationError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

// Root of one concrete provider's error family.
class BaseMemoryProviderError : public BaseMemoryError {
 public:
  // The provider family's name; none on this root.
  virtual std::optional<std::string> provider() const { return std::nullopt; }
  std::string class_name() const override { return "BaseMemoryProviderError"; }

 protected:
  explicit BaseMemoryProviderError(ErrorArgs args = {}) : BaseMemoryError(std::move(args)) {}
};

// Normalized failures of the mem0 integration.
class BaseMem0Error : public BaseMemoryProviderError {
 public:
  static constexpr std::string_view PROVIDER = "mem0";

  std::optional<std::string> provider() const override { return std::string(PROVIDER); }
  std::string class_name() const override { return "BaseMem0Error"; }

 protected:
  explicit BaseMem0Error(ErrorArgs args = {}) : BaseMemoryProviderError(std::move(args)) {}
};

class Mem0AuthError : public BaseMem0Error {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-MEM0-AUTH";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory provider rejected the credentials. Verify the provider credentials and try "
      "again.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit Mem0AuthError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

class Mem0TimeoutError : public BaseMem0Error {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-MEM0-TIMEOUT";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory provider did not respond in time. Please try again shortly.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit Mem0TimeoutError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

class Mem0UnavailableError : public BaseMem0Error {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-MEM0-UNAVAILABLE";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory provider is unavailable. Please try again later.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit Mem0UnavailableError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

// NOTE: a raiser that knows the provider's retry delay gives the instance its own record
// (set_recovery) with retry_after_seconds; the class record carries none.
class Mem0RateLimitError : public BaseMem0Error {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-MEM0-RATE-LIMIT";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory provider is rate limiting requests. Please try again shortly.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit Mem0RateLimitError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

class Mem0ResponseError : public BaseMem0Error {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-MEM0-RESPONSE";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory provider returned an invalid response. Correct the request or contact "
      "support if it continues.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit Mem0ResponseError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

// Any other, unclassified failure of the provider integration.
class Mem0OperationError : public BaseMem0Error {
 public:
  static constexpr std::string_view CODE = "VESK-MEM-MEM0-OPERATION-FAILED";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The memory operation could not be completed. Please try again. If it keeps failing, "
      "contact support.";
  static const RecoveryInfo& class_recovery() noexcept;

  explicit Mem0OperationError(ErrorArgs args = {});
  std::string class_name() const override;
  std::string code() const override;
  const std::string& default_message() const override;

 protected:
  const RecoveryInfo& class_recovery_record() const noexcept override;
};

// The library's error for a thread it could not start (host::ThreadStartError, the one
// failure of host::start_named_thread): rethrows `failure` as MemoryOperationError naming the
// thread and the system's reason (debug_info "operation", "thread", "reason"), under
// `operation`; returns when `failure` is anything else. Called where a platform failure meets
// the library's surface, so such a start is never an empty answer nor a foreign error.
void raise_if_thread_start_failure(const std::exception_ptr& failure, std::string_view operation);

}  // namespace vesk_memory
