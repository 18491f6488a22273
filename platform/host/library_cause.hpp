// The cause of a failure in the library's own words: what a default-level log line may quote.
//
//   throw host::in_own_words(host::ValueError("vector_dims must be at least 1"));
//   throw host::with_library_cause(host::ValueError("Invalid start_time format: '" + value + "'"),
//                                  "Invalid start_time format");
//   ... host::library_cause(error) ...   // "Invalid start_time format", or empty
//
// An error's message may hold texts from outside the library (a server's answer, a driver's
// message, the caller's own values) and goes to debug lines only. Its library cause names only
// what the library composed (the field, the rule or limit broken) and holds no such text. A
// raiser gives one where a host needs the cause at the default level; a failure without one (a
// server's or a driver's error) is told there by its class, status and endpoint alone.
#pragma once

#include <string>
#include <utility>

#include "host/errors.hpp"

namespace host {

// Capability of an error that carries a library cause; found by dynamic_cast.
class LibraryCauseCarrier {
 public:
  virtual ~LibraryCauseCarrier() = default;
  virtual const std::string& library_cause() const noexcept = 0;
};

// `E` with a library cause: caught as an E, as everything E is.
template <class E>
class WithLibraryCause final : public E, public LibraryCauseCarrier {
 public:
  WithLibraryCause(const E& error, std::string cause) : E(error), _cause(std::move(cause)) {
    // The virtual bases are built anew by this, the most derived class: give back their words.
    this->set_message(error.message());
    this->set_cause(error.cause());
  }
  const std::string& library_cause() const noexcept override { return _cause; }

 private:
  std::string _cause;
};

// `error` with `cause` as its library cause.
template <class E>
WithLibraryCause<E> with_library_cause(const E& error, std::string cause) {
  return WithLibraryCause<E>(error, std::move(cause));
}

// `error` with its whole message as its library cause: for a message the library composed alone.
template <class E>
WithLibraryCause<E> in_own_words(const E& error) {
  return WithLibraryCause<E>(error, error.message());
}

// The library cause `error` carries, or an empty text.
const std::string& library_cause(const BaseException& error) noexcept;

}  // namespace host
