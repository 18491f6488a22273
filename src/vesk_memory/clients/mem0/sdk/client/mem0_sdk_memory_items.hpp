// The shapes Mem0SDKClient gives the rows it reads straight from the engine's vector store:
// memory-item mappings (the engine's own listing shape) and SDK memory records (what update and
// delete act on). Do not include directly outside the client and its tests.
//
//   host::Json items = _format_vector_store_list_results(store->list(args));
//   host::Json records = _sdk_memory_records_from_results(items);
#pragma once

#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/base.hpp"
#include "vesk_memory/clients/mem0/core/memory_record.hpp"

namespace vesk_memory::clients::mem0_sdk_detail {

// One memory-item mapping per row, in row order: the engine's MemoryItem fields (without
// "score") from the payload's "data" ("" when missing), "hash" and normalised "created_at" /
// "updated_at"; then those of "user_id", "agent_id", "run_id", "actor_id", "role" the payload
// holds, at the top level; then "metadata" = the payload's other entries, when there are any.
// Raises what the timestamp normaliser raises.
host::Json _format_vector_store_list_results(std::vector<mem0::OutputData> memories_result);

// One SDK memory record per memory-item mapping, in order: {"memory_id", "content",
// "metadata" (a copy when a mapping, else {})} plus each of "created_at", "actor_id", "role",
// "user_id", "agent_id", "run_id" the row holds (null values too). Missing "id" or "memory"
// give null. Non-mapping rows are skipped.
host::Json _sdk_memory_records_from_results(const host::Json& results);

// The client template's record of an SDK memory record (the snapshot keys left out).
MemoryRecord _memory_record_from_sdk_record(const host::Json& record);

// A new flat mapping: a copy of `metadata` whose nested "metadata" mapping is lifted one level
// (nested values win); a null nested entry is dropped, any other kind stays. Not a mapping:
// an empty mapping.
host::Json _flatten_mem0_metadata(const host::Json& metadata);

}  // namespace vesk_memory::clients::mem0_sdk_detail
