#include "vesk_memory/clients/memory_absence.hpp"

#include <optional>
#include <string>

#include "host/text.hpp"

namespace vesk_memory::clients {

bool elasticsearch_says_no_document(const host::Json& body, std::string_view document_id) {
  if (!body.is_object()) return false;
  const host::Json* index = body.contains("_index") ? &body["_index"] : nullptr;
  const host::Json* id = body.contains("_id") ? &body["_id"] : nullptr;
  if (index == nullptr || !index->is_string() || index->get_ref<const std::string&>().empty()) return false;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != document_id) return false;
  if (body.contains("found")) return body["found"] == false;
  return body.contains("result") && body["result"] == "not_found";
}

bool memory_service_says_no_memory(const http::HTTPStatusError& error) {
  if (error.status_code() != 404) return false;
  const std::optional<std::string> length = error.headers().get("content-length");
  if (length && *length == "0") return false;
  const std::optional<std::string> type = error.headers().get("content-type");
  if (!type) return false;
  const std::string media = host::lower(host::py_strip(type->substr(0, type->find(';'))));
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

}  // namespace vesk_memory::clients
