/*
 * Works out from an index's mapping how each metadata key can be filtered: its kind, and the paths
 * for whole-text and instant comparison. metadata_mapping_properties extracts the metadata
 * properties from a get-mapping response, and field_shape classifies one key against them.
 * MetadataFieldCatalog ties the two together, keeping its latest reading behind a mutex and
 * fetching a new one when a requested key is not in it.
 */
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch_fields.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::clients::es_detail {

using host::Json;

namespace {

constexpr std::array<std::string_view, 9> NUMBER_TYPES{"long",   "integer", "short",      "byte",         "double",
                                                       "float",  "half_float", "scaled_float", "unsigned_long"};
constexpr std::array<std::string_view, 3> WHOLE_TEXT_TYPES{"keyword", "constant_keyword", "wildcard"};
// The only date format whose readings are exactly the filter date-times (no epoch numbers).
constexpr std::string_view FILTER_DATE_FORMAT = "strict_date_optional_time";

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    if (name == value) return true;
  }
  return false;
}

// Elasticsearch leaves "type" out for plain objects, so an entry with only "properties" counts as
// "object". An empty result matches no known type, and field_shape then reports the key as
// unsupported.
std::string type_of(const Json& definition) {
  if (!definition.is_object()) return "";
  const auto type = definition.find("type");
  if (type != definition.end() && type->is_string()) return type->get<std::string>();
  return definition.contains("properties") ? "object" : "";
}

std::optional<std::int64_t> ignore_above_of(const Json& definition) {
  const auto limit = definition.find("ignore_above");
  if (limit == definition.end() || !limit->is_number_integer()) return std::nullopt;
  return limit->get<std::int64_t>();
}

// The sub-fields ("fields") of a mapped field, in mapping order.
std::vector<std::pair<std::string, const Json*>> sub_fields(const Json& definition) {
  // The pointers refer into `definition`, which must outlive the returned list.
  std::vector<std::pair<std::string, const Json*>> out;
  const auto fields = definition.find("fields");
  if (fields == definition.end() || !fields->is_object()) return out;
  for (const auto& [name, sub] : fields->items()) out.emplace_back(name, &sub);
  return out;
}

// A whole-text sub-field, the one named "keyword" first.
std::optional<std::pair<std::string, const Json*>> whole_text_sub_field(const Json& definition) {
  std::optional<std::pair<std::string, const Json*>> found;
  for (const auto& [name, sub] : sub_fields(definition)) {
    if (!one_of(type_of(*sub), WHOLE_TEXT_TYPES)) continue;
    // The first match is kept unless a later one is named "keyword": "exact" then "keyword" gives
    // "keyword", while "exact" then "raw" gives "exact".
    if (!found || name == "keyword") found.emplace(name, sub);
  }
  return found;
}

std::string instant_sub_field(const Json& definition) {
  for (const auto& [name, sub] : sub_fields(definition)) {
    // The type test comes first because it holds only for an object, which value() needs. A
    // sub-field that states no format reads as an empty string and is passed over.
    if (type_of(*sub) == "date" && sub->value("format", std::string()) == FILTER_DATE_FORMAT) return name;
  }
  return "";
}

