// ElasticsearchDB's side of the dedupe job's put-back records: the owner's deletes reach them.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/duplicate_put_back_index.hpp"

namespace vesk_memory::clients {

void ElasticsearchDB::owner_deleted_by_id(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& deleted) {
  if (requested.empty() && deleted.empty()) return;
  auto stands = [this](const std::string& id) -> std::optional<bool> {
    try {
      return get(id).has_value();
    } catch (const host::Exception&) {
      return std::nullopt;  // unknown: the record is void, the owner's delete final
    }
  };
  memory_maintenance::void_duplicate_put_backs_by_id(
      client(), memory_maintenance::duplicate_put_back_index_name(collection_name()), requested, deleted, stands);
}

void ElasticsearchDB::owner_deleted_scope(const std::optional<std::string>& user_id,
                                          const std::optional<std::string>& agent_id,
                                          const std::set<MemoryScope>& scopes) {
  memory_maintenance::void_duplicate_put_backs_of_scope(
      client(), memory_maintenance::duplicate_put_back_index_name(collection_name()), user_id, agent_id, scopes);
}

}  // namespace vesk_memory::clients
