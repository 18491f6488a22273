/*
 * Derives two extra fields from a memory's metadata and sets them on the document about to be
 * stored. One pass over the top-level keys fills both: case-folded texts go into an object, while
 * key names and the texts of numbers, booleans and null items go into a flat array. The entry
 * builders and the path helper are shared with callers, so both sides spell entries alike.
 */
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_companions.hpp"

#include <array>

#include "host/text.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"

namespace vesk_memory::clients::es_detail {

using host::Json;

namespace {

// Mapped as dates, so they hold ASCII texts only, which Elasticsearch folds as the engine does.
constexpr std::array<std::string_view, 3> DATE_KEYS{"created_at", "updated_at", "retrieved_at"};

bool is_date_key(std::string_view key) {
  for (std::string_view date : DATE_KEYS) {
    if (date == key) return true;
  }
  return false;
}

// A number's or boolean's text as this library writes it in a request: what a text field holds.
std::string json_text(const Json& value) {
  if (value.is_number_float()) return host::py_str(value.get<double>());
  return value.dump();
}

void list_other_kinds(const std::string& key, const Json& value, Json& keys) {
  if (value.is_number() || value.is_boolean()) keys.push_back(other_kind_entry(key, json_text(value)));
}

// Looks one level deep: a list or object inside the list adds nothing. [5, null, null] under "n"
// gives "n..5" and a single "n..null", while a repeated number is listed each time.
void list_list_items(const std::string& key, const Json& list, Json& keys) {
  bool null_listed = false;
  for (const Json& item : list) {
    list_other_kinds(key, item, keys);
    if (item.is_null() && !null_listed) {
      keys.push_back(null_item_entry(key));
      null_listed = true;
    }
  }
}

}  // namespace

std::string other_kind_entry(const std::string& key, const std::string& text) { return key + ".." + text; }

// "null" is the text of no number or boolean, so the entry is never another's.
std::string null_item_entry(const std::string& key) { return other_kind_entry(key, "null"); }

bool is_index_mapped_key(std::string_view key) {
  // Built once, as the config function makes a fresh value on each call.
  static const Json mapped = DEFAULT_METADATA_MAPPING_PROPERTIES();
  return mapped.contains(std::string(key));
}

Json companions_of(const Json& payload) {
  Json folded = Json::object();
  Json keys = Json::array();
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      // A mapped key skips only this entry: 5 under "user_id" is still listed below as
      // "user_id..5".
      if (!value.is_null() && !is_index_mapped_key(key)) keys.push_back(key);
      if (is_date_key(key)) continue;
      list_other_kinds(key, value, keys);
      if (value.is_array()) list_list_items(key, value, keys);
      if (value.is_string()) {
        folded[key] = host::casefold(value.get_ref<const std::string&>());
      } else if (value.is_array()) {
        Json texts = Json::array();
        for (const Json& item : value) {
          if (item.is_string()) texts.push_back(host::casefold(item.get_ref<const std::string&>()));
        }
        // A list without texts gets no folded entry at all.
        if (!texts.empty()) folded[key] = std::move(texts);
      }
    }
  }
  // Both markers are added even when the payload is empty or no object.
  keys.push_back(std::string(KINDS_LISTED));
  keys.push_back(std::string(NULL_ITEMS_LISTED));
  return {{std::string(FOLDED_FIELD), std::move(folded)}, {std::string(KEYS_FIELD), std::move(keys)}};
}

Json with_companions(Json source) {
  if (!source.is_object()) return source;
  const auto metadata = source.find("metadata");
  Json companions = companions_of(metadata == source.end() ? Json() : *metadata);
  // Assignment replaces companions already in the source, so a second call gives the same
  // document.
  for (auto& [field, value] : companions.items()) source[field] = std::move(value);
  return source;
}

std::string folded_path(const std::string& key) { return std::string(FOLDED_FIELD) + "." + key; }

}  // namespace vesk_memory::clients::es_detail
