/*
 * Holds an error's text, renders it in Python style, and sorts captured exceptions by rethrowing
 * them, since an exception_ptr reveals its type only to a catch clause.
 */
#include "host/errors.hpp"

#include <new>

#include "host/text.hpp"

namespace host {

BaseException::BaseException(std::string message) : message_(std::move(message)) {}

// Goes through the virtual message(), so a kind that overrides it changes this text too.
const char* BaseException::what() const noexcept { return message().c_str(); }

const std::string& BaseException::message() const noexcept { return message_; }

std::string BaseException::class_name() const { return "BaseException"; }

std::string BaseException::module_name() const { return "builtins"; }

std::string error_repr(const BaseException& error) {
  if (error.message().empty()) return error.class_name() + "()";
  return error.class_name() + "(" + py_repr_text(error.message()) + ")";
}

bool must_propagate(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    // Foreign types must end here as well: one escaping a noexcept function would terminate the
    // process.
    return false;
  }
}

const BaseException* as_base_exception(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const BaseException& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace host
