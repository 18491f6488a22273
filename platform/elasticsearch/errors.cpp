#include "elasticsearch/errors.hpp"

#include <utility>

#include "host/pyjson.hpp"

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

}  // namespace elasticsearch
