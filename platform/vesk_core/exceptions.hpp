// The core library's base error: a message that falls back to the class's default message, a
// stable code, and a structured debug_info mapping.
//
//   class QuotaError : public vesk_core::BaseError {
//    public:
//     explicit QuotaError(std::optional<std::string> message = {}, host::Json debug_info = {})
//         : BaseError(std::move(message), std::move(debug_info)) {}
//     std::string code() const override { return "QUOTA"; }
//     const std::string& default_message() const override {
//       static const std::string text = "The quota is exhausted.";
//       return text;
//     }
//     std::string class_name() const override { return "QuotaError"; }
//   };
//   throw QuotaError({}, {{"class_name", "QuotaError"}});   // message(): the default message
//
// NOTE: a subclass that also derives from a host kind (host::ValueError, ...) must override
// class_name(), since both bases do.
#pragma once

#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace vesk_core {

class BaseError : public virtual host::Exception {
 public:
  // The message given at construction, or else the class's default_message().
  // The reference lives as long as the error.
  const std::string& message() const noexcept override;

  // The stable code of a concrete class; empty for the base.
  virtual std::string code() const;
  // The safe message of a class, used when none is given. Overrides return a reference to
  // storage that outlives every instance (a function-local static).
  virtual const std::string& default_message() const;
  // The structured details given at construction, in their insertion order.
  const host::Json& debug_info() const noexcept { return _debug_info; }

  std::string class_name() const override { return "BaseError"; }
  std::string module_name() const override { return "vesk_core.exceptions"; }

 protected:
  // `debug_info` is a mapping; null counts as an empty one.
  explicit BaseError(std::optional<std::string> message = std::nullopt,
                     host::Json debug_info = host::Json::object());

 private:
  // Kept here rather than in host::BaseException: a further host kind among a subclass's bases
  // is constructed after this class and sets the base message to its own (empty) text.
  std::optional<std::string> _message;
  host::Json _debug_info;
};

}  // namespace vesk_core
