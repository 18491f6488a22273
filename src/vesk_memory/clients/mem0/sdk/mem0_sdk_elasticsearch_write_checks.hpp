// Internal to ElasticsearchDB (mem0_sdk_elasticsearch.hpp): what a write must meet before it is
// sent, and how a refusal of the index's field limit reaches the caller. Do not include
// elsewhere.
//
//   es_detail::require_storable_keys(payload, id);      // before anything is sent
//   es_detail::with_field_limit_named(index, id, [&] { write(); });
#pragma once

#include <functional>
#include <string>

#include "host/json.hpp"

namespace vesk_memory::clients::es_detail {

// Raises host::ValueError "Elasticsearch cannot store memory '<id>': metadata key '<key>' ..."
// for a payload key Elasticsearch refuses or would read as another shape
// (utils::metadata_key_defect).
void require_storable_keys(const host::Json& payload, const std::string& memory_id);

// Runs `write`. When Elasticsearch refuses a document because its new fields would pass the
// index's index.mapping.total_fields.limit, raises host::ValueError naming the limit and the
// memory instead of the client's error (every other error passes unchanged). Nothing of the
// refused document is stored. `memory_id` names the memory of a single write (a bulk item
// names its own).
void with_field_limit_named(const std::string& index, const std::string& memory_id,
                            const std::function<void()>& write);

}  // namespace vesk_memory::clients::es_detail
