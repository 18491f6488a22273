// Internal to ElasticsearchDB (mem0_sdk_elasticsearch.hpp): what a write must meet before it is
// sent, and how a refusal of the index's field limit reaches the caller. Do not include
// elsewhere.
//
//   es_detail::require_storable_keys(payload, id);      // before anything is sent
//   es_detail::require_readable_booleans(payloads, ids, boolean_keys, unmapped_keys);
//   es_detail::with_field_limit_named(index, id, [&] { write(); });
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace vesk_memory::clients::es_detail {

// Raises host::ValueError "Elasticsearch cannot store memory '<id>': metadata key '<key>' ..."
// for a payload key Elasticsearch refuses or would read as another shape
// (utils::metadata_key_defect).
void require_storable_keys(const host::Json& payload, const std::string& memory_id);

// Whether a boolean field takes `value`: true, false, the texts "true", "false" and "" (read
// as false), null, or a list of those. Any other value fails the whole document.
bool boolean_field_reads(const host::Json& value);

// The top-level keys of `payloads` holding a value a boolean field does not read.
std::set<std::string> keys_a_boolean_field_refuses(const std::vector<host::Json>& payloads);

// Raises host::ValueError "Elasticsearch cannot store memory '<id>': metadata key '<key>' ..."
// when a payload holds, under a key the index maps as booleans (`boolean_keys`), a value the
// field does not read. A key the index does not map yet (`unmapped_keys`) is mapped by its first
// value in the order the payloads are sent: a JSON boolean makes it a boolean field for the
// values after it.
void require_readable_booleans(const std::vector<host::Json>& payloads, const std::vector<std::string>& memory_ids,
                               const std::set<std::string>& boolean_keys, const std::set<std::string>& unmapped_keys);

// Runs `write`. When Elasticsearch refuses a document because its new fields would pass the
// index's index.mapping.total_fields.limit, raises host::ValueError naming the limit and the
// memory instead of the client's error (every other error passes unchanged). Nothing of the
// refused document is stored. `memory_id` names the memory of a single write (a bulk item
// names its own). Every failed bulk item is logged at warning level with its id, status, error
// type and reason.
void with_field_limit_named(const std::string& index, const std::string& memory_id,
                            const std::function<void()>& write);

}  // namespace vesk_memory::clients::es_detail
