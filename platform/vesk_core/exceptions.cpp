#include "vesk_core/exceptions.hpp"

namespace vesk_core {

BaseError::BaseError(std::optional<std::string> message, host::Json debug_info)
    : _message(std::move(message)),
      _debug_info(debug_info.is_null() ? host::Json::object() : std::move(debug_info)) {}

const std::string& BaseError::message() const noexcept {
  // The default is resolved on each read, not in the constructor: the subclass's override is
  // not callable yet while this base is being built.
  if (_message) return *_message;
  return default_message();
}

std::string BaseError::code() const { return {}; }

const std::string& BaseError::default_message() const {
  static const std::string text = "An unexpected error occurred.";
  return text;
}

}  // namespace vesk_core
