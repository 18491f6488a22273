// URL helpers of the HTTP layer: joining a request path to a base URL, writing query
// parameters, and encoding one path segment.
//
//   http::join_url("http://h:8000/api", "/memories")   == "http://h:8000/api/memories"
//   http::add_query_params("http://h/m", {{"ids", {1, 2}}, {"q", "a b"}})
//                                                        == "http://h/m?ids=1&ids=2&q=a%20b"
//   "memories/" + http::encode_path_segment("a/b")      == "memories/a%2Fb"
//
// Percent-encoding is Boost.URL's; nothing here escapes characters by hand.
#pragma once

#include <string>
#include <string_view>

#include "host/json.hpp"

namespace http {

// Percent-encodes `segment` so that it stays exactly one path segment: every byte except
// ASCII letters, digits and "-._~" is escaped ("/", "?", "#", "%", spaces, non-ASCII UTF-8).
// A segment that is exactly "." or ".." becomes "%2E" or "%2E%2E", so no server or proxy
// removes it as a dot segment.
// NOTE: the empty text stays empty; a caller that puts it into a path gets an empty segment.
std::string encode_path_segment(std::string_view segment);

// The URL a request goes to.
// - `url` with a scheme ("http://...", "https://...") is absolute and used as it is.
// - Otherwise `url` is a path (with an optional "?query"), always relative to the base URL's
//   path: the base path gets one "/" at its end unless it has one, and every leading "/" of
//   `url` is dropped, so "memories", "/memories" and "//memories" on "http://h/api" all give
//   "http://h/api/memories". The base URL's own query and fragment are not kept.
// Characters not allowed in a path or query are escaped; existing escapes stay as written.
// A fragment ("#...") is dropped: it is never sent.
// Raises host::ValueError for a malformed URL, a scheme other than http and https, a host
// that is missing, and a relative `url` with an empty `base_url`.
std::string join_url(std::string_view base_url, std::string_view url);

// Appends query parameters to the query of `url` (after any it already has). `params` is a
// mapping (a null or an empty mapping adds nothing); each entry becomes "key=value":
// - text as it is; integers and floats as decimal text (floats as Python's str(): 1.5, 1e-05);
//   true and false as "true" and "false"; null as the empty value ("key=");
// - a list as the key repeated once per item, in order (an empty list adds nothing); an item
//   that is itself a list or mapping is written as JSON text;
// - a mapping as compact JSON text ({"a":1}), non-ASCII kept as UTF-8.
// Keys and values are percent-encoded (everything but letters, digits and "-._~"), so a
// space is "%20" and "+", "&", "=" are escaped.
// Raises host::TypeError "query parameters must be a mapping" when `params` is another kind.
std::string add_query_params(std::string_view url, const host::Json& params);

// The query-string text of one scalar query value, by the rules above.
std::string query_value_text(const host::Json& value);

}  // namespace http
