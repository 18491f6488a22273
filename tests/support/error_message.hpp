// What a call raises, as text, for tests that compare error messages.
#pragma once

#include <functional>
#include <string>

#include "host/errors.hpp"

namespace test_support {

// The message of the `Error` `call` raises, or `none` when it raises nothing.
template <class Error>
std::string message_of(const std::function<void()>& call, const char* none) {
  try {
    call();
  } catch (const Error& e) {
    return e.message();
  }
  return none;
}

// The message of the host::ValueError `call` raises, or "<no ValueError>".
inline std::string value_error_of(const std::function<void()>& call) {
  return message_of<host::ValueError>(call, "<no ValueError>");
}

// The message of the host::RuntimeError `call` raises, or "<no RuntimeError>".
inline std::string runtime_error_of(const std::function<void()>& call) {
  return message_of<host::RuntimeError>(call, "<no RuntimeError>");
}

}  // namespace test_support
