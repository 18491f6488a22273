#include "elasticsearch/errors.hpp"

#include <utility>

#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"

namespace elasticsearch {

namespace {

// "'type', 'reason'" of an Elasticsearch error body ({"error": {"type", "reason"}}), the
// error text of a body whose "error" is a text, or the repr of any other body.
std::string describe_body(const host::Json& body) {
  if (body.is_object() && body.contains("error")) {
    const host::Json& error = body["error"];
    if (error.is_object()) {
      // Elasticsearch writes a text there; a proxy in front of it may write anything.
      std::string text = host::py_repr(error.contains("type") ? error["type"] : host::Json(""));
      if (error.contains("reason") && error["reason"].is_string()) {
        text += ", " + host::py_repr(error["reason"].get<std::string>());
      }
      return text;
    }
    if (error.is_string()) return host::py_repr(error.get<std::string>());
  }
  if (body.is_string()) return host::py_repr(body.get<std::string>());
  return host::py_repr(host::json_dumps(body, {.ensure_ascii = false}));
}

// "<Kind>(<status>, <described body>)"; a HEAD answer has no body to describe.
std::string error_message(const char* kind, int status, const host::Json& body) {
  std::string message = std::string(kind) + "(" + std::to_string(status);
  if (!body.is_null()) message += ", " + describe_body(body);
  return message + ")";
}

template <class Kind>
[[noreturn]] void raise_kind(const char* name, int status, host::Json body, http::Headers headers) {
  std::string message = error_message(name, status, body);
  throw Kind(std::move(message), std::move(body), std::move(headers));
}

}  // namespace

ApiError::ApiError(std::string message, std::optional<int> status, host::Json body, http::Headers headers)
    : _status(status), _body(std::move(body)), _headers(std::move(headers)) {
  set_message(std::move(message));
}

void raise_api_error(int status, host::Json body, http::Headers headers) {
  switch (status) {
    case 400:
      raise_kind<BadRequestError>("BadRequestError", status, std::move(body), std::move(headers));
    case 401:
      raise_kind<AuthenticationException>("AuthenticationException", status, std::move(body),
                                          std::move(headers));
    case 403:
      raise_kind<AuthorizationException>("AuthorizationException", status, std::move(body),
                                         std::move(headers));
    case 404:
      raise_kind<NotFoundError>("NotFoundError", status, std::move(body), std::move(headers));
    case 409:
      raise_kind<ConflictError>("ConflictError", status, std::move(body), std::move(headers));
    default: {
      std::string message = error_message("ApiError", status, body);
      throw ApiError(std::move(message), status, std::move(body), std::move(headers));
    }
  }
}

namespace {

// `E` marked as read from Elasticsearch's own success answer, with the words, cause and library
// cause of the error it stands for.
template <class E>
class UnreadSuccess final : public E, public UnreadSuccessAnswer, public host::LibraryCauseCarrier {
 public:
  explicit UnreadSuccess(const E& error) : E(error), _library_cause(host::library_cause(error)) {
    // The virtual bases are built anew by this, the most derived class: give back their words.
    this->set_message(error.message());
    this->set_cause(error.cause());
  }
  const std::string& library_cause() const noexcept override { return _library_cause; }

 private:
  std::string _library_cause;
};

// Raises `failure` marked, when it is of kind `E`.
template <class E>
void raise_marked_if(const host::BaseException& failure) {
  if (const auto* kind = dynamic_cast<const E*>(&failure)) throw UnreadSuccess<E>(*kind);
}

}  // namespace

bool answered_by_another_server(const http::Headers& headers) {
  if (const std::optional<std::string> product = headers.get("X-Elastic-Product"))
    return *product != "Elasticsearch";
  const std::optional<std::string> type = headers.get("Content-Type");
  if (!type) return false;
  // A node answers its REST API in JSON, plain or in its compatible media types
  // ("application/vnd.elasticsearch+json; compatible-with=8").
  const std::string media = host::lower(host::py_strip(type->substr(0, type->find(';'))));
  return !(media == "application/json" || media.ends_with("+json") || media == "application/x-ndjson" ||
           media.ends_with("+x-ndjson"));
}

void raise_unread_success(const std::exception_ptr& failure, const http::Headers& headers) {
  const host::BaseException* error = host::as_base_exception(failure);
  if (error != nullptr && !answered_by_another_server(headers) &&
      dynamic_cast<const UnreadSuccessAnswer*>(error) == nullptr) {
    // The most derived kinds first.
    raise_marked_if<SerializationError>(*error);
    raise_marked_if<host::KeyError>(*error);
    raise_marked_if<host::IndexError>(*error);
    raise_marked_if<host::TypeError>(*error);
    raise_marked_if<host::ValueError>(*error);
  }
  std::rethrow_exception(failure);
}

}  // namespace elasticsearch
