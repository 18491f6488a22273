// Neo4jGraphStoreConfig: where the knowledge graph is stored, as a host hands it to
// builder.knowledge_graph.enable().
//
//   Neo4jGraphStoreConfig store{.uri = "bolt://localhost:7687", .user = "neo4j",
//                               .password = secret};          // pool size 100
//   host::Value settings = store.to_config_dict();
//
// Nothing is validated. NOTE: the password is kept, and written into every configuration
// copy, in plain form.
#pragma once

#include <string>

#include "host/value.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"

namespace vesk_memory::builder {

struct Neo4jGraphStoreConfig {
  std::string uri;
  std::string user;
  std::string password;
  int max_connection_pool_size = DEFAULTS.knowledge_graph_neo4j_max_connection_pool_size;

  // A new map: "uri", "user", "password", "max_connection_pool_size", in that order.
  host::Value to_config_dict() const;

  bool operator==(const Neo4jGraphStoreConfig&) const = default;
};

}  // namespace vesk_memory::builder
