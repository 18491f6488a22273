// Reading memory rows by id: what a maintenance step needs to know about rows it last saw
// some time ago.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include "elasticsearch/client.hpp"
#include "elasticsearch/indices.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

// The row of one multi-get document, or nothing when the document is not stored.
std::optional<vesk_core::Chunk> stored_row(const Json& document) {
  if (!document.is_object() || !document.contains("_id") || !document["_id"].is_string()) {
    throw host::ValueError("Elasticsearch memory read returned an invalid mget response");
  }
  // A document the store could not look up is neither present nor known to be gone.
  if (document.contains("error")) throw host::ValueError("Elasticsearch memory read returned a failed document");
  auto found = document.find("found");
  if (found == document.end() || !found->is_boolean()) {
    throw host::ValueError("Elasticsearch memory read returned an invalid mget response");
  }
  if (!found->get<bool>()) return std::nullopt;
  return chunk_from_elasticsearch_hit(document);
}

}  // namespace

host::Task<std::vector<vesk_core::Chunk>> ElasticsearchMemoryMaintenanceScanner::get_memories(
    std::vector<std::string> ids) {
  std::vector<std::string> wanted;
  std::set<std::string> distinct;
  for (std::string& id : ids) {
    if (!id.empty() && distinct.insert(id).second) wanted.push_back(std::move(id));
  }
  if (wanted.empty()) co_return std::vector<vesk_core::Chunk>{};

  Json response = co_await host::to_thread([client = _client, index = _collection_name, wanted] {
    return client->mget({.index = index, .ids = wanted, .source_includes = {"metadata"}}).body;
  });
  const Json* documents = nullptr;
  if (response.is_object()) {
    if (auto docs = response.find("docs"); docs != response.end() && docs->is_array()) documents = &*docs;
  }
  if (documents == nullptr) throw host::ValueError("Elasticsearch memory read returned an invalid mget response");

  // Every id asked must be answered: an id left out is not known to be gone.
  std::map<std::string, std::optional<vesk_core::Chunk>> answered;
  for (const Json& document : *documents) {
    std::optional<vesk_core::Chunk> row = stored_row(document);
    const std::string& id = document["_id"].get_ref<const std::string&>();
    if (!distinct.contains(id) || !answered.emplace(id, std::move(row)).second) {
      throw host::ValueError("Elasticsearch memory read returned an invalid mget response");
    }
  }
  if (answered.size() != wanted.size()) {
    throw host::ValueError("Elasticsearch memory read returned an incomplete mget response");
  }
  std::vector<vesk_core::Chunk> rows;
  for (const std::string& id : wanted) {
    if (std::optional<vesk_core::Chunk>& row = answered.at(id)) rows.push_back(std::move(*row));
  }
  co_return rows;
}

host::Task<bool> ElasticsearchMemoryMaintenanceScanner::memory_index_exists() {
  co_return co_await host::to_thread(
      [client = _client, index = _collection_name] { return client->indices().exists({.index = index}); });
}

}  // namespace vesk_memory::memory_maintenance
