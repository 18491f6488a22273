/*
 * Turns a connection URI into the base URL for HTTP requests: it parses, refuses parts that have
 * no place in the base, then keeps an http(s) base or looks the scheme up in a fixed table. Each
 * refusal throws, so a returned value has passed every check for its scheme.
 */
#include "vesk_datastore/graph/neo4j_uri.hpp"

#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "host/errors.hpp"
#include "host/text.hpp"

namespace vesk_datastore {

namespace {

namespace urls = boost::urls;

constexpr std::string_view BOLT_DEFAULT_PORT = "7687";
constexpr std::string_view HTTP_PORT = "7474";
constexpr std::string_view HTTPS_PORT = "7473";

struct BoltScheme {
  std::string_view name;
  std::string_view http_scheme;
  std::string_view port;
  bool verify;
};

// Names are in lower case because they are compared with the lowered scheme; "Bolt+S" therefore
// finds the "bolt+s" row.
constexpr BoltScheme BOLT_SCHEMES[] = {
    {"bolt", "http", HTTP_PORT, true},          {"neo4j", "http", HTTP_PORT, true},
    {"bolt+s", "https", HTTPS_PORT, true},      {"neo4j+s", "https", HTTPS_PORT, true},
    {"bolt+ssc", "https", HTTPS_PORT, false},   {"neo4j+ssc", "https", HTTPS_PORT, false},
};

}  // namespace

ResolvedNeo4jUri resolve_neo4j_uri(std::string_view uri) {
  // The parsed view points into the characters of `uri`, so whatever is returned must be copied
  // into strings of its own.
  auto parsed = urls::parse_uri(uri);
  if (!parsed) throw host::ValueError("Neo4j URI is not a valid absolute URI");
  const urls::url_view& view = *parsed;
  // Credentials travel as the store's user and password, never inside the URI.
  if (view.has_userinfo()) throw host::ValueError("Neo4j URI must not carry a user or password");
  if (view.encoded_host().empty()) throw host::ValueError("Neo4j URI must name a host");
  if (view.has_query() || view.has_fragment())
    throw host::ValueError("Neo4j URI must not carry a query or fragment");

  const std::string scheme = host::lower(view.scheme());
  // encoded_host() keeps the brackets of an IPv6 literal, as a URL needs them.
  const std::string host_part(view.encoded_host());

  if (scheme == "http" || scheme == "https") {
    std::string base = scheme + "://" + host_part;
    // Without a port none is added, so the scheme's own default applies here, not 7474 or 7473.
    if (view.has_port()) base += ":" + std::string(view.port());
    // The path stays percent-encoded, and the loop drops every trailing slash: "/proxy//" becomes
    // "/proxy" and "/" becomes empty.
    std::string path(view.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    return {.base_url = base + path, .verify = true};
  }
  for (const BoltScheme& bolt : BOLT_SCHEMES) {
    if (scheme != bolt.name) continue;
    if (view.has_port() && view.port() != BOLT_DEFAULT_PORT)
      throw host::ValueError("Neo4j URI port must be absent or 7687 for a bolt or neo4j scheme");
    const std::string_view path = view.encoded_path();
    if (!path.empty() && path != "/")
      throw host::ValueError("Neo4j URI must not carry a path for a bolt or neo4j scheme");
    return {.base_url = std::string(bolt.http_scheme) + "://" + host_part + ":" + std::string(bolt.port),
            .verify = bolt.verify};
  }
  throw host::ValueError("Unsupported Neo4j URI scheme: " + scheme);
}

}  // namespace vesk_datastore
