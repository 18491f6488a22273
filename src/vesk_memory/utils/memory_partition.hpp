// Ownership partition and importance flag of a stored memory row, read from its metadata.
//
//   std::optional<MemoryPartition> p = resolve_memory_partition(&chunk.metadata);
//   if (p && !is_important_memory(&chunk.metadata)) groups[*p].push_back(chunk);
//
// Pure functions: no state, no logging, no errors of their own. Missing or malformed values
// make the partition nothing and the importance false.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::utils {

// Who owns a stored row and in which direction it was written. Equal partitions hash alike,
// so a partition can key an unordered_map. No ordering.
//
// Every partition resolve_memory_partition() returns has non-empty, trimmed texts and:
//   role "user":      scope USER,      user_id == source, agent_id == target
//   role "assistant": scope ASSISTANT, user_id == target, agent_id == source
struct MemoryPartition {
  std::string role;
  MemoryScope scope;
  std::string user_id;
  std::string agent_id;
  std::string source;
  std::string target;

  bool operator==(const MemoryPartition&) const = default;
};

// The text trimmed of surrounding whitespace, or nothing when `value` is not a text or the
// trimmed text is empty.
std::optional<std::string> normalize_memory_metadata_text(const host::Json& value);

// The partition of a row from its "role", "source" and "target" metadata (trimmed; the role
// matched exactly, letter case included), or nothing. No other key is read: user and agent
// come only from source and target, directed by the role.
// `metadata` may be null (nothing); a null JSON or a non-mapping counts as empty.
std::optional<MemoryPartition> resolve_memory_partition(const host::Json* metadata);
std::optional<MemoryPartition> resolve_memory_partition(const std::optional<host::Json>& metadata);

// Whether the row's "is_important" marks it important: a boolean as is; a text that, trimmed
// and lower-cased, is "1", "true", "yes", "y" or "on". Every other value, the number 1
// included, is false; so are missing metadata and a missing key.
bool is_important_memory(const host::Json* metadata);
bool is_important_memory(const std::optional<host::Json>& metadata);

}  // namespace vesk_memory::utils

template <>
struct std::hash<vesk_memory::utils::MemoryPartition> {
  std::size_t operator()(const vesk_memory::utils::MemoryPartition& partition) const noexcept;
};
