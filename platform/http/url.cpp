#include "http/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "http/detail/url_parts.hpp"

namespace http {

namespace urls = boost::urls;

namespace {

// Appends `text` with every byte `keep` refuses written as "%XX" (upper-case hex). Runs of kept
// bytes go out in one append: every request's path and query goes through here.
template <class Keep>
void append_escaped(std::string& out, std::string_view text, Keep keep) {
  constexpr char HEX[] = "0123456789ABCDEF";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run_end = pos;
    while (run_end < text.size() && keep(static_cast<unsigned char>(text[run_end]))) ++run_end;
    out.append(text.data() + pos, run_end - pos);
    if (run_end == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[run_end]);
    const char escaped[3] = {'%', HEX[byte >> 4], HEX[byte & 0x0F]};
    out.append(escaped, 3);
    pos = run_end + 1;
  }
}

// Everything but RFC 3986's unreserved characters is escaped: the strictest form, which every
// server decodes the same way. Sized first and written in place: a filter tree sent as a query
// value escapes about every third byte, and growing the URL escape by escape cost more than
// writing the tree.
void append_strict(std::string& out, std::string_view text) {
  static constexpr auto UNRESERVED = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
      table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    return table;
  }();
  constexpr char HEX[] = "0123456789ABCDEF";
  std::size_t escaped = 0;
  for (const char c : text) escaped += UNRESERVED[static_cast<unsigned char>(c)] ? 0 : 1;
  const std::size_t start = out.size();
  const std::size_t needed = start + text.size() + 2 * escaped;
  // Geometric growth, as appending would: several values go into one URL.
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out.resize(needed);
  char* to = out.data() + start;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (UNRESERVED[byte]) {
      *to++ = c;
    } else {
      *to++ = '%';
      *to++ = HEX[byte >> 4];
      *to++ = HEX[byte & 0x0F];
    }
  }
}

std::string encode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  append_strict(out, text);
  return out;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A URL reference split at its first "#" (dropped) and then its first "?".
struct ReferenceParts {
  std::string_view path;
  std::optional<std::string_view> query;
};

ReferenceParts split_reference(std::string_view ref) {
  ref = ref.substr(0, ref.find('#'));
  const auto question = ref.find('?');
  if (question == std::string_view::npos) return {ref, std::nullopt};
  return {ref.substr(0, question), ref.substr(question + 1)};
}

// What may stand unescaped in a path or a query.
constexpr auto PATH_CHARS = urls::pchars + '/';
constexpr auto QUERY_CHARS = urls::pchars + '/' + '?';

// Appends `text` with what may not stand in it escaped, leaving the escapes already in it as
// written (an encoded "/" inside a segment must stay encoded). REQUIRES: every "%" in `text`
// starts a valid escape.
template <class CharSet>
void append_keeping_escapes(std::string& out, std::string_view text, const CharSet& allowed) {
  append_escaped(out, text, [&allowed](unsigned char c) { return c == '%' || allowed(static_cast<char>(c)); });
}

bool valid_escapes(std::string_view path, std::optional<std::string_view> query) {
  return urls::make_pct_string_view(path) && (!query || urls::make_pct_string_view(*query));
}

