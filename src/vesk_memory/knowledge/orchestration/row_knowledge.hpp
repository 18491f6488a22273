// The row-level rules the knowledge orchestrator shares between add, update, delete and
// maintenance synchronisation: the graph-namespace scoping of metadata, a stored row's
// canonical identity, and how one memory row becomes the input of its graph contribution.
//
//   host::Json scoped = _build_knowledge_metadata_defaults(caller_metadata);  // namespace "memory"
//   KnowledgeIdentity who = _resolve_knowledge_identity(row, std::nullopt, std::nullopt);
//   std::string source_id = _build_memory_row_source_id(row.id);           // "kg-memory-row:<id>"
//
// Pure functions over values: nothing is read or written elsewhere, inputs are never changed,
// and nothing raises for mappings (a null or non-mapping metadata counts as empty).
// Do not include directly outside knowledge/orchestration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_inference/message.hpp"

namespace vesk_memory::knowledge {

// The metadata keys callers may not set; every knowledge flow removes them.
inline constexpr std::string_view RESERVED_KG_METADATA_KEYS[] = {"graph_namespace"};

// The (user, agent) pair of a stored row whatever its scope; a member is absent when it could
// not be established.
struct KnowledgeIdentity {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;

  bool complete() const noexcept { return user_id.has_value() && agent_id.has_value(); }
  bool operator==(const KnowledgeIdentity&) const = default;
};

// A new mapping of every entry of `metadata` except the reserved keys, in the input's order.
host::Json _strip_reserved_kg_metadata(const host::Json& metadata);
host::Json _strip_reserved_kg_metadata(const std::optional<host::Json>& metadata);

// _strip_reserved_kg_metadata(metadata), then "graph_namespace" = "memory" after the caller's
// keys. No other key (no application id) is forced.
host::Json _build_knowledge_metadata_defaults(const host::Json& metadata);
host::Json _build_knowledge_metadata_defaults(const std::optional<host::Json>& metadata);

// The text stored under `key`, trimmed, or nothing for an absent key, a non-text value or a
// blank text.
std::optional<std::string> _metadata_string_or_none(const host::Json& metadata, std::string_view key);

// The canonical identity of `memory_chunk`: the two given ids when both are present (the row
// is not read); else each given non-empty id or the row's trimmed "user_id" / "agent_id"; when
// a member is still missing, the row's memory partition (role, source, target) replaces both,
// and without a partition the pair found so far is returned.
KnowledgeIdentity _resolve_knowledge_identity(const vesk_core::Chunk& memory_chunk,
                                              const std::optional<std::string>& user_id,
                                              const std::optional<std::string>& agent_id);

// "kg-memory-row:" + memory id: the one contribution source id of a memory row.
std::string _build_memory_row_source_id(std::string_view memory_id);

// Whether the row can carry a contribution: a non-empty id and content that is not blank.
bool _is_ingestable_memory_chunk(const vesk_core::Chunk& memory_chunk);

// One user message holding the row's content unchanged.
std::vector<vesk_inference::Message> _build_chunk_messages(const vesk_core::Chunk& memory_chunk);

// The row's metadata (empty when it has none) with every entry of `overlay` written over it.
host::Json _merge_row_metadata(const vesk_core::Chunk& memory_chunk, const host::Json& overlay);

// _build_knowledge_metadata_defaults(metadata), then "kg_source_id" = `source_id` and
// "memory_id" = the row's id.
host::Json _build_chunk_knowledge_metadata(const host::Json& metadata,
                                           const vesk_core::Chunk& memory_chunk,
                                           std::string_view source_id);

}  // namespace vesk_memory::knowledge
