// Mem0AddImportantPolicy: the importance flag of stored memories: marking it on metadata,
// reading it back, and ordering rows so important memories come first, newest first.
//
//   Mem0AddImportantPolicy::enrich_metadata(metadata, /*is_important=*/true);
//   std::vector<vesk_core::Chunk> ordered = Mem0AddImportantPolicy::sort_chunks_by_importance(rows);
//
// Stateless: every operation is static. Raises nothing of its own and logs nothing.
// NOTE: this flag rule ("true" in any case, or boolean true) is narrower than
// vesk_memory::utils::is_important_memory, which the maintenance passes use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::clients {

// The filter metadata that lists a caller's important memories: a copy of the caller's
// mapping (or an empty one) with "is_important" set to true. The caller's mapping is unchanged.
// Throws host::TypeError for set metadata that is not a mapping (require_metadata_mapping).
host::Json important_memories_metadata(const std::optional<host::Json>& metadata);

class Mem0AddImportantPolicy {
 public:
  // Sets "is_important" to the flag and "mark_important_at" to the current UTC time as
  // isoformat ("2025-01-01T12:00:00.123456+00:00", no fraction when the microseconds are
  // zero), or to null when the flag is false; both keys are always present afterwards.
  // Returns `metadata`, changed in place.
  // Throws host::TypeError when `metadata` is not a mapping.
  static host::Json& enrich_metadata(host::Json& metadata, bool is_important,
                                     const host::Clock& clock = host::system_clock());
  // The same marking, for the merged metadata of an update.
  static host::Json& update_important_metadata(host::Json& existing_metadata, bool is_important,
                                               const host::Clock& clock = host::system_clock());

  // Whether a stored flag counts as important: boolean true, or a text equal to "true" after
  // lower-casing (no trimming: " true", "1", "yes" and "on" do not count).
  static bool _is_important_value(const host::Json& value);

  // The instant an ISO-8601 text denotes; a text without an offset is read as UTC, so times
  // with and without offsets compare. Null, empty, non-text and unparsable values give the
  // earliest time, 0001-01-01T00:00:00 UTC.
  static host::UtcTime _parse_timestamp(const host::Json& timestamp_str);

  // get_nested_metadata_from_dict() on the row's metadata.
  static host::Json _get_nested_metadata(const vesk_core::Chunk& chunk, std::string_view key);

  // The value under `key` in the nested "metadata" mapping when that mapping is non-empty
  // and holds a non-null value there (an empty text or false included); else the top-level
  // value; null when neither exists or `metadata` is null, empty or not a mapping.
  static host::Json get_nested_metadata_from_dict(const host::Json& metadata, std::string_view key);

  // A new list: the important rows (nested "is_important") by nested "mark_important_at",
  // newest first, then the others by top-level "created_at", newest first. Both sorts are
  // stable; undated rows close their group. Times compare by the instant they denote.
  // Takes the rows by value: a caller that gives its list up (std::move) saves copying them.
  static std::vector<vesk_core::Chunk> sort_chunks_by_importance(std::vector<vesk_core::Chunk> chunks);

  // (allowed, reason): an important memory may only have its flag changed.
  // Reasons: "Cannot update content of important memory" (any new content, empty included),
  // then "Cannot update metadata of important memory" (any metadata, empty included; a JSON
  // null counts as none).
  static std::pair<bool, std::optional<std::string>> validate_update_important_memory(
      bool is_currently_important, const std::optional<std::string>& new_content,
      const std::optional<host::Json>& metadata);

  // The memory records (mappings with a "metadata" entry) that are not important, in order.
  // Throws host::AttributeError for an entry that is not a mapping.
  static std::vector<host::Json> filter_deletable_memories(const std::vector<host::Json>& memories);
};

}  // namespace vesk_memory::clients