// "scheme://authority" followed by a path (empty or starting with "/") and optional query,
// both from caller text.
urls::url assemble(std::string_view origin, std::string_view path, std::optional<std::string_view> query,
                   std::string_view whole) {
  if (!valid_escapes(path, query)) throw host::ValueError("Invalid percent-escape in URL " + quoted(whole));
  std::string text(origin);
  append_keeping_escapes(text, path, PATH_CHARS);
  if (query) {
    text += '?';
    append_keeping_escapes(text, *query, QUERY_CHARS);
  }
  auto parsed = urls::parse_uri(text);
  if (!parsed) throw host::ValueError("Invalid URL " + quoted(whole));
  return urls::url(*parsed);
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-", ".", ended by ":".
bool has_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// An absolute http(s) URL. Scheme and authority are read strictly; path and query leniently.
// The URL's own words go with the message; the cause a default-level line may quote names the
// rule broken alone (a URL may carry a user's password or a key in its query).
urls::url parse_http_url(std::string_view text) {
  // "127.0.0.1:8000/v1" has no scheme; "localhost:8000/v1" would read as the scheme "localhost".
  const auto separator = text.find("://");
  if (!has_scheme(text) || separator == std::string_view::npos) {
    throw host::with_library_cause(host::ValueError("URL has no scheme: " + quoted(text)),
                                   "URL has no scheme (it must start with http:// or https://)");
  }
  const auto scheme_text = text.substr(0, text.find(':'));
  const auto authority_end = text.find_first_of("/?#", separator + 3);
  const auto head = text.substr(0, authority_end);
  auto parsed = urls::parse_uri(head);
  if (!parsed) throw host::ValueError("Invalid URL " + quoted(text));
  if (parsed->scheme_id() != urls::scheme::http && parsed->scheme_id() != urls::scheme::https) {
    throw host::with_library_cause(
        host::ValueError("Unsupported URL scheme " + quoted(scheme_text) + " in " + quoted(text)),
        "Unsupported URL scheme (it must be http or https)");
  }
  if (parsed->encoded_host().empty())
    throw host::with_library_cause(host::ValueError("URL has no host: " + quoted(text)), "URL has no host");
  if (!parsed->port().empty()) {
    const auto port = parsed->port();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      throw host::with_library_cause(host::ValueError("Invalid port in URL " + quoted(text)),
                                     "Invalid port in URL (it must be a number from 1 to 65535)");
    }
  }
  if (authority_end == std::string_view::npos) return urls::url(*parsed);
  auto parts = split_reference(text.substr(authority_end));
  return assemble(parsed->encoded_origin(), parts.path, parts.query, text);
}

void strip_leading_slashes(std::string_view& path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
  // Percent-decoding "%2E" gives "." back, but dot-segment removal (RFC 3986 5.2.4) only
  // matches the literal forms, so the escaped ones survive normalisation on the way.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return encode_strict(segment);
}

std::string join_url(std::string_view base_url, std::string_view url) {
  // An absolute `url` never needs the base, so a bad base only matters for a relative one.
  if (base_url.empty() || has_scheme(url)) return detail::join_url(nullptr, url);
  const detail::BaseUrl base = detail::parse_base_url(base_url);
  return detail::join_url(&base, url);
}

std::string query_value_text(const host::Json& value) {
  switch (value.type()) {
    case host::Json::value_t::null:
      return "";
    case host::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case host::Json::value_t::string:
      return value.get<std::string>();
    case host::Json::value_t::number_integer:
    case host::Json::value_t::number_unsigned:
      return value.dump();
    case host::Json::value_t::number_float:
      return host::py_str(value);
    default:
      return host::json_dumps(value, {.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS});
  }
}

namespace {

// Raises TypeError for `params` that is no mapping; true when it adds pairs.
bool has_query_pairs(const host::Json& params) {
  if (params.is_null()) return false;
  if (!params.is_object()) throw host::TypeError("query parameters must be a mapping");
  return !params.empty();
}

// Appends "key=value" for each pair `params` stands for, in order, after `separator` ("?" when
// the URL has no query yet, "&" otherwise). Each pair is unreserved characters and escapes
// only, so it goes after the URL as text.
void append_query_pairs(std::string& out, char separator, const host::Json& params) {
  auto append = [&](const std::string& key, const host::Json& value) {
    out += separator;
    append_strict(out, key);
    out += '=';
    // A text goes out as it is; only the other kinds need their text made.
    if (value.is_string()) append_strict(out, value.get_ref<const std::string&>());
    else append_strict(out, query_value_text(value));
    separator = '&';
  };
  for (const auto& [key, value] : params.items()) {
    if (value.is_array()) {
      for (const auto& item : value) append(key, item);
    } else {
      append(key, value);
    }
  }
}

}  // namespace

std::string add_query_params(std::string_view url, const host::Json& params) {
  if (!has_query_pairs(params)) return std::string(url);

  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) throw host::ValueError("Invalid URL " + quoted(url));

  // A present but empty query holds one empty parameter already. In a valid reference the
  // first "#" starts the fragment, which is dropped.
  std::string result(url.substr(0, url.find('#')));
  append_query_pairs(result, parsed->has_query() ? '&' : '?', params);
  return result;
}

