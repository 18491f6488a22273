#include "vesk_memory/knowledge/models/schema.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace vesk_memory::knowledge {

vesk_core::Chunk KnowledgeFact::to_chunk() const& { return KnowledgeFact(*this).to_chunk(); }

vesk_core::Chunk KnowledgeFact::to_chunk() && {
  host::Json row_metadata = metadata.is_object() ? std::move(metadata) : host::Json::object();
  auto& entries = row_metadata.get_ref<host::Json::object_t&>();
  // Room for the five entries at once: a regrown list copies its entries (their keys are const,
  // so they cannot move), values and all.
  entries.reserve(entries.size() + 5);
  // A traversal's facts hold these entries already, equal: they stay where they are, and
  // only a missing or different value is made and written.
  auto set = [&](std::string_view name, auto make, auto same) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == name; });
    if (found == entries.end()) {
      entries.emplace_back(std::string(name), make());
    } else if (!same(found->second)) {
      found->second = make();
    }
  };
  auto same_text = [](const std::string& text) {
    return [&text](const host::Json& held) { return held.is_string() && held.get_ref<const std::string&>() == text; };
  };
  auto same_texts = [](const std::vector<std::string>& texts) {
    return [&texts](const host::Json& held) {
      return held.is_array() && held.size() == texts.size() &&
             std::equal(texts.begin(), texts.end(), held.begin(), [](const std::string& text, const host::Json& item) {
               return item.is_string() && item.get_ref<const std::string&>() == text;
             });
    };
  };
  // The texts moved into an array: the JSON library's conversion of a list copies each one.
  auto array_of = [](std::vector<std::string>& texts) {
    return [&texts] {
      host::Json::array_t items;
      items.reserve(texts.size());
      for (std::string& text : texts) items.emplace_back(std::move(text));
      return host::Json(std::move(items));
    };
  };
  set(KG_SOURCE_KIND_METADATA_KEY, [&] { return host::Json(std::move(source)); }, same_text(source));
  set(KG_FACT_ID_METADATA_KEY, [&] { return host::Json(fact_id); }, same_text(fact_id));
  set(KG_ENTITIES_METADATA_KEY, array_of(entities), same_texts(entities));
  set(KG_RELATIONS_METADATA_KEY, array_of(relations), same_texts(relations));
  set(KG_PATH_METADATA_KEY, array_of(path), same_texts(path));
  return {.id = std::move(fact_id), .content = std::move(text), .metadata = std::move(row_metadata), .score = score};
}

}  // namespace vesk_memory::knowledge
