// Neo4jGraphDataStore: the graph store over Neo4j's HTTP transactional Cypher endpoint.
//
//   vesk_datastore::Neo4jGraphDataStore store({.uri = "neo4j://db.internal", .user = "neo4j",
//                                               .password = pw, .max_connection_pool_size = 50});
//   co_await store.upsert_node(vesk_core::Node{.id = "a", .metadata = {{"name", "A"}}});
//   auto rows = co_await store.query("MATCH (n {id: $id}) RETURN n.name AS name", {{"id", "a"}});
//   co_await store.close();
//
// Each operation is one POST <base>/db/neo4j/tx/commit with Basic authentication: its
// statements run in one transaction, committed when all succeed and rolled back otherwise.
// The store's own statements are fixed texts that carry every value as a parameter and use
// no labels; the relationship upsert names its type through a dynamic type, which needs
// Neo4j 5.26 or later.
//
// Errors: a non-empty "errors" list in the answer (Neo4j sends it with status 200, and with
// 401 for bad credentials) raises ClientError, TransientError or DatabaseError with the
// server's code (neo4j_errors.hpp); another status outside 200-299 raises
// http::HTTPStatusError; a server that cannot be reached raises the HTTP layer's kinds
// (http::ConnectError, ...); a success answer that is not JSON raises host::JSONDecodeError, and
// one that is not the endpoint's JSON shape (a missing "results", "columns", "data" or "row", a
// column name that is not text, a wrong count of results or values) raises host::KeyError,
// host::TypeError or host::ValueError naming what it found.
//
// NOTE: at most max_connection_pool_size requests are in flight at once; later calls wait
// for a free slot in call order. Use the store from one event loop at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_datastore/graph/graph_data_store.hpp"

namespace vesk_datastore {

struct Neo4jGraphDataStoreOptions {
  // bolt://, neo4j://, their +s and +ssc forms, or the endpoint's own http(s):// base
  // (neo4j_uri.hpp).
  std::string uri;
  std::string user;
  std::string password;
  // Requests in flight at once, and idle connections kept. Below 1: host::ValueError.
  int max_connection_pool_size = 100;
  // PEM file of certificates to trust instead of the system's store (private CAs, tests).
  std::optional<std::string> ca_file;
  // Limit on each I/O step of a request (connect, write, each read) and on the whole request,
  // so a server that drips its answer cannot hold a caller for longer.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

class Neo4jGraphDataStore final : public BaseGraphDataStore,
                                  public MultiSeedGraphDataStore,
                                  public ClosableGraphDataStore {
 public:
  // Raises host::ValueError for a URI that resolve_neo4j_uri refuses and for a pool size
  // below 1 ("max_connection_pool_size must be at least 1"). Does no I/O.
  explicit Neo4jGraphDataStore(Neo4jGraphDataStoreOptions options);
  ~Neo4jGraphDataStore() override;
  Neo4jGraphDataStore(const Neo4jGraphDataStore&) = delete;
  Neo4jGraphDataStore& operator=(const Neo4jGraphDataStore&) = delete;

  // Raises host::TypeError "query parameters must be a mapping" for parameters that are
  // neither null nor a mapping.
  host::Task<std::vector<host::Json>> query(std::string query, host::Json parameters) override;
  host::Task<void> upsert_node(vesk_core::Node node) override;
  host::Task<void> upsert_relationship(vesk_core::Edge edge) override;
  // Node and relationship records carry Neo4j's elementId as "id". With a depth of 1 or more,
  // a node that has any relationship carries only its "id" and "name" properties (null when
  // unset): such a traversal always finds relationships, and its nodes serve as their
  // endpoints' names. Unlinked nodes, and every node at depth 0, carry all their properties.
  // Raises host::ValueError "depth must not be negative"; depth 0 gives the matching nodes
  // alone.
  host::Task<GraphTraversal> traverse_graph(host::Json node_properties, int depth = 2) override;
  // traverse_graph for every seed in one request: one statement for the nodes and one for the
  // relationships of all seeds, each record sent once. Raises as traverse_graph does, before
  // any request, for any one seed; host::ValueError for an answer row that names no seed of
  // the request.
  host::Task<SeedTraversals> traverse_graphs(std::vector<host::Json> seeds, int depth = 2) override;
  // Closes the idle connections; calling it again does nothing more. A later request opens
  // a new connection.
  host::Task<void> close() override;

  // The HTTP endpoint's "host:port" (the scheme's port when the base names none).
  std::string endpoint() const override;
  // The URI as given, the HTTP base it resolved to, the user and the pool size.
  const std::string& uri() const noexcept;
  const std::string& base_url() const noexcept;
  const std::string& user() const noexcept;
  int max_connection_pool_size() const noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace vesk_datastore
