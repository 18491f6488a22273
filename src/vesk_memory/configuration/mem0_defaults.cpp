/*
 * Turns the record of root options into a backend-option map; the free function applies this to
 * the shared const record, so a caller's edits to its map never reach the defaults.
 */
#include "vesk_memory/configuration/mem0_defaults.hpp"

namespace vesk_memory::backends {

host::Value Mem0BackendDefaults::to_backend_options() const {
  host::Value::Map options;
  options.insert_or_assign(std::string(MEM0_VERSION_KEY), version);
  options.insert_or_assign(std::string(MEM0_HISTORY_DB_PATH_KEY), history_db_path);
  options.insert_or_assign(std::string(MEM0_BACKEND_DISABLE_GRAPH_KEY), disable_graph);
  return host::Value(std::move(options));
}

host::Value build_default_mem0_backend_options() {
  return DEFAULT_MEM0_BACKEND_OPTIONS.to_backend_options();
}

}  // namespace vesk_memory::backends
