// MemoryItem: one memory as the engine answers it, and the timestamp normaliser its rows use.
//
//   mem0::MemoryItem item{.id = "m1", .memory = "likes tea"};
//   host::Json row = item.model_dump(/*include_score=*/false);
//   std::optional<std::string> t = mem0::_normalize_iso_timestamp_to_utc("2025-01-31T12:00:00+02:00");
//   // "2025-01-31T10:00:00+00:00"
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"

namespace mem0 {

struct MemoryItem {
  std::string id;
  std::string memory;
  std::optional<std::string> hash;
  host::Json metadata;  // a mapping, or null
  std::optional<double> score;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // {"id", "memory", "hash", "metadata", "score", "created_at", "updated_at"} in this order,
  // absent values as null; "score" left out unless `include_score`.
  host::Json model_dump(bool include_score = true) const;

  bool operator==(const MemoryItem&) const = default;
};

// A stored timestamp as UTC ISO-8601 text with the offset "+00:00" (microseconds only when
// not zero). A time without offset is taken as UTC. Null gives nothing; a text that is no
// ISO-8601 date-time comes back unchanged; another value comes back as its text.
std::optional<std::string> _normalize_iso_timestamp_to_utc(const host::Json& value);
// The same as a JSON value (null for nothing), `value` itself moved in when it is already in
// that form, as stored rows' timestamps are: a read of many rows then copies none of them.
host::Json normalized_iso_timestamp_json(host::Json&& value);

}  // namespace mem0
