// Library-owned metadata keys, and the one admission of a caller's metadata on a write.
//
//   AdmittedMetadata admitted = admit_caller_memory_metadata(caller_metadata);
//   metadata = settle_owner_keys(std::move(admitted.metadata), {memory_owner_values(row)});
//
// Pure: no state, no logging (the caller writes dropped_keys_warning()).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "vesk_memory/utils/caller_json.hpp"

namespace vesk_memory::utils {

// When a row was last returned by a search; written by the library only.
inline constexpr std::string_view MEMORY_RETRIEVED_AT_METADATA_KEY = "retrieved_at";

// The mark of the add that made a memory kept by a memory service, which makes the ids itself:
// after an add's answer is lost, the rows holding its mark are that add's own, never an earlier
// memory of the owner. Written by the library only, and left out of the rows a read answers.
inline constexpr std::string_view MEMORY_ADD_MARK_METADATA_KEY = "memory_add_mark";

// The keys that place a memory: the identifiers of its owner, its lane's marker ("role") and
// direction ("source", "target"), which the library writes on every row and every read
// selects by, and "metadata", a nested bag read as the memory's own entries (lifted over them
// when a memory is updated). A caller's value for one of them either repeats the memory's own
// (no change: accepted, and left out of what is stored, as the library writes these itself) or
// would move the memory to another owner or lane, or to none that can find it again: refused
// (settle_owner_keys). A read may still filter on them: a filter only narrows the owner's own
// rows.
inline constexpr std::array<std::string_view, 8> MEMORY_OWNER_METADATA_KEYS = {
    "source", "target", "role", "user_id", "agent_id", "run_id", "actor_id", "metadata"};

// The keys of the library's record of a memory, shown beside the caller's entries when a row
// is read: the row's "id"; the engine's stored text "data", its digest "hash" and its times
// "created_at" and "updated_at"; "event", the operation a returned row reports; "retrieved_at",
// the last search that returned it; the mark of the add that made it on a memory service. The
// store writes its own values for them, so a caller's value is left out of what is stored (a
// store would otherwise keep it in place of, or read it over, the library's).
inline constexpr std::array<std::string_view, 8> MEMORY_RECORD_METADATA_KEYS = {
    "id",         "data",         "hash", "event", "created_at", "updated_at", MEMORY_RETRIEVED_AT_METADATA_KEY,
    MEMORY_ADD_MARK_METADATA_KEY};

// The importance entries: the flag and when it was set. The importance argument of a write
// (AddArgs::is_important, UpdateArgs::is_important) writes them.
inline constexpr std::array<std::string_view, 2> MEMORY_IMPORTANCE_METADATA_KEYS = {"is_important",
                                                                                   "mark_important_at"};

// Who writes the importance entries of a write: its importance argument (an add's always, an
// update's when given), whose values win over the caller's metadata; or, for an update that
// leaves the argument out, the caller's metadata, stored as given.
enum class ImportanceEntries { by_argument, caller_may_set };

// A caller's metadata as admitted for a write.
struct AdmittedMetadata {
  // What may be stored: nothing for nothing or a JSON null, else a new mapping. The owner's
  // keys are still in it, for settle_owner_keys once the memory's own values are known.
  std::optional<host::Json> metadata;
  // The library's keys left out (record keys, and the importance entries the argument writes),
  // in the caller's order.
  std::vector<std::string> dropped;
};

// The caller's metadata of an add or update as it may be stored: every entry of `metadata`, in
// the given order, but the top-level keys of MEMORY_RECORD_METADATA_KEYS, and of
// MEMORY_IMPORTANCE_METADATA_KEYS when `importance` is by_argument (compared exactly, letter
// case included; keys of nested mappings are the caller's own). `metadata` is left unchanged.
// One linear walk refuses, with MemoryInputError naming the place (keys joined with '.', list
// positions as [i]):
//   - a key or text that is not well-formed UTF-8, a number JSON cannot carry (inf, -inf,
//     NaN) or an integer above 2^63 - 1, a mapping or list nested past MAX_CALLER_JSON_DEPTH
//     levels (refuse_metadata);
//   - a key no store reading dots as object paths keeps: "metadata key '<key>' cannot be
//     stored: <reason> (...)" (metadata_keys.hpp).
// A value that is not a mapping is refused as refuse_unless_metadata_mapping() says.
AdmittedMetadata admit_caller_memory_metadata(const std::optional<host::Json>& metadata,
                                              ImportanceEntries importance = ImportanceEntries::by_argument);

// The warning line that names the keys an admission left out ("metadata keys of the library's
// record left out of what is stored: hash, created_at; the library's own values stand"), or
// nothing when none was. Keys only, never values.
std::optional<std::string> dropped_keys_warning(const std::vector<std::string>& dropped);

// The memory's own values of the owner's keys, as a read of its stored `row` shows them: an
// entry of the row's "metadata" mapping, else the row's own top-level entry ("metadata" only
// from inside the mapping); a key it holds neither way is absent.
host::Json memory_owner_values(const host::Json& row);

// `metadata` without the owner's keys (MEMORY_OWNER_METADATA_KEYS), when each value the caller
// gives for one is the memory's own in every one of `owners` (the own values of each memory
// the write places: an add's lanes, an update's row; absent and JSON null alike). Otherwise,
// with nothing stored or changed, MemoryInputError "metadata key '<key>' differs from the
// memory's own; it would move the memory to another owner or lane", debug_info "metadata_key"
// and "error_type" "moves_memory". No value is echoed.
std::optional<host::Json> settle_owner_keys(std::optional<host::Json> metadata, std::span<const host::Json> owners);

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
//   "metadata value of '<path>' is an integer above 9223372036854775807; no store keeps it exactly
//   (store it as text)" (integer_out_of_range),
//   "metadata value of '<path>' nests deeper than 64 levels" (too_deep).
[[noreturn]] void refuse_metadata(const CallerJsonDefect& defect);

}  // namespace vesk_memory::utils
