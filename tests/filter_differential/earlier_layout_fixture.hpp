// An Elasticsearch memory index as the earlier version of the library left it: created with
// the earlier create body (verbatim), every other metadata key mapped by Elasticsearch's
// dynamic mapping as documents arrived (texts as analysed text with a "keyword" sub-field that
// leaves out texts longer than 256 characters, date-like texts as dates, whole numbers as long,
// other numbers as float).
//
//   TwoStores stores(lay_out_earlier_index, earlier_layout_rows());
//
// Or as the previous version's migration left it: the collection name an alias of
// "<collection>-vesk-memory-layout-2", an index with the previous layout (this version's, without
// the folded texts' template and the companion fields), whose documents hold no companions.
//
//   TwoStores stores(lay_out_previous_migration, earlier_layout_rows());
//   drop_companions(stores.elasticsearch_target());  // once the rows are stored
#pragma once

#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/indices.hpp"
#include "filter_differential/filter_differential_fixture.hpp"
#include "support/elasticsearch_target.hpp"
#include "support/engine_roads.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_migration.hpp"

namespace vesk_memory::filter_differential {

// The create body the earlier version sent for the memory index.
inline Json earlier_layout_create_body(int dims) {
  const Json keyword = {{"type", "keyword"}};
  const Json date = {{"type", "date"}, {"format", "strict_date_optional_time||epoch_millis"}};
  return {{"settings", {{"index", {{"number_of_replicas", 1}, {"number_of_shards", 5}, {"refresh_interval", "1s"}}}}},
          {"mappings",
           {{"properties",
             {{"text", {{"type", "text"}}},
              {"vector", {{"type", "dense_vector"}, {"dims", dims}, {"index", true}, {"similarity", "cosine"}}},
              {"metadata",
               {{"type", "object"},
                {"properties",
                 {{"user_id", keyword},
                  {"agent_id", keyword},
                  {"run_id", keyword},
                  {"actor_id", keyword},
                  {"role", keyword},
                  {"source", keyword},
                  {"target", keyword},
                  {"hash", keyword},
                  {"created_at", date},
                  {"updated_at", date},
                  {"retrieved_at", date}}}}}}}}}};
}

inline void lay_out_earlier_index(const test_support::ElasticsearchTarget& target) {
  target.client().indices().create(
      {.index = target.index(test_support::ENGINE_ROAD_COLLECTION), .body = earlier_layout_create_body(DIMS)});
}

// The index the previous version's migration moved the collection to.
inline std::string previous_migration_index(const test_support::ElasticsearchTarget& target) {
  return target.index(test_support::ENGINE_ROAD_COLLECTION) + std::string(clients::MIGRATED_INDEX_SUFFIX);
}

// The create body of the previous version's layout.
inline Json previous_layout_create_body(int dims) {
  Json templates = Json::array();
  for (const Json& entry : clients::DEFAULT_METADATA_DYNAMIC_TEMPLATES()) {
    if (!entry.contains("folded_texts")) templates.push_back(entry);
  }
  return {{"settings", clients::DEFAULT_INDEX_SETTINGS_BLOCK()},
          {"mappings",
           {{"date_detection", false},
            {"dynamic_templates", std::move(templates)},
            {"properties",
             {{"text", {{"type", "text"}}},
              {"vector", {{"type", "dense_vector"}, {"dims", dims}, {"index", true}, {"similarity", "cosine"}}},
              {"metadata", {{"type", "object"}, {"properties", clients::DEFAULT_METADATA_MAPPING_PROPERTIES()}}}}}}}};
}

inline void lay_out_previous_migration(const test_support::ElasticsearchTarget& target) {
  const std::string index = previous_migration_index(target);
  target.client().indices().create({.index = index, .body = previous_layout_create_body(DIMS)});
  target.client().indices().update_aliases(
      {{"actions",
        Json::array({{{"add", {{"index", index}, {"alias", target.index(test_support::ENGINE_ROAD_COLLECTION)}}}}})}});
}

// Writes every document of the previous migration's index again without the companions this
// version's store wrote beside its metadata, as the previous version stored them.
inline void drop_companions(const test_support::ElasticsearchTarget& target) {
  rewrite_documents(target, previous_migration_index(target), [](Json& source) {
    source.erase("folded");
    source.erase("keys");
  });
}

// The seed rows as the earlier layout can hold them: a float field refuses 1e300 (it has no
// finite single-precision value), so that row holds a number it can.
inline std::vector<SeedRow> earlier_layout_rows() {
  std::vector<SeedRow> rows = seed_rows();
  for (SeedRow& row : rows) {
    if (row.payload.contains("score") && row.payload["score"] == 1e300) row.payload["score"] = 1e30;
  }
  return rows;
}

}  // namespace vesk_memory::filter_differential
