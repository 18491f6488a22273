/*
 * Turns one stored memory row and the caller's metadata into the values a graph contribution
 * needs. Metadata passes through layers: reserved keys are stripped, the namespace is set, then
 * the row's source and memory ids are written, so later layers win. Identity falls back from
 * arguments to row metadata to the memory partition. Functions share no state and return new
 * values.
 */
#include "vesk_memory/knowledge/orchestration/row_knowledge.hpp"

#include <algorithm>

#include "host/text.hpp"
#include "vesk_memory/knowledge/constants.hpp"
#include "vesk_memory/knowledge/models/memory_row_source.hpp"
#include "vesk_memory/utils/memory_partition.hpp"

namespace vesk_memory::knowledge {

namespace {

// The match is exact and case-sensitive, so "Graph_Namespace" is not reserved.
bool is_reserved(std::string_view key) {
  return std::ranges::find(RESERVED_KG_METADATA_KEYS, key) != std::end(RESERVED_KG_METADATA_KEYS);
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

host::Json _strip_reserved_kg_metadata(const host::Json& metadata) {
  host::Json stripped = host::Json::object();
  if (!metadata.is_object()) return stripped;
  for (const auto& [key, value] : metadata.items()) {
    if (!is_reserved(key)) stripped[key] = value;
  }
  return stripped;
}

host::Json _strip_reserved_kg_metadata(const std::optional<host::Json>& metadata) {
  return metadata ? _strip_reserved_kg_metadata(*metadata) : host::Json::object();
}

host::Json _build_knowledge_metadata_defaults(const host::Json& metadata) {
  host::Json scoped = _strip_reserved_kg_metadata(metadata);
  scoped[std::string(KG_GRAPH_NAMESPACE_METADATA_KEY)] = std::string(KG_DEFAULT_GRAPH_NAMESPACE);
  return scoped;
}

host::Json _build_knowledge_metadata_defaults(const std::optional<host::Json>& metadata) {
  // Absent metadata takes the same path as null, so the result still carries the namespace.
  return _build_knowledge_metadata_defaults(metadata ? *metadata : host::Json());
}

std::optional<std::string> _metadata_string_or_none(const host::Json& metadata, std::string_view key) {
  if (!metadata.is_object()) return std::nullopt;
  auto found = metadata.find(std::string(key));
  // A value of another type is not converted: a numeric id 42 counts as absent.
  if (found == metadata.end() || !found->is_string()) return std::nullopt;
  std::string trimmed = host::py_strip(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

KnowledgeIdentity _resolve_knowledge_identity(const vesk_core::Chunk& memory_chunk,
                                              const std::optional<std::string>& user_id,
                                              const std::optional<std::string>& agent_id) {
  // Only presence counts here, so an empty string in a full pair is returned as given; below, an
  // empty id counts as missing.
  if (user_id && agent_id) return {user_id, agent_id};
  const host::Json& metadata = memory_chunk.metadata;
  KnowledgeIdentity resolved{
      .user_id = non_empty(user_id) ? user_id : _metadata_string_or_none(metadata, "user_id"),
      .agent_id = non_empty(agent_id) ? agent_id : _metadata_string_or_none(metadata, "agent_id")};
  if (resolved.complete()) return resolved;
  // Both members come from the partition, even one already found, so the pair never mixes two
  // sources: a given user "u1" without an agent is replaced too.
  if (auto partition = utils::resolve_memory_partition(&metadata)) {
    return {partition->user_id, partition->agent_id};
  }
  return resolved;
}

std::string _build_memory_row_source_id(std::string_view memory_id) { return memory_row_source_id(memory_id); }

bool _is_ingestable_memory_chunk(const vesk_core::Chunk& memory_chunk) {
  // Content is tested for presence before it is dereferenced.
  return !memory_chunk.id.empty() && memory_chunk.content &&
         !host::py_strip(*memory_chunk.content).empty();
}

std::vector<vesk_inference::Message> _build_chunk_messages(const vesk_core::Chunk& memory_chunk) {
  return {vesk_inference::Message::user(memory_chunk.content.value_or(""))};
}

host::Json _merge_row_metadata(const vesk_core::Chunk& memory_chunk, const host::Json& overlay) {
  host::Json merged = memory_chunk.metadata.is_object() ? memory_chunk.metadata : host::Json::object();
  if (overlay.is_object()) {
    // The overlay is shallow: {"b":{"x":1}} under {"b":{"y":2}} gives {"b":{"y":2}}.
    for (const auto& [key, value] : overlay.items()) merged[key] = value;
  }
  return merged;
}

host::Json _build_chunk_knowledge_metadata(const host::Json& metadata,
                                           const vesk_core::Chunk& memory_chunk,
                                           std::string_view source_id) {
  host::Json contribution = _build_knowledge_metadata_defaults(metadata);
  // These two keys are not reserved, so stripping lets a caller's values through; writing them
  // last is what replaces those.
  contribution[std::string(KG_SOURCE_ID_METADATA_KEY)] = std::string(source_id);
  contribution[std::string(MEMORY_ID_METADATA_KEY)] = memory_chunk.id;
  return contribution;
}

}  // namespace vesk_memory::knowledge