namespace detail {

namespace {

Origin origin_of(const urls::url& parsed) {
  Origin origin;
  origin.tls = parsed.scheme_id() == urls::scheme::https;
  origin.host = parsed.host_address();
  origin.port = parsed.port().empty() ? (origin.tls ? "443" : "80") : std::string(parsed.port());
  return origin;
}

// host[:port], the port only when the URL names one.
std::string host_header_of(const urls::url& parsed) {
  if (!parsed.has_port() || parsed.port().empty()) return std::string(parsed.encoded_host());
  return std::string(parsed.encoded_host_and_port());
}

}  // namespace

RequestTarget split_request_url(std::string_view url) {
  const urls::url parsed = parse_http_url(url);
  RequestTarget result;
  result.origin = origin_of(parsed);
  result.target = parsed.encoded_path().empty() ? "/" : std::string(parsed.encoded_path());
  if (parsed.has_query()) {
    result.target += '?';
    result.target += parsed.encoded_query();
  }
  result.host_header = host_header_of(parsed);
  return result;
}

BaseUrl parse_base_url(std::string_view base_url) {
  const urls::url base = parse_http_url(base_url);
  BaseUrl result{.origin = std::string(base.encoded_origin()),
                 .path = std::string(base.encoded_path()),
                 .endpoint = origin_of(base),
                 .host_header = host_header_of(base)};
  if (result.path.empty() || result.path.back() != '/') result.path += '/';
  return result;
}

PreparedRequest prepare_request(const BaseUrl* base, std::string_view url, const host::Json& params) {
  if (base == nullptr || has_scheme(url)) {
    PreparedRequest prepared;
    prepared.url = add_query_params(join_url(base, url), params);
    prepared.target = split_request_url(prepared.url);
    return prepared;
  }
  // Relative to a base read before: the target is the base path, the escaped path and query,
  // then the pairs; the origin and Host header are the base's. Nothing is parsed again.
  auto parts = split_reference(url);
  auto relative = parts.path;
  strip_leading_slashes(relative);
  if (!valid_escapes(relative, parts.query)) throw host::ValueError("Invalid percent-escape in URL " + quoted(url));
  const bool pairs = has_query_pairs(params);
  PreparedRequest prepared;
  std::string& target = prepared.target.target;
  target.reserve(base->path.size() + url.size() + 16 + (pairs ? 32 * params.size() : 0));
  target = base->path;
  append_keeping_escapes(target, relative, PATH_CHARS);
  if (parts.query) {
    target += '?';
    append_keeping_escapes(target, *parts.query, QUERY_CHARS);
  }
  if (pairs) append_query_pairs(target, parts.query ? '&' : '?', params);
  prepared.url.reserve(base->origin.size() + target.size());
  prepared.url = base->origin;
  prepared.url += target;
  prepared.target.origin = base->endpoint;
  prepared.target.host_header = base->host_header;
  return prepared;
}

std::string join_url(const BaseUrl* base, std::string_view url) {
  if (has_scheme(url)) return std::string(parse_http_url(url).buffer());
  if (base == nullptr) throw host::ValueError("Relative URL " + quoted(url) + " needs a base URL");
  auto parts = split_reference(url);
  auto relative = parts.path;
  strip_leading_slashes(relative);
  return std::string(assemble(base->origin, base->path + std::string(relative), parts.query, url).buffer());
}

std::string resolve_url(std::string_view base, std::string_view ref) {
  const urls::url base_url = parse_http_url(base);
  auto parsed_ref = urls::parse_uri_reference(ref);
  if (!parsed_ref) throw host::ValueError("Invalid URL " + quoted(ref));
  urls::url resolved;
  auto outcome = urls::resolve(base_url, *parsed_ref, resolved);
  if (!outcome) throw host::ValueError("Cannot resolve URL " + quoted(ref));
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

}  // namespace detail

}  // namespace http
