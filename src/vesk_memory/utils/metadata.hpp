// Library-owned metadata keys, and the one admission of a caller's metadata on a write.
//
//   std::optional<host::Json> admitted = admit_caller_memory_metadata(caller_metadata);
//
// Pure: no state, no logging.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "host/json.hpp"

namespace vesk_memory::utils {

// When a row was last returned by a search; written by the library only.
inline constexpr std::string_view MEMORY_RETRIEVED_AT_METADATA_KEY = "retrieved_at";

// The keys that say whose a memory is: the direction ("source", "target") and the lane
// ("role") the library writes on every row, and the identifiers. A caller's value for one of
// them would move the memory to another owner (or to none that can find it again), so a
// write that names one is refused. A read may still filter on them: a filter only narrows the
// owner's own rows.
inline constexpr std::array<std::string_view, 7> MEMORY_OWNER_METADATA_KEYS = {
    "source", "target", "role", "user_id", "agent_id", "run_id", "actor_id"};

// The caller's metadata of an add or update as it may be stored: a new mapping with every
// entry of `metadata` except `retrieved_at` (dropped: the library's own), in the given order;
// nothing for nothing or a JSON null. Keys are compared exactly, letter case included.
// `metadata` is left unchanged.
// Throws MemoryInputError "metadata key '<key>' is reserved for the memory's owner; it cannot
// be set by the caller" for the first owner key it holds (MEMORY_OWNER_METADATA_KEYS),
// MemoryInputError "metadata key '<key>' cannot be stored: <reason> (...)" for a key no store
// reading dots as object paths keeps (metadata_keys.hpp), and host::AttributeError "'<type>' object has no attribute 'items'" for a value that is not a
// mapping.
std::optional<host::Json> admit_caller_memory_metadata(const std::optional<host::Json>& metadata);

}  // namespace vesk_memory::utils
