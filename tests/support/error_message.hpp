// What a call raises, as text, for tests that compare error messages.
#pragma once

#include <functional>
#include <string>

#include "host/errors.hpp"

namespace test_support {

// The message of the host::ValueError `call` raises, or "<no ValueError>".
inline std::string value_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const host::ValueError& e) {
    return e.message();
  }
  return "<no ValueError>";
}

// The message of the host::RuntimeError `call` raises, or "<no RuntimeError>".
inline std::string runtime_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const host::RuntimeError& e) {
    return e.message();
  }
  return "<no RuntimeError>";
}

}  // namespace test_support
