// How a Neo4j connection URI becomes the base URL of its HTTP endpoint.
//
//   resolve_neo4j_uri("neo4j+s://db.example")  -> {"https://db.example:7473", verify = true}
//   resolve_neo4j_uri("http://h:7474/proxy/")   -> {"http://h:7474/proxy", verify = true}
//
// - http:// and https:// are the base itself; a path stays as a prefix (trailing "/" dropped).
// - bolt:// and neo4j:// map to http://<host>:7474; bolt+s:// and neo4j+s:// to
//   https://<host>:7473; bolt+ssc:// and neo4j+ssc:// to the same without certificate checks.
//   Only the default ports pair up, so their port must be absent or 7687.
// Raises host::ValueError for anything else: another scheme, no host, a user or password in
// the URI, a query or fragment, a path on a bolt/neo4j URI, another port. No message quotes
// the URI, which may hold credentials.
#pragma once

#include <string>
#include <string_view>

namespace vesk_datastore {

struct ResolvedNeo4jUri {
  std::string base_url;
  bool verify = true;  // check the server's certificate (https only)

  bool operator==(const ResolvedNeo4jUri&) const = default;
};

ResolvedNeo4jUri resolve_neo4j_uri(std::string_view uri);

}  // namespace vesk_datastore
