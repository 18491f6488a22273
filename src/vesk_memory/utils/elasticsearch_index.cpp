/*
 * Creates Elasticsearch indexes so that losing a race to another creator still counts as success,
 * and adds missing fields to the mapping of an index that exists. The creation is attempted
 * without asking first whether the index is there; the answer to a failed attempt decides. The
 * mapping step stands apart from it, so a caller combines the two by running the second from the
 * callback of the first.
 */
#include "vesk_memory/utils/elasticsearch_index.hpp"

#include "host/errors.hpp"

namespace vesk_memory::utils {

namespace {

constexpr int HTTP_BAD_REQUEST = 400;

}  // namespace

bool is_resource_already_exists_error(const elasticsearch::ApiError& error) {
  if (error.status_code() != HTTP_BAD_REQUEST) return false;
  const host::Json& body = error.body();
  // An answer that lacks the expected shape gives false, so the create's error is rethrown instead
  // of passing for an index that exists.
  if (!body.is_object()) return false;
  auto detail = body.find("error");
  if (detail == body.end() || !detail->is_object()) return false;
  // Without a "type" entry the default is JSON null, which equals no text, so the result is false.
  return detail->value("type", host::Json()) == "resource_already_exists_exception";
}

bool create_index_unless_present(const elasticsearch::IndicesClient& indices, const std::string& name,
                                 const host::Json& body, const std::function<void()>& when_present) {
  try {
    indices.create({.index = name, .body = body});
    return true;
  } catch (const elasticsearch::ApiError& error) {
    if (!is_resource_already_exists_error(error)) throw;
  }
  // Reached only after the handler has recognised the error, so an exception thrown here leaves
  // the function as it is. An empty function is skipped.
  if (when_present) when_present();
  return false;
}

void require_mapped_properties(const elasticsearch::IndicesClient& indices, const std::string& name,
                               const host::Json& properties) {
  const host::Json answer = indices.get_mapping({.index = name}).body;
  // Keyed by the concrete index, which is another name when `name` is an alias.
  const host::Json* entry = nullptr;
  if (answer.is_object() && !answer.empty()) entry = answer.contains(name) ? &answer[name] : &answer.begin().value();
  const host::Json* mapped = nullptr;
  if (entry != nullptr && entry->is_object()) {
    auto mappings = entry->find("mappings");
    if (mappings != entry->end() && mappings->is_object()) {
      auto found = mappings->find("properties");
      if (found != mappings->end() && found->is_object()) mapped = &*found;
    }
  }
  host::Json missing = host::Json::object();
  // A type conflict throws inside this loop, before the single put_mapping below, so an index with
  // one conflicting field gets none of the missing ones.
  for (const auto& [field, wanted] : properties.items()) {
    if (mapped == nullptr || !mapped->contains(field)) {
      missing[field] = wanted;
      continue;
    }
    const host::Json& now = (*mapped)[field];
    // An absent type reads as "object" on both sides, so a wanted {"type": "object"} agrees with a
    // stored {"properties": ...}.
    const std::string wanted_type = wanted.value("type", std::string("object"));
    const std::string now_type = now.is_object() ? now.value("type", std::string("object")) : std::string("?");
    if (now_type != wanted_type) {
      throw host::ValueError("Elasticsearch index '" + name + "' maps '" + field + "' as '" + now_type + "', not '" +
                             wanted_type + "'");
    }
  }
  if (!missing.empty()) indices.put_mapping({.index = name, .body = host::Json{{"properties", std::move(missing)}}});
}

}  // namespace vesk_memory::utils
