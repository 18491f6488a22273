// The statements the Neo4j stand-in knows and how it runs each on its in-memory graph
// (see neo4j_server.hpp). Written out here on purpose, apart from the code that sends them,
// so that a text drifting on either side is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "support/neo4j_server.hpp"

namespace test_support::neo4j {

// A statement Neo4j would refuse: the code and message go into the answer's "errors".
struct StatementError {
  std::string code;
  std::string message;
};

// The kind of `text` ("unknown" when it matches none of the known texts exactly).
std::string recognise(const std::string& text);
// The known text of `kind` (traversal texts for `depth`); "" for an unknown kind.
std::string text_of(const std::string& kind, int depth);
std::vector<std::string> client_kinds();
// Whether statements of `kind` only read the graph.
bool reads_only(const std::string& kind);

// The graph plus the counter for new element ids.
struct GraphState {
  Neo4jGraph graph;
  std::uint64_t next_id = 0;

  std::string new_element_id(const char* prefix) { return std::string(prefix) + ":stand-in:" + std::to_string(next_id++); }
};

// Runs one recognised statement; returns its answer {"columns": [...], "data": [{"row": [...]}]}.
// Throws StatementError for what Neo4j refuses.
host::Json run(GraphState& state, const std::string& kind, const std::string& text, const host::Json& parameters);

}  // namespace test_support::neo4j
