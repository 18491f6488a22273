/*
 * Lays out the Neo4j connection settings as a keyed map for the configuration; values go in
 * unchecked, empty ones included.
 */
#include "vesk_memory/configuration/knowledge_graph.hpp"

namespace vesk_memory::builder {

host::Value Neo4jGraphStoreConfig::to_config_dict() const {
  return host::Value::map({{"uri", uri},
                           {"user", user},
                           {"password", password},
                           {"max_connection_pool_size", max_connection_pool_size}});
}

}  // namespace vesk_memory::builder
