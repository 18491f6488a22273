// Knowledge-graph records: a node and a typed relationship between two nodes.
//
//   vesk_core::Node alice{.id = "alice", .type = "Person", .metadata = {{"name", "Alice"}}};
//   vesk_core::Edge knows{.id = "alice:KNOWS:bob", .source_id = "alice", .target_id = "bob",
//                         .type = "KNOWS"};
//   vesk_core::Node renamed = alice;  renamed.id = "alice-2";   // copy with changes
//
// Plain values: a copy is a deep copy, and changing it leaves the original as it was.
#pragma once

#include <string>

#include "host/json.hpp"

namespace vesk_core {

struct Node {
  std::string id;
  std::string type;
  host::Json metadata = host::Json::object();  // property name -> value

  bool operator==(const Node&) const = default;
};

struct Edge {
  std::string id;
  std::string source_id;  // id of the start node
  std::string target_id;  // id of the end node
  std::string type;       // the relation type
  host::Json metadata = host::Json::object();  // property name -> value

  bool operator==(const Edge&) const = default;
};

}  // namespace vesk_core
