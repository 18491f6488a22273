// Internal to the HTTP layer; do not include directly.
//
// What the transport needs of a request URL: where to connect and what to send as the
// request target and Host header.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace http::detail {

// Where a connection goes; connections are pooled per origin.
struct Origin {
  bool tls = false;
  std::string host;  // a name or an address, without IPv6 brackets
  std::string port;  // always set: 80 or 443 when the URL names none

  auto operator<=>(const Origin&) const = default;
};

struct RequestTarget {
  Origin origin;
  std::string target;       // origin-form: "/path?query" ("/" for an empty path)
  std::string host_header;  // host[:port], the port only when the URL names one
};

// Splits an absolute http or https URL. Raises host::ValueError for anything else.
RequestTarget split_request_url(std::string_view url);

// A base URL read once, so that joining a request path to it does not parse it again.
struct BaseUrl {
  std::string origin;  // "scheme://authority", escapes as written
  std::string path;    // the base path, always ending in "/"
  Origin endpoint;           // where its requests connect
  std::string host_header;  // the Host header of its requests
};

// Reads an absolute http or https base URL (its query and fragment are dropped). Raises
// host::ValueError for anything else.
BaseUrl parse_base_url(std::string_view base_url);

// join_url (http/url.hpp) with a base URL already read; `base` null stands for no base URL.
std::string join_url(const BaseUrl* base, std::string_view url);

// A request's URL (join_url, then add_query_params) and its split (split_request_url).
struct PreparedRequest {
  std::string url;
  RequestTarget target;
};

// The URL `url` is sent to with `params` (see join_url and add_query_params in http/url.hpp),
// split for the transport. A path relative to `base` is joined to the base read before, without
// parsing any URL again; the result is the same as the three steps one after another. Raises as
// they do.
PreparedRequest prepare_request(const BaseUrl* base, std::string_view url, const host::Json& params);

// `ref` (a Location value) resolved against the absolute URL `base`. Raises host::ValueError
// when either cannot be read.
std::string resolve_url(std::string_view base, std::string_view ref);

}  // namespace http::detail
