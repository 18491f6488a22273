#include "vesk_memory/knowledge/models/schema.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "host/json_object.hpp"

namespace vesk_memory::knowledge {

namespace {

host::Json::object_t::value_type& entry_at(host::Json::object_t& entries, std::size_t place) {
  return *std::next(entries.begin(), static_cast<std::ptrdiff_t>(place));
}

}  // namespace

vesk_core::Chunk KnowledgeFact::to_chunk() const& { return KnowledgeFact(*this).to_chunk(); }

vesk_core::Chunk KnowledgeFact::to_chunk() && {
  host::Json row_metadata = metadata.is_object() ? std::move(metadata) : host::Json::object();
  auto& entries = row_metadata.get_ref<host::Json::object_t&>();
  static constexpr std::array<std::string_view, 5> NAMES = {KG_SOURCE_KIND_METADATA_KEY, KG_FACT_ID_METADATA_KEY,
                                                           KG_ENTITIES_METADATA_KEY, KG_RELATIONS_METADATA_KEY,
                                                           KG_PATH_METADATA_KEY};
  // Where each of the five stands, found in one pass, so the list is grown at most once, by the
  // missing ones, and not at all for a traversal's facts, which hold all five already.
  constexpr std::size_t ABSENT = static_cast<std::size_t>(-1);
  std::array<std::size_t, NAMES.size()> places;
  places.fill(ABSENT);
  std::size_t missing = NAMES.size();
  for (std::size_t place = 0; place < entries.size() && missing > 0; ++place) {
    const auto name = std::ranges::find(NAMES, std::string_view(entry_at(entries, place).first));
    if (name == NAMES.end()) continue;
    std::size_t& held = places[static_cast<std::size_t>(name - NAMES.begin())];
    if (held == ABSENT) {
      held = place;
      --missing;
    }
  }
  host::reserve_json_entries(entries, entries.size() + missing);
  // An equal entry stays as it is; only a missing or different value is made and written.
  auto set = [&](std::size_t which, auto make, auto same) {
    if (places[which] == ABSENT) {
      entries.emplace_back(std::string(NAMES[which]), make());
    } else if (host::Json& held = entry_at(entries, places[which]).second;
               !same(held)) {
      held = make();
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
  set(0, [&] { return host::Json(std::move(source)); }, same_text(source));
  set(1, [&] { return host::Json(fact_id); }, same_text(fact_id));
  set(2, array_of(entities), same_texts(entities));
  set(3, array_of(relations), same_texts(relations));
  set(4, array_of(path), same_texts(path));
  return {.id = std::move(fact_id), .content = std::move(text), .metadata = std::move(row_metadata), .score = score};
}

}  // namespace vesk_memory::knowledge
