#include "vesk_memory/memory_maintenance/store/put_back_document.hpp"

#include <utility>

#include "vesk_memory/clients/mem0/sdk/put_back_records.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/utils/memory_partition.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

// The document of `record`.
Json put_back_document_of(const DuplicatePutBack& record) {
  namespace f = put_back_fields;
  Json document{{f::DUPLICATE_ID, record.duplicate.id},
                {f::KEPT_ID, record.kept.id},
                {f::KEPT_DELETED_WHILE_STANDING, record.kept_deleted_while_standing},
                {f::RECORD,
                 {{"payload", record.duplicate.payload},
                  {"vector", record.duplicate.vector},
                  {"kept", {{"id", record.kept.id},
                            {"content", record.kept.content ? Json(*record.kept.content) : Json(nullptr)},
                            {"metadata", record.kept.metadata.is_object() ? record.kept.metadata : Json::object()}}}}}};
  // The owner as the owner's deletes select memories: by direction. A duplicate whose direction
  // cannot be read belongs to both scopes of the owner its payload names, so that a scope
  // delete never misses it.
  const Json& payload = record.duplicate.payload;
  if (const std::optional<utils::MemoryPartition> partition = utils::resolve_memory_partition(&payload)) {
    document[f::USER_ID] = partition->user_id;
    document[f::AGENT_ID] = partition->agent_id;
    document[f::SCOPES] = Json::array({str(partition->scope)});
  } else if (payload.is_object()) {
    for (const char* key : {"user_id", "agent_id"}) {
      if (payload.contains(key) && payload[key].is_string()) document[key] = payload[key];
    }
    document[f::SCOPES] = Json::array({str(MemoryScope::USER), str(MemoryScope::ASSISTANT)});
  }
  return document;
}

// The record of a document's source, or nothing for one that is not a record (left in place,
// never replayed).
std::optional<DuplicatePutBack> put_back_record_of(const Json& source) {
  namespace f = put_back_fields;
  if (!source.is_object()) return std::nullopt;
  const Json id = source.value(f::DUPLICATE_ID, Json());
  const Json record = source.value(f::RECORD, Json());
  if (!id.is_string() || id.get_ref<const std::string&>().empty() || !record.is_object()) return std::nullopt;
  const Json payload = record.value("payload", Json());
  const Json vector = record.value("vector", Json());
  const Json kept = record.value("kept", Json());
  if (!payload.is_object() || !vector.is_array() || vector.empty() || !kept.is_object()) return std::nullopt;
  DuplicatePutBack out;
  out.duplicate.id = id.get<std::string>();
  out.duplicate.payload = payload;
  for (const Json& value : vector) {
    if (!value.is_number()) return std::nullopt;
    out.duplicate.vector.push_back(value.get<float>());
  }
  const Json kept_id = kept.value("id", Json());
  const Json kept_content = kept.value("content", Json());
  if (!kept_id.is_string() || !(kept_content.is_string() || kept_content.is_null())) return std::nullopt;
  out.kept.id = kept_id.get<std::string>();
  if (kept_content.is_string()) out.kept.content = kept_content.get<std::string>();
  out.kept.metadata = kept.value("metadata", Json::object());
  // Written by an earlier version without it: unmarked.
  const Json marked = source.value(f::KEPT_DELETED_WHILE_STANDING, Json());
  out.kept_deleted_while_standing = marked.is_boolean() && marked.get<bool>();
  return out;
}

}  // namespace vesk_memory::memory_maintenance
