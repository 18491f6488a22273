// The Neo4j graph store reading the HTTP Cypher endpoint's answers: the fuzzer's bytes are an
// answer script (support/answer_script.hpp) whose operation line picks what the store does.
//
//   query | upsert_node | upsert_relationship | traverse | traverse_seeds_only
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "support/answer_script.hpp"
#include "support/guard.hpp"
#include "support/scripted_target.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"

namespace {

using host::Json;
using vesk_datastore::Neo4jGraphDataStore;

using Operation = std::function<host::Task<void>(Neo4jGraphDataStore&)>;

// The first line of a script is looked up here, and a name missing from the table makes
// run_scripted_operation return -1 without serving an answer. The table is built at the first call
// and kept for the process, so the operations found in it stay valid across inputs. The two
// traversals pass the same first argument and differ in the second, 2 against 0.
const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"query",
       [](Neo4jGraphDataStore& s) -> host::Task<void> {
         co_await s.query("MATCH (n {id: $id}) RETURN n.id AS id, n.name AS name", {{"id", "a"}});
       }},
      {"upsert_node",
       [](Neo4jGraphDataStore& s) -> host::Task<void> {
         co_await s.upsert_node(vesk_core::Node{.id = "a", .metadata = {{"name", "A"}}});
       }},
      {"upsert_relationship",
       [](Neo4jGraphDataStore& s) -> host::Task<void> {
         co_await s.upsert_relationship(
             vesk_core::Edge{.source_id = "a", .target_id = "b", .type = "LIKES", .metadata = {{"since", 2020}}});
       }},
      {"traverse", [](Neo4jGraphDataStore& s) -> host::Task<void> { co_await s.traverse_graph({{"name", "A"}}, 2); }},
      {"traverse_seeds_only",
       [](Neo4jGraphDataStore& s) -> host::Task<void> { co_await s.traverse_graph({{"name", "A"}}, 0); }},
  };
  return table;
}

// Takes the operation by value so that the coroutine frame holds its own copy across suspensions.
// The store lives in that frame too, so each input gets a new one.
host::Task<void> run(Operation operation) {
  Neo4jGraphDataStore store({.uri = "http://127.0.0.1:7474", .user = "neo4j", .password = "secret"});
  co_await operation(store);
  // Reached only when the operation returned normally: a throw leaves the coroutine before this
  // line and destroys the store on the way out.
  co_await store.close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this before the first input, so the connection opener is replaced before a
  // store can ask for a connection.
  vesk_fuzz::initialise_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vesk_fuzz::run_scripted_operation(data, size, operations(),
                                           [](const auto& operation) { vesk_fuzz::run_on_loop(run(operation)); });
}
