#include "vesk_memory/memory_maintenance/retention_utils.hpp"

#include <chrono>
#include <set>
#include <string>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "vesk_memory/utils/memory_partition.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// The instants a stored time may denote: years 1 to 9999.
constexpr host::UtcTime MIN_INSTANT{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
constexpr host::UtcTime MAX_INSTANT{
    std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} - std::chrono::microseconds{1}};

// One stored value as an instant: text only, trimmed, ISO 8601, no offset meaning UTC.
std::optional<host::UtcTime> _parse_utc_timestamp(const host::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text = host::py_strip(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  for (std::string::size_type at = text.find('Z'); at != std::string::npos;
       at = text.find('Z', at + 6)) {
    text.replace(at, 1, "+00:00");
  }
  const std::optional<host::ParsedDateTime> parsed = host::parse_iso8601(text);
  if (!parsed) return std::nullopt;
  // A reading without an offset keeps its clock reading, taken as UTC (never local time).
  const host::UtcTime instant =
      parsed->wall_as_utc() - parsed->utc_offset.value_or(std::chrono::seconds{0});
  // An offset can push a reading at the edge of the calendar past it; such a value cannot be
  // judged, like any other unreadable one.
  if (instant < MIN_INSTANT || instant > MAX_INSTANT) return std::nullopt;
  return instant;
}

const host::Json* find_value(const host::Json& metadata, std::string_view key) {
  const auto found = metadata.find(key);
  return found == metadata.end() ? nullptr : &*found;
}

}  // namespace

RetentionTimestampResolution resolve_retention_timestamp(const host::Json* metadata) {
  if (metadata == nullptr || !metadata->is_object()) return {};
  const std::optional<host::UtcTime> created = _parse_utc_timestamp(find_value(*metadata, "created_at"));
  const std::optional<host::UtcTime> updated = _parse_utc_timestamp(find_value(*metadata, "updated_at"));
  // The presence of the key decides whether the row was ever retrieved, whatever it holds (a
  // null included). An owner's write is a use too: a retrieval older than the last update or
  // creation never makes the row stale.
  if (const host::Json* retrieved_at =
          find_value(*metadata, utils::MEMORY_RETRIEVED_AT_METADATA_KEY)) {
    std::optional<host::UtcTime> reference = _parse_utc_timestamp(retrieved_at);
    if (!reference) return {.has_invalid_retrieved_at = true};
    for (const std::optional<host::UtcTime>& written : {created, updated}) {
      if (written && *written > *reference) reference = written;
    }
    return {.reference_timestamp = reference};
  }
  if (!created || !updated) return {};
  return {.reference_timestamp = *updated > *created ? *updated : *created};
}

RetentionTimestampResolution resolve_retention_timestamp(const std::optional<host::Json>& metadata) {
  return resolve_retention_timestamp(metadata ? &*metadata : nullptr);
}

std::optional<host::UtcTime> resolve_retention_reference_timestamp(const host::Json* metadata) {
  return resolve_retention_timestamp(metadata).reference_timestamp;
}

RetentionEligibility retention_eligibility(const host::Json* metadata, host::UtcTime cutoff) {
  if (!utils::resolve_memory_partition(metadata)) return {};
  if (utils::is_important_memory(metadata)) return {};
  const RetentionTimestampResolution resolution = resolve_retention_timestamp(metadata);
  if (resolution.has_invalid_retrieved_at) return {.eligible = false, .malformed_retrieved_at = true};
  if (!resolution.reference_timestamp) return {};
  return {.eligible = *resolution.reference_timestamp <= cutoff};
}

bool written_at_or_after(const host::Json* metadata, host::UtcTime since) {
  if (metadata == nullptr || !metadata->is_object()) return false;
  for (std::string_view key : {"created_at", "updated_at"}) {
    const std::optional<host::UtcTime> at = _parse_utc_timestamp(find_value(*metadata, key));
    if (at && *at >= since) return true;
  }
  return false;
}

host::UtcTime retention_cutoff(host::UtcTime run_started_at, int retention_days) {
  // Compared in whole days first, so a huge period cannot overflow the microsecond arithmetic;
  // the part of a day past midnight is less than one day, so this is exact.
  const std::chrono::days whole_days_since_min =
      std::chrono::floor<std::chrono::days>(run_started_at) -
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1};
  if (retention_days > whole_days_since_min.count()) throw host::OverflowError("date value out of range");
  return run_started_at - std::chrono::days{retention_days};
}

std::vector<std::string> distinct_candidate_ids(const std::vector<vesk_core::Chunk>& candidates) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    if (!candidate.id.empty() && seen.insert(candidate.id).second) ids.push_back(candidate.id);
  }
  return ids;
}

}  // namespace vesk_memory::memory_maintenance
