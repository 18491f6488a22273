// The host's error family: the kinds every layer throws and catches.
//
//   try { ... } catch (const host::ValueError& e) { log(e.class_name(), e.message()); }
//
// Every kind derives *virtually* from host::Exception so one class can belong to several
// kinds (a configuration error that is both a ValueError and a RuntimeError). Because the
// virtual base is built by the most-derived class, kinds set their message through
// set_message() in their own constructor bodies instead of forwarding it to a base.
//
// NOTE: CancelledError derives from BaseException only, so no catch of host::Exception ever
// swallows a cancellation.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "host/errors_fwd.hpp"

namespace host {

// Root of everything the project throws.
class BaseException : public std::exception {
 public:
  explicit BaseException(std::string message = {});

  const char* what() const noexcept override;
  // The error's text (Python's str(e)).
  virtual const std::string& message() const noexcept;
  // The Python-style class name ("ValueError"); what log lines print as error_type.
  virtual std::string class_name() const;
  // The module the class belongs to ("builtins" for the built-in kinds).
  virtual std::string module_name() const;

  // The error that caused this one, if any (Python's __cause__).
  std::exception_ptr cause() const noexcept { return cause_; }
  void set_cause(std::exception_ptr cause) noexcept { cause_ = std::move(cause); }

 protected:
  void set_message(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// The ordinary error family (Python's Exception).
class Exception : public virtual BaseException {
 public:
  explicit Exception(std::string message = {}) { set_message(std::move(message)); }
  std::string class_name() const override { return "Exception"; }
};

#define HOST_DECLARE_ERROR_KIND(Name, ...)                                   \
  class Name : __VA_ARGS__ {                                                 \
   public:                                                                   \
    explicit Name(std::string message = {}) { set_message(std::move(message)); } \
    std::string class_name() const override { return #Name; }                \
  }

HOST_DECLARE_ERROR_KIND(ValueError, public virtual Exception);
HOST_DECLARE_ERROR_KIND(ValidationError, public virtual ValueError);
HOST_DECLARE_ERROR_KIND(TypeError, public virtual Exception);
HOST_DECLARE_ERROR_KIND(LookupError, public virtual Exception);
HOST_DECLARE_ERROR_KIND(KeyError, public virtual LookupError);
HOST_DECLARE_ERROR_KIND(IndexError, public virtual LookupError);
HOST_DECLARE_ERROR_KIND(AttributeError, public virtual Exception);
HOST_DECLARE_ERROR_KIND(ImportError, public virtual Exception);
HOST_DECLARE_ERROR_KIND(RuntimeError, public virtual Exception);
HOST_DECLARE_ERROR_KIND(NotImplementedError, public virtual RuntimeError);
HOST_DECLARE_ERROR_KIND(OverflowError, public virtual Exception);
// A broken internal invariant; outside every kind a caller handles on purpose.
HOST_DECLARE_ERROR_KIND(AssertionError, public virtual Exception);
HOST_DECLARE_ERROR_KIND(OSError, public virtual Exception);
HOST_DECLARE_ERROR_KIND(TimeoutError, public virtual OSError);
// A connection failed (refused, reset, aborted, broken pipe).
HOST_DECLARE_ERROR_KIND(ConnectionError, public virtual OSError);
HOST_DECLARE_ERROR_KIND(FileNotFoundError, public virtual OSError);
HOST_DECLARE_ERROR_KIND(PermissionError, public virtual OSError);

#undef HOST_DECLARE_ERROR_KIND

// A task was cancelled. Not part of the ordinary family on purpose.
class CancelledError : public virtual BaseException {
 public:
  explicit CancelledError(std::string message = {}) { set_message(std::move(message)); }
  std::string class_name() const override { return "CancelledError"; }
  std::string module_name() const override { return "asyncio.exceptions"; }
};

// Capability of an error that reports an HTTP status code of its own (Python's `status_code`
// attribute of an error object); found by dynamic_cast. Absent when the error has none.
class StatusCodeCarrier {
 public:
  virtual ~StatusCodeCarrier() = default;
  virtual std::optional<int> status_code() const noexcept = 0;
};

// Python's repr() of an error: ValueError('bad input'); ValueError() without a message.
std::string error_repr(const BaseException& error);

// Whether `error` must reach the caller whatever isolates or absorbs ordinary failures on the
// way (one item of a batch, a best-effort step): a cancellation, or running out of memory
// (std::bad_alloc). False for an empty pointer.
bool must_propagate(const std::exception_ptr& error) noexcept;

// The project error held by `error`, or null for a foreign exception or an empty pointer.
// The pointer lives as long as `error` does.
const BaseException* as_base_exception(const std::exception_ptr& error) noexcept;

}  // namespace host
