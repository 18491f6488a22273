// Shared timestamp rules for vector-memory retention: which instant counts as a stored row's
// last use.
//
//   RetentionTimestampResolution r = resolve_retention_timestamp(&row.metadata);
//   if (r.reference_timestamp && *r.reference_timestamp <= cutoff) ... stale ...
//
// A present "retrieved_at" counts with the row's readable "created_at" and "updated_at", the
// latest of them deciding (an owner's write is a use as much as a retrieval); without it, the
// later of "created_at" and "updated_at" counts, both needed. Stored values are read as text only: trimmed,
// "Z" meaning "+00:00", ISO 8601 (host::parse_iso8601), no offset meaning UTC; numbers and
// other kinds are never times. Pure functions: nothing raised for malformed data, nothing
// logged. The cutoff of a retention pass, shared by the vector and the history passes, is here
// too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::memory_maintenance {

// Safe timestamp outcome for one retention eligibility check.
// Invariant: has_invalid_retrieved_at implies no reference_timestamp.
struct RetentionTimestampResolution {
  // Absent: the row cannot be judged safely and must not be deleted on it.
  std::optional<host::UtcTime> reference_timestamp;
  // The row carries a "retrieved_at" that does not read as a time; its creation and update
  // times are then not consulted.
  bool has_invalid_retrieved_at = false;

  bool operator==(const RetentionTimestampResolution&) const = default;
};

// `metadata` may be null; null JSON or a value that is not a mapping counts as empty.
RetentionTimestampResolution resolve_retention_timestamp(const host::Json* metadata);
RetentionTimestampResolution resolve_retention_timestamp(const std::optional<host::Json>& metadata);

// The reference time alone, without the invalid-marker flag.
std::optional<host::UtcTime> resolve_retention_reference_timestamp(const host::Json* metadata);

struct RetentionEligibility {
  bool eligible = false;                // still stale: may be deleted
  bool malformed_retrieved_at = false;  // a present "retrieved_at" does not read as a time

  bool operator==(const RetentionEligibility&) const = default;
};

// Whether a row's stored metadata, as re-read just before its delete, still makes it a
// retention candidate: with a partition, not important, and with a reference time at or
// before `cutoff`. Every store's conditional delete asks this one rule.
RetentionEligibility retention_eligibility(const host::Json* metadata, host::UtcTime cutoff);

// Whether a row was created or updated at or after `since`: a scan's look-back window. A row
// with neither time readable falls outside it.
bool written_at_or_after(const host::Json* metadata, host::UtcTime since);

// The ids of a retention pass's candidates, each once, in the order given; a candidate without
// an id names nothing.
std::vector<std::string> distinct_candidate_ids(const std::vector<vesk_core::Chunk>& candidates);

// `run_started_at` minus `retention_days` whole days of 24 hours; host::OverflowError when that
// falls before year 1.
host::UtcTime retention_cutoff(host::UtcTime run_started_at, int retention_days);

}  // namespace vesk_memory::memory_maintenance
