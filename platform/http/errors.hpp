// The HTTP layer's error kinds, and the response headers a status error carries.
//
//   try { co_await client.get(url); }
//   catch (const http::TimeoutException& e) { ... }          // connect, read, write or pool
//   catch (const http::HTTPStatusError& e) { e.status_code(); e.headers().get("retry-after"); }
//   catch (const http::HTTPError& e) { log(e.class_name()); }   // any failure of the layer
//
// The family, by what went wrong:
//
//   HTTPError                          any failure of the HTTP layer
//   +- RequestError                    the request could not be completed
//   |  +- TransportError               not sent, or its response not received
//   |  |  +- TimeoutException          ConnectTimeout, ReadTimeout, WriteTimeout, PoolTimeout,
//   |  |                               UnsentTimeout, PartlySentTimeout
//   |  |  +- NetworkError              ConnectError, ReadError, WriteError, PartlySentError
//   |  |  +- ProtocolError             the peer broke HTTP/1.1 (or we could not speak it)
//   |  |     +- ResponseTooLargeError  a body past the request's max_response_bytes
//   |  +- DecodingError                a response body that cannot be decoded
//   |  +- TooManyRedirects
//   +- HTTPStatusError                 a response whose status marks a failure
//
// NOTE: a timeout is also a transport error; whoever tells them apart tests TimeoutException
// first. Every kind derives virtually from host::Exception (the ordinary family) and from no
// other host kind, so no catch of ValueError, RuntimeError, OSError etc. ever takes an HTTP
// failure. class_name() is the kind's own name; logs print it as error_type.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"

namespace http {

// Header fields in the order received. Names compare without regard to ASCII case, as HTTP
// defines (header names are ASCII tokens); values are kept byte for byte.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : _fields(fields) {}

  // Appends one field; an existing field of the same name is kept.
  void add(std::string name, std::string value);
  // Replaces every field of `name` by one field with `value` (at the first one's place).
  void set(std::string name, std::string value);
  // Removes every field of `name`; returns whether there was one.
  bool erase(std::string_view name);

  // The value of `name`, or nothing when absent. Several fields of one name read as their
  // values joined by ", ", as HTTP lets a recipient combine them.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  std::size_t size() const noexcept { return _fields.size(); }
  bool empty() const noexcept { return _fields.empty(); }
  const_iterator begin() const noexcept { return _fields.begin(); }
  const_iterator end() const noexcept { return _fields.end(); }

  // Same fields in the same order, names compared without regard to case.
  friend bool operator==(const Headers& a, const Headers& b);

 private:
  std::vector<Field> _fields;
};

// ASCII case-insensitive equality of two header names.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

// Root of the HTTP layer's errors.
class HTTPError : public virtual host::Exception {
 public:
  explicit HTTPError(std::string message = {}) { set_message(std::move(message)); }
  std::string class_name() const override { return "HTTPError"; }
  std::string module_name() const override { return "http"; }
};

// Each kind only names itself; the message is whatever the raiser gives.
#define HTTP_DECLARE_ERROR_KIND(Name, Base)                                       \
  class Name : public Base {                                                      \
   public:                                                                        \
    explicit Name(std::string message = {}) { set_message(std::move(message)); } \
    std::string class_name() const override { return #Name; }                     \
  }

HTTP_DECLARE_ERROR_KIND(RequestError, HTTPError);
HTTP_DECLARE_ERROR_KIND(TransportError, RequestError);
HTTP_DECLARE_ERROR_KIND(TimeoutException, TransportError);
HTTP_DECLARE_ERROR_KIND(ConnectTimeout, TimeoutException);
HTTP_DECLARE_ERROR_KIND(ReadTimeout, TimeoutException);
HTTP_DECLARE_ERROR_KIND(WriteTimeout, TimeoutException);
HTTP_DECLARE_ERROR_KIND(PoolTimeout, TimeoutException);
// The request's time ran out before it was sent: its job was stopped (http/delivery.hpp).
HTTP_DECLARE_ERROR_KIND(UnsentTimeout, TimeoutException);
HTTP_DECLARE_ERROR_KIND(NetworkError, TransportError);
HTTP_DECLARE_ERROR_KIND(ConnectError, NetworkError);
HTTP_DECLARE_ERROR_KIND(ReadError, NetworkError);
HTTP_DECLARE_ERROR_KIND(WriteError, NetworkError);
// Sending broke off, or stalled past its limit, after part of the request was written: the
// server may have read what arrived and acted on it (a body read as it streams in), so unlike
// WriteError and WriteTimeout, which come before any byte was written, it does not say the
// request was not applied.
HTTP_DECLARE_ERROR_KIND(PartlySentError, NetworkError);
HTTP_DECLARE_ERROR_KIND(PartlySentTimeout, TimeoutException);
HTTP_DECLARE_ERROR_KIND(ProtocolError, TransportError);
// A response body longer than the request's max_response_bytes, refused while it is read: its
// caller, which set the bound, can name what the bound was for.
HTTP_DECLARE_ERROR_KIND(ResponseTooLargeError, ProtocolError);
HTTP_DECLARE_ERROR_KIND(DecodingError, RequestError);
HTTP_DECLARE_ERROR_KIND(TooManyRedirects, RequestError);

#undef HTTP_DECLARE_ERROR_KIND

// A response arrived but its status marks a failure. Keeps the status code, the response's
// headers, the "host:port" of the server that answered and the head of its body (at most
// STATUS_ERROR_BODY_BYTES), which a caller reads to tell a server's own error document from a
// page of something in front of it. The body is the server's text: it never goes into a message.
class HTTPStatusError : public HTTPError {
 public:
  // An error document is short; a longer body is cut, and then reads as no JSON at all.
  static constexpr std::size_t STATUS_ERROR_BODY_BYTES = 8 * 1024;

  HTTPStatusError(std::string message, int status_code, Headers headers = {}, std::string endpoint = {},
                  std::string body = {});

  std::string class_name() const override { return "HTTPStatusError"; }

  int status_code() const noexcept { return _status_code; }
  // The response's headers; the reference lives as long as the error.
  const Headers& headers() const noexcept { return _headers; }
  // "host:port" of the request's URL ("127.0.0.1:8000", "[::1]:443"): who refused, never a
  // path, a query or credentials. Empty when not known.
  const std::string& endpoint() const noexcept { return _endpoint; }
  // The head of the response's body, as received (empty when it had none).
  const std::string& body() const noexcept { return _body; }

 private:
  int _status_code;
  Headers _headers;
  std::string _endpoint;
  std::string _body;
};

}  // namespace http
