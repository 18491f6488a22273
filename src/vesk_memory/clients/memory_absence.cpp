#include "vesk_memory/clients/memory_absence.hpp"

#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"

namespace vesk_memory::clients {

bool elasticsearch_says_no_document(const host::Json& body, std::string_view document_id,
                                    const ReadsIndex& reads_index) {
  if (!body.is_object()) return false;
  const host::Json* index = body.contains("_index") ? &body["_index"] : nullptr;
  const host::Json* id = body.contains("_id") ? &body["_id"] : nullptr;
  if (index == nullptr || !index->is_string() || index->get_ref<const std::string&>().empty()) return false;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != document_id) return false;
  const bool not_found = body.contains("found") ? body["found"] == false
                                                : body.contains("result") && body["result"] == "not_found";
  // Another index's "no such document" says nothing of the index read (an archive behind a
  // gateway, a name the alias no longer points to).
  return not_found && reads_index && reads_index(index->get_ref<const std::string&>());
}

bool memory_service_says_no_memory(const http::HTTPStatusError& error) {
  if (error.status_code() != 404) return false;
  const std::optional<std::string> type = error.headers().get("content-type");
  if (!type) return false;
  // The service answers its errors as plain JSON; a problem document comes from something else.
  if (host::lower(host::py_strip(type->substr(0, type->find(';')))) != "application/json") return false;
  host::Json body;
  try {
    body = host::json_loads(error.body());
  } catch (const host::Exception&) {
    return false;
  }
  // Only the one answer the service gives for a missing memory: its framework writes every error,
  // a route it does not serve among them ({"detail": "Not Found"}), as a one-key "detail"
  // document, so the document's shape alone says nothing about the memory.
  if (!body.is_object() || body.size() != 1) return false;
  const auto detail = body.find("detail");
  return detail != body.end() && detail->is_string() &&
         detail->get_ref<const std::string&>() == MEMORY_SERVICE_NO_MEMORY_DETAIL;
}

}  // namespace vesk_memory::clients
