// A recording in-process graph store for the knowledge client's tests: every call is logged
// in order; queries answer from a table keyed by text, traversals from a table keyed by the
// seed's properties; traversals can be held until several are in flight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/sync.hpp"
#include "vesk_datastore/graph/graph_data_store.hpp"

namespace vesk_memory::knowledge::graph_testing {

struct StoreCall {
  std::string operation;  // "query", "upsert_node", "upsert_relationship", "traverse_graph"
  std::string text;       // query text
  host::Json parameters;  // query parameters; node/edge as {"id"/"source_id", ...}; traversal properties
};

class FakeGraphStore : public vesk_datastore::BaseGraphDataStore, public vesk_datastore::ClosableGraphDataStore {
 public:
  host::Task<std::vector<host::Json>> query(std::string query, host::Json parameters) override {
    calls.push_back({"query", query, parameters});
    if (fail_query_at && ++queries == fail_query_at) throw host::RuntimeError("store down");
    auto it = rows_by_text.find(query);
    co_return it == rows_by_text.end() ? std::vector<host::Json>{} : it->second;
  }

  host::Task<void> upsert_node(vesk_core::Node node) override {
    calls.push_back({"upsert_node", "", {{"id", node.id}, {"type", node.type}, {"metadata", node.metadata}}});
    co_return;
  }

  host::Task<void> upsert_relationship(vesk_core::Edge edge) override {
    calls.push_back({"upsert_relationship", "",
                     {{"source_id", edge.source_id}, {"type", edge.type}, {"target_id", edge.target_id},
                      {"metadata", edge.metadata}}});
    co_return;
  }

  host::Task<vesk_datastore::GraphTraversal> traverse_graph(host::Json node_properties, int depth) override {
    calls.push_back({"traverse_graph", "", {{"node_properties", node_properties}, {"depth", depth}}});
    if (hold_traversals_until > 0) {
      ++in_flight;
      if (in_flight >= hold_traversals_until) traversals_may_go.set();
      co_await traversals_may_go.wait();
      --in_flight;
    }
    auto it = traversals.find(node_properties.dump());
    co_return it == traversals.end() ? vesk_datastore::GraphTraversal{} : it->second;
  }

  // Counted apart from `calls`: the loop-close clean-up runs it after the test's own calls.
  host::Task<void> close() override {
    ++close_count;
    co_return;
  }

  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const StoreCall& call : calls) names.push_back(call.operation);
    return names;
  }

  std::size_t count(const std::string& operation) const {
    std::size_t n = 0;
    for (const StoreCall& call : calls) n += call.operation == operation;
    return n;
  }

  std::vector<StoreCall> calls;
  std::map<std::string, std::vector<host::Json>> rows_by_text;
  std::map<std::string, vesk_datastore::GraphTraversal> traversals;  // by node_properties.dump()
  int close_count = 0;
  int fail_query_at = 0;  // the n-th query raises RuntimeError (0: none)
  int queries = 0;
  int hold_traversals_until = 0;  // traversals wait until this many are in flight (0: none)
  int in_flight = 0;
  host::Event traversals_may_go;
};

}  // namespace vesk_memory::knowledge::graph_testing
