/*
 * Derives two extra fields from a memory's metadata: casefolded copies of its texts, and a list of
 * the keys that hold a value but are missing from the default mapping. with_companions writes both
 * at the top level of the source document, beside "metadata", and folded_path gives the dotted
 * path by which one folded key is addressed.
 */
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch_companions.hpp"

#include <array>

#include "host/text.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch_config.hpp"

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

}  // namespace

bool is_index_mapped_key(std::string_view key) {
  // The mapping is built on the first call and reused afterwards.
  static const Json mapped = DEFAULT_METADATA_MAPPING_PROPERTIES();
  return mapped.contains(std::string(key));
}

Json companions_of(const Json& payload) {
  Json folded = Json::object();
  Json keys = Json::array();
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      // This test comes before the date check, so the key list and the folding are decided
      // independently; a null value never lists its key.
      if (!value.is_null() && !is_index_mapped_key(key)) keys.push_back(key);
      if (is_date_key(key)) continue;
      if (value.is_string()) {
        folded[key] = host::casefold(value.get_ref<const std::string&>());
      } else if (value.is_array()) {
        // Items that are not strings are dropped: ["Red", 5] folds to ["red"], while [5] leaves no
        // entry at all.
        Json texts = Json::array();
        for (const Json& item : value) {
          if (item.is_string()) texts.push_back(host::casefold(item.get_ref<const std::string&>()));
        }
        if (!texts.empty()) folded[key] = std::move(texts);
      }
    }
  }
  return {{std::string(FOLDED_FIELD), std::move(folded)}, {std::string(KEYS_FIELD), std::move(keys)}};
}

Json with_companions(Json source) {
  if (!source.is_object()) return source;
  const auto metadata = source.find("metadata");
  // Without metadata both fields are still written, as an empty object and an empty array,
  // replacing whatever the source held under those names.
  Json companions = companions_of(metadata == source.end() ? Json() : *metadata);
  for (auto& [field, value] : companions.items()) source[field] = std::move(value);
  return source;
}

std::string folded_path(const std::string& key) { return std::string(FOLDED_FIELD) + "." + key; }

}  // namespace vesk_memory::clients::es_detail
