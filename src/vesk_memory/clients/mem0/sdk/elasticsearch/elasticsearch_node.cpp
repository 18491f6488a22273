/*
 * Turns a configured host and an optional separate port into one node URL. The text is stripped,
 * checked and given a scheme, then split into authority and path so the port can be joined or
 * compared in the right place. Refusals go through one helper, which masks credentials in the host
 * it quotes.
 */
#include "vesk_memory/clients/mem0/sdk/elasticsearch/elasticsearch_node.hpp"

#include <algorithm>
#include <charconv>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"

namespace vesk_memory::clients {
namespace {

constexpr std::string_view SCHEME_SEPARATOR = "://";

// `host` as an error may show it: a user and password in it read "***".
std::string shown_host(std::string_view host) {
  const std::size_t scheme = host.find(SCHEME_SEPARATOR);
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + SCHEME_SEPARATOR.size();
  const std::size_t end = std::min(host.find_first_of("/?#", start), host.size());
  const std::size_t at = host.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(host);
  return std::string(host.substr(0, start)) + "***" + std::string(host.substr(at));
}

[[noreturn]] void refuse_host(std::string_view host, const std::string& why) {
  throw host::in_own_words(host::ValueError("Elasticsearch host " + host::py_repr_text(shown_host(host)) + " " + why));
}

bool is_port_number(std::string_view text) {
  unsigned value = 0;
  // Parsing into an unsigned takes no sign or leading space, and reports overflow as an error. The
  // end check refuses trailing text such as "9200x".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

// The position of the port's ":" in `authority`, or npos; a bracketed IPv6 address holds colons
// of its own.
std::size_t port_colon(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  const std::size_t host_start = at == std::string_view::npos ? 0 : at + 1;
  const std::size_t colon = authority.rfind(':');
  // A colon before the host belongs to the credentials, as in "u:p@es". One before the closing
  // bracket belongs to the address: "[::1]" has no port, while "[::1]:9200" gives position 5.
  if (colon == std::string_view::npos || colon < host_start) return std::string_view::npos;
  const std::size_t bracket = authority.rfind(']');
  if (bracket != std::string_view::npos && bracket > colon) return std::string_view::npos;
  return colon;
}

}  // namespace

std::string elasticsearch_node_url(std::string_view host, std::optional<std::string_view> port, bool use_ssl) {
  const std::string_view given = host::py_strip_view(host);
  if (given.empty()) refuse_host(host, "is blank");
  if (given.find_first_of("?#") != std::string_view::npos)
    refuse_host(host, "carries a query or a fragment; give the node's address and path only");
  std::string url(given);
  // From here on the URL holds a separator, so the search below cannot fail.
  if (url.find(SCHEME_SEPARATOR) == std::string::npos) url = (use_ssl ? "https://" : "http://") + url;

  const std::size_t authority_start = url.find(SCHEME_SEPARATOR) + SCHEME_SEPARATOR.size();
  std::size_t authority_end = url.find('/', authority_start);
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string authority = url.substr(authority_start, authority_end - authority_start);
  std::string path = url.substr(authority_end);
  // The client adds the "/" every request path starts with.
  while (!path.empty() && path.back() == '/') path.pop_back();

  // Without a separate port the authority is kept as written, and a port inside it is not checked.
  if (port) {
    const std::string_view wanted = host::py_strip_view(*port);
    if (!is_port_number(wanted))
      refuse_host(host, "is given the port " + host::py_repr_text(*port) + ", not a number from 1 to 65535");
    const std::size_t colon = port_colon(authority);
    if (colon == std::string::npos) {
      authority += ":" + std::string(wanted);
    } else if (std::string_view(authority).substr(colon + 1) != wanted) {
      refuse_host(host, "names the port " + authority.substr(colon + 1) + " and the port " + std::string(wanted) +
                            " is given beside it; give the port once");
    }
  }
  return url.substr(0, authority_start) + authority + path;
}

}  // namespace vesk_memory::clients
