// The knowledge records passed between extraction, contribution building, storage, traversal
// and retrieval.
//
//   ExtractedGraphPayload payload{.nodes = {alice}, .facts = {"Alice -[KNOWS]-> Bob"}};
//   KnowledgeFact fact{.fact_id = "f1", .text = "Alice knows Bob", .entities = {"Alice", "Bob"}};
//   vesk_core::Chunk row = fact.to_chunk();
//   KnowledgeFact rescored = fact;  rescored.score = 0.4;   // copy with a replacement
//
// Plain values: a copy is a deep copy (lists, mappings, nodes and edges included) and changing
// it leaves the original as it was. Metadata and property mappings are JSON objects keyed by
// text; list and mapping fields default to empty ones of their own.
// NOTE: the records check nothing (an empty source_id is a valid field value); the builders
// that make them do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_core/graph.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/knowledge/constants.hpp"

namespace vesk_memory::knowledge {

// What one text-to-graph extraction produced.
struct ExtractedGraphPayload {
  std::vector<vesk_core::Node> nodes;
  std::vector<vesk_core::Edge> edges;
  std::vector<std::string> facts;               // optional one-line fact summaries
  host::Json metadata = host::Json::object();   // extraction metadata

  bool operator==(const ExtractedGraphPayload&) const = default;
};

// One extraction's nodes, edges and facts, owned by one source.
struct GraphContribution {
  std::string source_id;  // the stable contribution identifier
  // Canonical user and agent ids: always the user's and the agent's, whatever the scope of
  // the memory row (a row's source/target metadata swap with it; these never do).
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::vector<vesk_core::Node> nodes;
  std::vector<vesk_core::Edge> edges;
  std::vector<std::string> facts;
  host::Json metadata = host::Json::object();

  bool operator==(const GraphContribution&) const = default;
};

// Which contribution to detach from the graph after a memory row was deleted.
struct KnowledgeDeleteTarget {
  std::string memory_id;
  std::string source_id;
  std::optional<std::string> user_id;   // for observability
  std::optional<std::string> agent_id;  // for observability
  host::Json metadata = host::Json::object();  // scope: graph namespace, application id

  bool operator==(const KnowledgeDeleteTarget&) const = default;
};

// One fact found by graph traversal.
struct KnowledgeFact {
  std::string fact_id;
  std::string text;  // the user-facing rendering
  std::optional<double> score;
  std::vector<std::string> entities;
  std::vector<std::string> relations;
  std::vector<std::string> path;  // the traversal path, when known
  host::Json metadata = host::Json::object();
  std::string source = std::string(KG_SOURCE_KIND_VALUE);  // the source kind

  // The fact as a result row: id = fact_id, content = text, score = score (absent stays
  // absent), metadata = a copy of `metadata` with "kg_source_kind", "kg_fact_id",
  // "kg_entities", "kg_relations" and "kg_path" set, in that order, replacing entries of the
  // same names. Empty lists are written as empty lists. The rvalue form moves the fact's
  // members into the row instead of copying them.
  vesk_core::Chunk to_chunk() const&;
  vesk_core::Chunk to_chunk() &&;

  bool operator==(const KnowledgeFact&) const = default;
};

// One starting point of a graph traversal.
struct KnowledgeSeed {
  host::Json node_properties = host::Json::object();  // property matchers for the start nodes
  std::string seed_text;                              // for debugging and observability
  std::optional<double> score;
  std::string source = "heuristic";  // the resolver that made it

  bool operator==(const KnowledgeSeed&) const = default;
};

}  // namespace vesk_memory::knowledge
