/*
 * Writes an importance flag and its timestamp into metadata, reads the flag back, and uses it to
 * order rows, guard updates and pick deletable records. Both marking methods go through one
 * helper, so the flag and its time change together. Reading looks in a nested "metadata" mapping
 * first and then at the top level; sorting does this by reference, while the public lookup returns
 * a copy. The sort depends on the time written by marking, whereas deletion and update checks look
 * at the flag alone. Nothing is kept between calls except constant keys and a shared null value.
 */
#include "vesk_memory/clients/mem0/core/mem0_add_important_policy.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "host/value.hpp"
#include "vesk_memory/clients/mem0/core/mem0_filter_enhancer.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

host::Json important_memories_metadata(const std::optional<host::Json>& metadata) {
  require_metadata_mapping(metadata);
  // Works on a copy, which starts empty when the metadata is absent or is not an object after the
  // check above.
  host::Json filter = metadata && metadata->is_object() ? *metadata : host::Json::object();
  // Assigned last, so a caller's own value under this key is overwritten: {"is_important": false,
  // "topic": "x"} becomes {"is_important": true, "topic": "x"}.
  filter[str(MemoryMetadataCategory::IS_IMPORTANT)] = true;
  return filter;
}

namespace {

using vesk_core::Chunk;

// Earliest representable time: undated rows sort after every dated one.
constexpr host::UtcTime FALLBACK_TIME{
    std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};

host::Json& mark(host::Json& metadata, bool is_important, const host::Clock& clock) {
  // Checked before either key is written, so a refused value is left as it was.
  if (!metadata.is_object()) {
    throw host::in_own_words(host::TypeError("'" + std::string(host::py_type_name(metadata)) + "' object does not support item assignment"));
  }
  metadata[str(MemoryMetadataCategory::IS_IMPORTANT)] = is_important;
  // Marking an already important memory again renews its time and so moves it ahead in the sort;
  // clearing the flag overwrites the old time with null, so no stale time remains.
  metadata[str(MemoryMetadataCategory::MARK_IMPORTANT_AT)] =
      is_important ? host::Json(host::isoformat_utc(clock.now())) : host::Json(nullptr);
  return metadata;
}

// A row's sort time and its position in the input. Sorting these small pairs means a chunk is
// moved once, into the result, and not during the sort.
struct Dated {
  host::UtcTime time;
  std::size_t index;
};

// One shared null with static lifetime, so lookups that find nothing can still return a reference.
const host::Json& no_value() {
  static const host::Json none;
  return none;
}

// The entry `key` of a mapping, or nullptr. Walks the entries comparing lengths first: it runs
// a few times for every row a listing sorts, and the JSON type's own lookup compares whole texts.
const host::Json* policy_member(const host::Json& mapping, std::string_view key) {
  // The mapping must already be an object, since get_ref throws for another type; callers check
  // that first. The returned pointer refers into the mapping and is valid only while that mapping
  // is unchanged.
  for (const auto& [name, value] : mapping.get_ref<const host::Json::object_t&>())
    if (std::string_view(name) == key) return &value;
  return nullptr;
}

// Mem0AddImportantPolicy::get_nested_metadata_from_dict() without copying the value.
const host::Json& nested_value(const host::Json& metadata, std::string_view key) {
  if (!metadata.is_object() || metadata.empty()) return no_value();
  if (const host::Json* nested = policy_member(metadata, "metadata");
      nested != nullptr && nested->is_object() && !nested->empty()) {
    // A nested null falls through to the top level, but a nested false wins: with a top-level
    // true, {"metadata": {"is_important": false}} reads as not important.
    if (const host::Json* value = policy_member(*nested, key); value != nullptr && !value->is_null()) return *value;
  }
  const host::Json* value = policy_member(metadata, key);
  return value == nullptr ? no_value() : *value;
}

// Newest first; equal times keep their input order.
void sort_newest_first(std::vector<Dated>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Dated& a, const Dated& b) { return a.time > b.time; });
}

}  // namespace

host::Json& Mem0AddImportantPolicy::enrich_metadata(host::Json& metadata, bool is_important,
                                                    const host::Clock& clock) {
  return mark(metadata, is_important, clock);
}

host::Json& Mem0AddImportantPolicy::update_important_metadata(host::Json& existing_metadata,
                                                              bool is_important,
                                                              const host::Clock& clock) {
  return mark(existing_metadata, is_important, clock);
}

bool Mem0AddImportantPolicy::_is_important_value(const host::Json& value) {
  // Null, false and empty values end here. Boolean true passes, becomes the text "True" and
  // matches once lower-cased; the number 1 passes too but becomes "1" and does not match.
  if (!host::truthy(value)) return false;
  return host::lower(host::py_str(value)) == "true";
}

