// An Elasticsearch memory index as the earlier version of the library left it: created with
// the earlier create body (verbatim), every other metadata key mapped by Elasticsearch's
// dynamic mapping as documents arrived (texts as analysed text with a "keyword" sub-field that
// leaves out texts longer than 256 characters, date-like texts as dates, whole numbers as long,
// other numbers as float).
//
//   TwoStores stores(lay_out_earlier_index, earlier_layout_rows());
#pragma once

#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/indices.hpp"
#include "filter_differential/filter_differential_fixture.hpp"
#include "support/elasticsearch_target.hpp"
#include "support/engine_roads.hpp"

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
