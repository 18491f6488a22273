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
#include "vesk_memory/utils/caller_json.hpp"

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

// The keys of the library's own record of a memory, written beside the caller's entries on
// every road: the row's "id"; the engine's stored text "data", its digest "hash" and its times
// "created_at" and "updated_at"; "metadata", the engine's own bag of entries (read before the
// top level for the importance entries, lifted over it when a memory is updated); "event",
// the operation a returned row reports; "retrieved_at", the last search that returned it.
// A caller's value for one of them would be overwritten, dropped, or read as the library's.
inline constexpr std::array<std::string_view, 8> MEMORY_RECORD_METADATA_KEYS = {
    "id", "data", "hash", "metadata", "event", "created_at", "updated_at", MEMORY_RETRIEVED_AT_METADATA_KEY};

// The importance entries: the flag and when it was set. The importance argument of a write
// (AddArgs::is_important, UpdateArgs::is_important) writes them.
inline constexpr std::array<std::string_view, 2> MEMORY_IMPORTANCE_METADATA_KEYS = {"is_important",
                                                                                   "mark_important_at"};

// Whether a write lets its caller set the importance entries through its metadata. Only an
// update that leaves its importance argument out does (the entries are then stored as given);
// an add's argument, and an update's when given, always write them, so the metadata may not.
enum class ImportanceEntries { reserved, caller_may_set };

// The caller's metadata of an add or update as it may be stored: a new mapping with every
// entry of `metadata`, in the given order; nothing for nothing or a JSON null. `metadata` is
// left unchanged. One linear walk refuses, with MemoryInputError naming the key or the place
// (keys joined with '.', list positions as [i]):
//   - a top-level key of the library's (compared exactly, letter case included): "metadata key
//     '<key>' is reserved for the memory's owner; it cannot be set by the caller"
//     (MEMORY_OWNER_METADATA_KEYS), "... is reserved for the library's record of the memory;
//     it cannot be set by the caller" (MEMORY_RECORD_METADATA_KEYS), "... is reserved for the
//     importance flag; it is set by the is_important argument" (MEMORY_IMPORTANCE_METADATA_KEYS
//     unless `importance` is caller_may_set); debug_info "reserved_key";
//   - a key or text that is not well-formed UTF-8, a number JSON cannot carry (inf, -inf,
//     NaN), a mapping or list nested past MAX_CALLER_JSON_DEPTH levels (refuse_metadata);
//   - a key no store reading dots as object paths keeps: "metadata key '<key>' cannot be
//     stored: <reason> (...)" (metadata_keys.hpp).
// A value that is not a mapping is refused as refuse_unless_metadata_mapping() says.
std::optional<host::Json> admit_caller_memory_metadata(const std::optional<host::Json>& metadata,
                                                       ImportanceEntries importance = ImportanceEntries::reserved);

// The shape every operation's `metadata` argument must have, reads and writes alike: nothing,
// JSON null, or a mapping of keys to values. Anything else (a list, a text, a number, a
// boolean) is refused with MemoryInputError "metadata must be a mapping of keys to values, got
// a <kind>", debug_info {"class_name", "argument": "metadata", "error_type": "not_a_mapping",
// "got": <kind>}, before anything is read or stored. A list of two items whose first is a text
// is what the braced C++ `.metadata = {{"topic", "food"}}` makes (nlohmann reads one pair as a
// list); it could as well be a list of two tags, so it is refused too, and the message shows
// the unambiguous spelling `host::Json::object({{"topic", "food"}})`. No value is echoed.
void refuse_unless_metadata_mapping(const std::optional<host::Json>& metadata);

// Throws the MemoryInputError that reports `defect` of a caller's metadata, debug_info
// "metadata_key" (the place) and "error_type":
//   "metadata key <n> of <'path' | the metadata> is not valid UTF-8" (invalid_utf8),
//   "metadata value of '<path>' is not valid UTF-8" (invalid_utf8),
//   "metadata value of '<path>' is not a finite number; JSON has no inf, -inf or NaN"
//   (non_finite_number),
//   "metadata value of '<path>' nests deeper than 64 levels" (too_deep),
// or the reserved-key refusal above.
[[noreturn]] void refuse_metadata(const CallerJsonDefect& defect);

}  // namespace vesk_memory::utils
