// BaseGraphDataStore: the graph database surface the knowledge client writes and reads
// through: raw parameterised queries, node and relationship upserts, and a traversal from
// seed nodes.
//
//   std::shared_ptr<vesk_datastore::BaseGraphDataStore> store = ...;
//   auto rows = co_await store->query("MATCH (n {id: $id}) RETURN n.id AS id", {{"id", "a"}});
//   co_await store->upsert_node(vesk_core::Node{.id = "a", .metadata = {{"name", "A"}}});
//   vesk_datastore::GraphTraversal t = co_await store->traverse_graph({{"name", "A"}}, 2);
//
// Nodes are found by their "id" property and relationships by (start "id", type, end "id");
// no operation uses labels. A store that holds resources also implements
// ClosableGraphDataStore, and one that traverses from several seeds in one round trip
// MultiSeedGraphDataStore (both found with dynamic_cast).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_core/graph.hpp"

namespace vesk_datastore {

// What one traversal found: node records {"id": store id, "properties": {...}} and
// relationship records {"id", "type", "properties", "start_node", "end_node"}, where
// start_node and end_node equal the "id" of node records. When relationships were found, a
// store may trim the properties of their nodes to "id" and "name": those nodes are read only
// for their names.
struct GraphTraversal {
  std::vector<host::Json> nodes;
  std::vector<host::Json> relationships;

  bool operator==(const GraphTraversal&) const = default;
};

class BaseGraphDataStore {
 public:
  virtual ~BaseGraphDataStore() = default;

  // The "host:port" the store's requests go to, for a failure to name who failed; empty for a
  // store that has none.
  virtual std::string endpoint() const { return {}; }

  // Runs one query with `parameters` (a mapping bound to the query's $-names). Returns one
  // mapping per result row, keyed by the RETURN aliases in their order; empty when nothing
  // matched.
  virtual host::Task<std::vector<host::Json>> query(std::string query, host::Json parameters) = 0;

  // Creates the node whose "id" property is node.id, or updates every node that has it:
  // each metadata entry becomes a property of the same name (a null value removes it).
  virtual host::Task<void> upsert_node(vesk_core::Node node) = 0;

  // Creates or updates the relationship of type edge.type from the node with "id"
  // edge.source_id to the node with "id" edge.target_id (a missing endpoint is created with
  // only its "id"); metadata entries become its properties as for nodes.
  virtual host::Task<void> upsert_relationship(vesk_core::Edge edge) = 0;

  // The distinct nodes and relationships within `depth` hops, in either direction, of every
  // node whose properties equal all entries of `node_properties`.
  virtual host::Task<GraphTraversal> traverse_graph(host::Json node_properties, int depth = 2) = 0;
};

// What the traversals of several seeds found, each record once: `nodes` and `relationships`
// hold the records (as GraphTraversal does), and the seed's lists the indexes of the records
// a traversal of that seed alone finds, in the order it gives them.
struct SeedTraversals {
  std::vector<host::Json> nodes;
  std::vector<host::Json> relationships;
  std::vector<std::vector<std::size_t>> nodes_of_seed;
  std::vector<std::vector<std::size_t>> relationships_of_seed;

  bool operator==(const SeedTraversals&) const = default;
};

// A store that traverses from several seeds at once.
class MultiSeedGraphDataStore {
 public:
  virtual ~MultiSeedGraphDataStore() = default;
  // What traverse_graph finds for each mapping of node properties in `seeds`, with one list
  // of indexes per seed, in their order; a record several seeds reach is held once. No seeds
  // give nothing. Any failure fails the whole call.
  virtual host::Task<SeedTraversals> traverse_graphs(std::vector<host::Json> seeds, int depth = 2) = 0;
};

// A store that holds connections and releases them at close().
class ClosableGraphDataStore {
 public:
  virtual ~ClosableGraphDataStore() = default;
  virtual host::Task<void> close() = 0;
};

}  // namespace vesk_datastore
