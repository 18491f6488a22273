// How a Neo4j URI becomes the HTTP endpoint's base URL, and which URIs are refused.
#include <gtest/gtest.h>

#include <string>

#include "host/errors.hpp"
#include "vesk_datastore/graph/neo4j_uri.hpp"

namespace vesk_datastore {
namespace {

TEST(ResolveNeo4jUri, MapsEachSchemeToItsHttpBase) {
  struct Case {
    const char* uri;
    const char* base_url;
    bool verify;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7474", "http://127.0.0.1:7474", true},
      {"https://db.example:8443/", "https://db.example:8443", true},
      {"http://h/proxy/neo4j/", "http://h/proxy/neo4j", true},
      {"HTTP://h:1", "http://h:1", true},
      {"bolt://db.example", "http://db.example:7474", true},
      {"neo4j://db.example:7687", "http://db.example:7474", true},
      {"bolt+s://db.example", "https://db.example:7473", true},
      {"neo4j+s://db.example:7687/", "https://db.example:7473", true},
      {"bolt+ssc://db.example", "https://db.example:7473", false},
      {"neo4j+ssc://10.0.0.5", "https://10.0.0.5:7473", false},
      {"neo4j://[::1]", "http://[::1]:7474", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const ResolvedNeo4jUri resolved = resolve_neo4j_uri(c.uri);
    EXPECT_EQ(resolved.base_url, c.base_url);
    EXPECT_EQ(resolved.verify, c.verify);
  }
}

TEST(ResolveNeo4jUri, RefusesOtherUrisWithoutQuotingThem) {
  struct Case {
    const char* uri;
    const char* message;
  };
  const Case cases[] = {
      {"neo4j://db.example:7688", "Neo4j URI port must be absent or 7687 for a bolt or neo4j scheme"},
      {"bolt+s://db.example:7473", "Neo4j URI port must be absent or 7687 for a bolt or neo4j scheme"},
      {"bolt://db.example/graph", "Neo4j URI must not carry a path for a bolt or neo4j scheme"},
      {"neo4j://admin:hunter2@db.example", "Neo4j URI must not carry a user or password"},
      {"http://admin:hunter2@db.example", "Neo4j URI must not carry a user or password"},
      {"http://db.example?password=hunter2", "Neo4j URI must not carry a query or fragment"},
      {"ftp://db.example", "Unsupported Neo4j URI scheme: ftp"},
      {"db.example:7687", "Neo4j URI must name a host"},
      {"", "Neo4j URI is not a valid absolute URI"},
      {"not a uri hunter2", "Neo4j URI is not a valid absolute URI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    try {
      resolve_neo4j_uri(c.uri);
      ADD_FAILURE() << "no error raised";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.message().find("hunter2"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vesk_datastore
