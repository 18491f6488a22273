// Graph documents: the nodes and relationships a graph transformer found in one text.
//
//   vesk_misc::GraphNode ana{.id = "Ana", .type = "Person", .properties = {{"name", "Ana"}}};
//   vesk_misc::GraphRelationship works{.source = ana, .target = acme, .type = "WORKS_AT"};
//   vesk_misc::GraphDocument doc{.nodes = {ana, acme}, .relationships = {works}};
//
// Plain values. A relationship carries copies of its endpoint nodes; an endpoint may be absent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace vesk_misc {

struct GraphNode {
  std::string id;
  std::string type = "Node";
  host::Json properties = host::Json::object();

  bool operator==(const GraphNode&) const = default;
};

struct GraphRelationship {
  std::optional<GraphNode> source;
  std::optional<GraphNode> target;
  std::string type = "Relationship";
  host::Json properties = host::Json::object();

  bool operator==(const GraphRelationship&) const = default;
};

struct GraphDocument {
  std::vector<GraphNode> nodes;
  std::vector<GraphRelationship> relationships;

  bool operator==(const GraphDocument&) const = default;
};

}  // namespace vesk_misc
