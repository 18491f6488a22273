// The Elasticsearch client's error kinds.
//
//   try { client.get({.index = "memories", .id = id}); }
//   catch (const elasticsearch::NotFoundError&) { ... }            // no such document or index
//   catch (const elasticsearch::ApiError& e) { e.status_code(); e.body()["error"]["type"]; }
//   catch (const elasticsearch::TransportError& e) { log(e.class_name()); }
//
// Two families, with the class names Elasticsearch's clients use:
//
//   ApiError                  the server answered with an error status (module
//   +- BadRequestError 400    "elasticsearch.exceptions"); the status, the answer's body
//   +- AuthenticationException 401   (parsed JSON, or its text) and headers are kept
//   +- AuthorizationException  403
//   +- NotFoundError           404
//   +- ConflictError           409
//   TransportError            no answer was received (module "elastic_transport")
//   +- ConnectionError        refused, reset, TLS failure, broken HTTP
//   +- ConnectionTimeout      a step of the request made no progress in time
//   +- SerializationError     a success answer whose body is not JSON
//
// NOTE: every kind derives virtually from host::Exception and from no other host kind: a
// ConnectionTimeout is not a host::TimeoutError and a ConnectionError is not a host::OSError,
// so code that tells transient failures apart by class and module sees the client's own
// names. class_name() is the kind's unqualified name.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "http/errors.hpp"

namespace elasticsearch {

// The server answered with a status outside 200-299.
class ApiError : public virtual host::Exception {
 public:
  // `status` may be absent for an error built without an answer (the kinds below always
  // carry theirs).
  ApiError(std::string message, std::optional<int> status, host::Json body = nullptr,
           http::Headers headers = {});

  std::string class_name() const override { return "ApiError"; }
  std::string module_name() const override { return "elasticsearch.exceptions"; }

  std::optional<int> status_code() const noexcept { return _status; }
  // The answer's body: its JSON when it parsed, else its text as a JSON string; null when it
  // had none.
  const host::Json& body() const noexcept { return _body; }
  const http::Headers& headers() const noexcept { return _headers; }

 private:
  std::optional<int> _status;
  host::Json _body;
  http::Headers _headers;
};

#define ELASTICSEARCH_DECLARE_STATUS_ERROR(Name, Status)                             \
  class Name : public ApiError {                                                     \
   public:                                                                           \
    explicit Name(std::string message, host::Json body = nullptr, http::Headers headers = {}) \
        : ApiError(std::move(message), Status, std::move(body), std::move(headers)) {} \
    std::string class_name() const override { return #Name; }                       \
  }

ELASTICSEARCH_DECLARE_STATUS_ERROR(BadRequestError, 400);
ELASTICSEARCH_DECLARE_STATUS_ERROR(AuthenticationException, 401);
ELASTICSEARCH_DECLARE_STATUS_ERROR(AuthorizationException, 403);
ELASTICSEARCH_DECLARE_STATUS_ERROR(NotFoundError, 404);
ELASTICSEARCH_DECLARE_STATUS_ERROR(ConflictError, 409);

#undef ELASTICSEARCH_DECLARE_STATUS_ERROR

// Raises the ApiError kind of `status` (ApiError itself for a status without a kind of its
// own). Its message names the kind, the status and, for an Elasticsearch error body, the
// error's type and reason: NotFoundError(404, 'index_not_found_exception', 'no such index [m]').
[[noreturn]] void raise_api_error(int status, host::Json body, http::Headers headers);

// No answer was received.
class TransportError : public virtual host::Exception {
 public:
  explicit TransportError(std::string message = {}) { set_message(std::move(message)); }
  std::string class_name() const override { return "TransportError"; }
  std::string module_name() const override { return "elastic_transport"; }
};

#define ELASTICSEARCH_DECLARE_TRANSPORT_ERROR(Name)                               \
  class Name : public TransportError {                                            \
   public:                                                                        \
    explicit Name(std::string message = {}) { set_message(std::move(message)); } \
    std::string class_name() const override { return #Name; }                     \
  }

ELASTICSEARCH_DECLARE_TRANSPORT_ERROR(ConnectionError);
ELASTICSEARCH_DECLARE_TRANSPORT_ERROR(ConnectionTimeout);
ELASTICSEARCH_DECLARE_TRANSPORT_ERROR(SerializationError);

#undef ELASTICSEARCH_DECLARE_TRANSPORT_ERROR

// The mark of an error raised for a success answer (2xx) that the client could not read or
// understand, where nothing in the answer shows that a server other than Elasticsearch gave it:
// the node may have taken the request, so a write may stand whatever the answer said. A node of
// 7.14 or later marks every REST answer "X-Elastic-Product: Elasticsearch"; an earlier node, or
// a proxy that drops headers, sends none, so a missing header proves nothing. A success that
// names another product, or whose body is not JSON by its Content-Type (a gateway's HTML page),
// came from something else in the node's place, which applied nothing. Found with dynamic_cast:
// the error keeps its own kind, words and library cause (a ValueError is still one).
class UnreadSuccessAnswer {
 public:
  virtual ~UnreadSuccessAnswer() = default;
};

// Whether `headers`, a success answer's, prove that something other than Elasticsearch gave it:
// another product named, or a body declared as something other than JSON.
bool answered_by_another_server(const http::Headers& headers);

// Raises `failure`, an error met reading a success answer with `headers`, again: marked
// UnreadSuccessAnswer unless the answer proves another server gave it, as it is otherwise. An error of
// another kind than the reading's (KeyError, IndexError, TypeError, ValueError, and the
// client's SerializationError) passes as it is.
[[noreturn]] void raise_unread_success(const std::exception_ptr& failure, const http::Headers& headers);

// Runs `read` over a success answer with `headers`; an ordinary error it raises goes through
// raise_unread_success.
template <class Read>
auto read_success_answer(const http::Headers& headers, Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const host::Exception&) {
    raise_unread_success(std::current_exception(), headers);
  }
}

}  // namespace elasticsearch