// The mapping entry of `key` ("a.b" walks into objects, as Elasticsearch reads dotted names).
const Json* definition_of(const Json& properties, const std::string& key) {
  const Json* node = &properties;
  std::string_view rest = key;
  // For "a.b" the first round finds "a" and steps into its "properties"; the second has no dot
  // left and returns the entry of "b". An empty part, as in "a..b" or "a.", gives null, and so
  // does a parent without "properties". The result points into `properties`.
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string part(rest.substr(0, dot));
    if (part.empty() || !node->is_object()) return nullptr;
    const auto found = node->find(part);
    if (found == node->end() || !found->is_object()) return nullptr;
    if (dot == std::string_view::npos) return &*found;
    const auto inner = found->find("properties");
    if (inner == found->end()) return nullptr;
    node = &*inner;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace

Json metadata_mapping_properties(const Json& mapping, const std::string& collection_name) {
  const Json response = _as_dict(mapping);
  Json entry = _as_dict(response.contains(collection_name) ? response[collection_name] : Json());
  // The response is keyed by concrete index name, so a collection name that is an alias is not
  // found in it; the first entry is then used instead.
  if (entry.empty() && !response.empty()) entry = _as_dict(response.begin().value());
  Json node = entry;
  for (const char* key : {"mappings", "properties", "metadata", "properties"}) {
    node = _as_dict(node.contains(key) ? node[key] : Json());
  }
  return node;
}

FieldShape field_shape(const Json& properties, const std::string& key) {
  FieldShape shape{.path = "metadata." + key};
  const Json* definition = definition_of(properties, key);
  // An unmapped key keeps the default kind and an empty type; only its path is set.
  if (definition == nullptr) return shape;
  shape.type = type_of(*definition);
  using Kind = FieldShape::Kind;
  if (one_of(shape.type, WHOLE_TEXT_TYPES)) {
    shape.kind = Kind::text;
    shape.exact_path = shape.path;
    shape.ignore_above = ignore_above_of(*definition);
  } else if (shape.type == "text" || shape.type == "match_only_text") {
    // A text field is indexed as analysed tokens, so comparing a whole value needs a keyword-like
    // sub-field. For "title" with a "keyword" sub-field the exact path is
    // "metadata.title.keyword"; with none, the key is unsupported.
    const auto whole = whole_text_sub_field(*definition);
    if (!whole) {
      shape.kind = Kind::unsupported;
      return shape;
    }
    shape.kind = Kind::text;
    shape.exact_path = shape.path + "." + whole->first;
    shape.ignore_above = ignore_above_of(*whole->second);
  } else if (one_of(shape.type, NUMBER_TYPES)) {
    shape.kind = Kind::number;
    return shape;
  } else if (shape.type == "boolean") {
    shape.kind = Kind::boolean;
    return shape;
  } else if (shape.type == "date" || shape.type == "date_nanos") {
    shape.kind = Kind::date;
    // Here the whole-text sub-field is optional: without one the key is still a date, with no
    // exact path.
    if (const auto whole = whole_text_sub_field(*definition)) {
      shape.exact_path = shape.path + "." + whole->first;
      shape.ignore_above = ignore_above_of(*whole->second);
    }
    return shape;
  } else if (shape.type == "object" || shape.type == "nested" || shape.type == "flattened") {
    shape.kind = Kind::object;
    return shape;
  } else {
    shape.kind = Kind::unsupported;
    return shape;
  }
  // Only the text kinds get this far, since the other branches have returned; a text may also
  // carry a date sub-field for comparing instants.
  if (const std::string instant = instant_sub_field(*definition); !instant.empty()) {
    shape.instant_path = shape.path + "." + instant;
  }
  return shape;
}

MetadataFieldCatalog::MetadataFieldCatalog(const elasticsearch::Elasticsearch& client, std::string index)
    : _client(client), _index(std::move(index)) {}

std::map<std::string, FieldShape> MetadataFieldCatalog::shapes(const std::set<std::string>& keys) {
  std::shared_ptr<const Json> known;
  {
    // Copying the shared pointer keeps this reading alive even if another thread replaces
    // _properties meanwhile.
    std::lock_guard lock(_mutex);
    known = _properties;
  }
  const auto maps_every_key = [&](const Json& properties) {
    for (const std::string& key : keys) {
      if (definition_of(properties, key) == nullptr) return false;
    }
    return true;
  };
  // A cached entry can be trusted for its type, because Elasticsearch does not change the type of
  // an existing field in place. A missing key may have been mapped by a write since, so it forces
  // a new reading; a key that stays unmapped does so on each call.
  if (!known || !maps_every_key(*known)) {
    // Read outside the lock: other translations go on with the reading they have.
    known = std::make_shared<const Json>(_read_properties());
    std::lock_guard lock(_mutex);
    // Threads that miss together each fetch, and the last to get here sets the cache; each goes on
    // with its own reading. If the fetch throws, the earlier reading stays.
    _properties = known;
  }
  std::map<std::string, FieldShape> out;
  for (const std::string& key : keys) out.emplace(key, field_shape(*known, key));
  return out;
}

Json MetadataFieldCatalog::_read_properties() const {
  return metadata_mapping_properties(_client.indices().get_mapping({.index = _index}).body, _index);
}

}  // namespace vesk_memory::clients::es_detail