host::UtcTime Mem0AddImportantPolicy::_parse_timestamp(const host::Json& timestamp_str) {
  if (!timestamp_str.is_string()) return FALLBACK_TIME;
  const std::string& text = timestamp_str.get_ref<const std::string&>();
  if (const std::optional<host::UtcTime> stored = host::parse_isoformat_utc(text)) return *stored;
  const auto parsed = host::parse_iso8601(text);
  if (!parsed) return FALLBACK_TIME;
  // A time without an offset is taken as UTC: stored times are UTC, and comparing it with an
  // offset-carrying one must not fail. Computed without the range check of to_utc(): a time
  // just after 0001-01-01 with a positive offset still orders correctly.
  const auto offset = parsed->utc_offset.value_or(std::chrono::seconds::zero());
  // Subtracting the offset gives UTC: 02:00 at +03:00 becomes 23:00 of the previous day.
  return host::UtcTime{parsed->local.time_since_epoch() - offset};
}

host::Json Mem0AddImportantPolicy::_get_nested_metadata(const Chunk& chunk, std::string_view key) {
  return get_nested_metadata_from_dict(chunk.metadata, key);
}

host::Json Mem0AddImportantPolicy::get_nested_metadata_from_dict(const host::Json& metadata,
                                                                 std::string_view key) {
  if (!metadata.is_object() || metadata.empty()) return nullptr;
  const std::string name(key);
  if (const auto nested = metadata.find("metadata");
      nested != metadata.end() && nested->is_object() && !nested->empty()) {
    if (const auto value = nested->find(name); value != nested->end() && !value->is_null()) {
      return *value;
    }
  }
  const auto value = metadata.find(name);
  return value == metadata.end() ? host::Json(nullptr) : *value;
}

std::vector<Chunk> Mem0AddImportantPolicy::sort_chunks_by_importance(std::vector<Chunk> chunks) {
  static const std::string is_important_key = str(MemoryMetadataCategory::IS_IMPORTANT);
  static const std::string mark_key = str(MemoryMetadataCategory::MARK_IMPORTANT_AT);
  std::vector<Dated> important;
  std::vector<Dated> others;
  others.reserve(chunks.size());
  for (std::size_t index = 0; index < chunks.size(); ++index) {
    const host::Json& metadata = chunks[index].metadata;
    // The references returned here point into the chunk's metadata, so they are used up within
    // this pass, before any chunk is moved.
    if (_is_important_value(nested_value(metadata, is_important_key))) {
      important.push_back({_parse_timestamp(nested_value(metadata, mark_key)), index});
    } else {
      // created_at is read from the top level only; a nested bag is not consulted.
      const host::Json* created_at = &no_value();
      if (metadata.is_object()) {
        if (const host::Json* found = policy_member(metadata, "created_at")) created_at = found;
      }
      others.push_back({_parse_timestamp(*created_at), index});
    }
  }
  sort_newest_first(important);
  sort_newest_first(others);
  std::vector<Chunk> result;
  result.reserve(chunks.size());
  // Each index went into exactly one of the two groups, so no chunk is moved from twice and the
  // result has as many rows as the input.
  for (const Dated& row : important) result.push_back(std::move(chunks[row.index]));
  for (const Dated& row : others) result.push_back(std::move(chunks[row.index]));
  return result;
}

std::pair<bool, std::optional<std::string>> Mem0AddImportantPolicy::validate_update_important_memory(
    bool is_currently_important, const std::optional<std::string>& new_content,
    const std::optional<host::Json>& metadata) {
  // An ordinary memory accepts any change; the checks below apply only to important ones, and
  // content is tested first, so its reason is given when both are supplied.
  if (!is_currently_important) return {true, std::nullopt};
  if (new_content) return {false, "Cannot update content of important memory"};
  if (metadata && !metadata->is_null()) return {false, "Cannot update metadata of important memory"};
  return {true, std::nullopt};
}

std::vector<host::Json> Mem0AddImportantPolicy::filter_deletable_memories(
    const std::vector<host::Json>& memories) {
  const std::string is_important_key = str(MemoryMetadataCategory::IS_IMPORTANT);
  std::vector<host::Json> kept;
  for (const host::Json& memory : memories) {
    // One bad entry ends the whole call, and the records gathered so far are not returned.
    if (!memory.is_object()) {
      throw host::in_own_words(host::AttributeError("'" + std::string(host::py_type_name(memory)) + "' object has no attribute 'get'"));
    }
    const auto metadata = memory.find("metadata");
    // The flag is looked up inside the record's "metadata", including a further "metadata" mapping
    // within it; a flag beside "id" on the record itself has no effect. A record without metadata
    // yields null and is therefore kept as deletable.
    const host::Json nested = metadata == memory.end()
                                  ? host::Json(nullptr)
                                  : get_nested_metadata_from_dict(*metadata, is_important_key);
    if (!_is_important_value(nested)) kept.push_back(memory);
  }
  return kept;
}

}  // namespace vesk_memory::clients
