// Links the Elasticsearch maintenance store into the store factory. This file belongs to the
// adapter's object library: an object file on the link line is never dropped, so linking the
// adapter is what makes the factory able to build its scanner.
#include <memory>

#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

const bool registered = [] {
  register_elasticsearch_maintenance_scanner_builder(
      [](host::Value vector_store) -> std::shared_ptr<BaseMemoryMaintenanceStoreScanner> {
        return std::make_shared<ElasticsearchMemoryMaintenanceScanner>(
            ElasticsearchMemoryMaintenanceScanner::Options{.vector_store = std::move(vector_store)});
      });
  return true;
}();

}  // namespace
}  // namespace vesk_memory::memory_maintenance
