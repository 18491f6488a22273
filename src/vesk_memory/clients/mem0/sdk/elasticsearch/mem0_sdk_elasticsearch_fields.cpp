/*
 * Works out from the index's mapping how a metadata key can be asked about, and keeps the last
 * mapping read for reuse. MetadataFieldCatalog::shapes() takes the stored reading, or has _read()
 * fetch and reduce a new one, then runs field_shape() over the requested keys. A stored reading is
 * immutable and replaced as a whole, so the mutex guards the pointer alone and no request runs
 * under it. holds_any() and holds_unindexed_values() leave that reading aside and put a counting
 * search to the index on each call.
 */
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_fields.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_companions.hpp"

namespace vesk_memory::clients::es_detail {

using host::Json;

namespace {

constexpr std::array<std::string_view, 9> NUMBER_TYPES{"long",   "integer", "short",      "byte",         "double",
                                                       "float",  "half_float", "scaled_float", "unsigned_long"};
// Types that index a value as one unanalysed term: a field of such a type is its own exact path,
// and a sub-field of one can be the exact path of a text or date field.
constexpr std::array<std::string_view, 3> WHOLE_TEXT_TYPES{"keyword", "constant_keyword", "wildcard"};
// The only date format whose readings are exactly the filter date-times (no epoch numbers).
constexpr std::string_view FILTER_DATE_FORMAT = "strict_date_optional_time";

// Date formats that read exactly the texts the filters read as date-times the same way (and
// numbers, which no filter date-time is).
constexpr std::array<std::string_view, 4> FILTER_READABLE_DATE_FORMATS{
    "strict_date_optional_time", "date_optional_time", "strict_date_optional_time_nanos", "epoch_millis"};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    if (name == value) return true;
  }
  return false;
}

// Elasticsearch leaves "type" out of a plain object's mapping, so "properties" without a type is
// read as "object". Anything else untyped gives "", which field_shape() turns into
// Kind::unsupported.
std::string type_of(const Json& definition) {
  if (!definition.is_object()) return "";
  const auto type = definition.find("type");
  if (type != definition.end() && type->is_string()) return type->get<std::string>();
  return definition.contains("properties") ? "object" : "";
}

// Nothing when the mapping states no whole-number limit; the filters then take the field as
// indexing texts of any length.
std::optional<std::int64_t> ignore_above_of(const Json& definition) {
  const auto limit = definition.find("ignore_above");
  if (limit == definition.end() || !limit->is_number_integer()) return std::nullopt;
  return limit->get<std::int64_t>();
}

// The sub-fields ("fields") of a mapped field, in mapping order.
std::vector<std::pair<std::string, const Json*>> sub_fields(const Json& definition) {
  // The pointers lead into `definition`, which must outlive the result.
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
    // The first match stays unless a later one is named "keyword": with "exact" and then
    // "keyword", the second replaces the first.
    if (!found || name == "keyword") found.emplace(name, sub);
  }
  return found;
}

// Whether every format of a date field reads texts as the filters read date-times: the default
// (no "format") and the ISO forms do; a custom pattern such as "yyyy/MM/dd" reads texts the
// filters compare as texts.
bool reads_filter_dates(const Json& definition) {
  const auto format = definition.find("format");
  if (format == definition.end()) return true;
  if (!format->is_string()) return false;
  std::string_view rest = format->get_ref<const std::string&>();
  // Tests one "||" part per pass: "strict_date_optional_time||epoch_millis" passes on both parts,
  // while "strict_date_optional_time||yyyy/MM/dd" fails on the second. With no bar left, substr()
  // takes the whole rest, so the last part is tested before true is returned.
  for (;;) {
    const std::size_t bar = rest.find("||");
    if (!one_of(rest.substr(0, bar), FILTER_READABLE_DATE_FORMATS)) return false;
    if (bar == std::string_view::npos) return true;
    rest.remove_prefix(bar + 2);
  }
}

std::string instant_sub_field(const Json& definition) {
  for (const auto& [name, sub] : sub_fields(definition)) {
    // The format must match exactly. Elasticsearch's default also accepts epoch_millis, which
    // would let texts of digits in as dates, so a sub-field without a "format" is passed over.
    if (type_of(*sub) == "date" && sub->value("format", std::string()) == FILTER_DATE_FORMAT) return name;
  }
  return "";
}

// The mapping entry of `key` ("a.b" walks into objects, as Elasticsearch reads dotted names).
const Json* definition_of(const Json& properties, const std::string& key) {
  // For "a.b" this finds "a", steps into its "properties" and finds "b" there. Multi-field entries
  // under "fields" are not walked, so a sub-field's name is no key here. The result points into
  // `properties`.
  const Json* node = &properties;
  std::string_view rest = key;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string part(rest.substr(0, dot));
    // An empty part, as in "", ".a", "a..b" or "a.", names no field.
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
  // Walked by pointer: a mapping answer is large, and only its metadata properties are kept.
  const auto object_at = [](const Json* node, const std::string& key) -> const Json* {
    // Null passes through, so one missing level makes the whole walk below end in the empty
    // object.
    if (node == nullptr) return nullptr;
    const auto found = node->find(key);
    return found != node->end() && found->is_object() ? &*found : nullptr;
  };
  if (!mapping.is_object() || mapping.empty()) return Json::object();
  const Json* entry = object_at(&mapping, collection_name);
  if (entry == nullptr || entry->empty()) entry = mapping.begin()->is_object() ? &*mapping.begin() : nullptr;
  const Json* node = entry;
  for (const char* key : {"mappings", "properties", "metadata", "properties"}) node = object_at(node, key);
  return node != nullptr ? *node : Json::object();
}

// An unmapped key returns early as Kind::absent with only its path set. The branches for whole
// texts and analysed texts run on to the date sub-field lookup at the end; the others return from
// within.
FieldShape field_shape(const Json& properties, const std::string& key) {
  FieldShape shape{.path = "metadata." + key};
  const Json* definition = definition_of(properties, key);
  if (definition == nullptr) return shape;
  shape.type = type_of(*definition);
  using Kind = FieldShape::Kind;
  if (one_of(shape.type, WHOLE_TEXT_TYPES)) {
    shape.kind = Kind::text;
    shape.exact_path = shape.path;
    shape.ignore_above = ignore_above_of(*definition);
  } else if (shape.type == "text" || shape.type == "match_only_text") {
    // An analysed field holds separate words, so whole values can only be matched in a sub-field:
    // "metadata.topic" with a sub-field "keyword" gives "metadata.topic.keyword".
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
    shape.numbers_exact = shape.type == "double";
    return shape;
  } else if (shape.type == "boolean") {
    shape.kind = Kind::boolean;
    return shape;
  } else if (shape.type == "date" || shape.type == "date_nanos") {
    shape.kind = Kind::date;
    shape.instants_exact = reads_filter_dates(*definition);
    // Without such a sub-field exact_path stays empty, and the filters refuse text conditions on
    // the key.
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
  if (const std::string instant = instant_sub_field(*definition); !instant.empty()) {
    shape.instant_path = shape.path + "." + instant;
  }
  return shape;
}

bool is_current_layout(const Json& mappings) {
  if (!mappings.is_object()) return false;
  const auto detection = mappings.find("date_detection");
  // Elasticsearch detects dates unless told otherwise, so a missing setting counts as on.
  if (detection == mappings.end() || *detection != false) return false;
  const auto templates = mappings.find("dynamic_templates");
  if (templates == mappings.end() || !templates->is_array()) return false;
  // A dynamic template is an object whose one key is its name. Both names must turn up, in any
  // order and among any others.
  bool texts = false, folded = false;
  for (const Json& entry : *templates) {
    if (!entry.is_object()) continue;
    texts = texts || entry.contains("metadata_texts");
    folded = folded || entry.contains(std::string(FOLDED_TEXTS_TEMPLATE));
  }
  return texts && folded;
}

MetadataFieldCatalog::MetadataFieldCatalog(const elasticsearch::Elasticsearch& client, std::string index)
    : _client(client), _index(std::move(index)) {}

FieldReading MetadataFieldCatalog::shapes(const std::set<std::string>& keys) {
  std::shared_ptr<const Reading> known;
  {
    std::lock_guard lock(_mutex);
    // Copying the pointer keeps this reading alive for the call, even if another thread replaces
    // or forgets it.
    known = _reading;
  }
  const auto usable = [&](const Reading& reading) {
    if (!reading.current_layout) return false;
    for (const std::string& key : keys) {
      // A write may have mapped the key since the last reading, so an unmapped key forces a new
      // one. The new reading is not tested again: a key still missing comes out as absent, and the
      // next call asking for it reads once more.
      if (definition_of(reading.properties, key) == nullptr) return false;
    }
    return true;
  };
  if (!known || !usable(*known)) {
    // Read outside the lock: other translations go on with the reading they have.
    known = std::make_shared<const Reading>(_read());
    // Callers that read at the same time each store their result, and the last one stays.
    std::lock_guard lock(_mutex);
    _reading = known;
  }
  // Index name, layout and shapes must come from one reading, because the filters tie an
  // earlier-layout query to concrete_index.
  FieldReading out{.concrete_index = known->concrete_index, .current_layout = known->current_layout};
  for (const std::string& key : keys) out.shapes.emplace(key, field_shape(known->properties, key));
  return out;
}

bool MetadataFieldCatalog::holds_unindexed_values(const std::string& path, const Json& scope) const {
  return holds_any(Json{{"term", {{"_ignored", path}}}}, scope);
}

bool MetadataFieldCatalog::holds_any(const Json& condition, const Json& scope) const {
  Json filter = Json::array({condition});
  // A null is no query clause, so an absent scope is left out of the filter.
  if (!scope.is_null()) filter.push_back(scope);
  // No hits are fetched, since only whether the count is above zero matters.
  const Json body = {{"size", 0}, {"query", {{"bool", {{"filter", std::move(filter)}}}}}};
  const Json answer = _client.search({.index = _index, .body = body}).body;
  // The total may be an object or a plain number: {"value": 3} and 3 both mean yes, and 0 means
  // no.
  const Json total = answer.is_object() && answer.contains("hits") && answer["hits"].is_object()
                         ? answer["hits"].value("total", Json())
                         : Json();
  const Json value = total.is_object() ? total.value("value", Json()) : total;
  // An answer without a count proves nothing: the condition is refused.
  return !value.is_number_integer() || value.get<std::int64_t>() > 0;
}

void MetadataFieldCatalog::forget() {
  std::lock_guard lock(_mutex);
  _reading.reset();
}

MetadataFieldCatalog::Reading MetadataFieldCatalog::_read() const {
  Json answer = _client.indices().get_mapping({.index = _index}).body;
  // A body that is no mapping becomes an empty reading: no keys, no index name, not the current
  // layout, so the next shapes() call reads again.
  if (!answer.is_object()) answer = Json::object();
  Reading reading{.properties = metadata_mapping_properties(answer, _index)};
  // The entry metadata_mapping_properties read: the name itself, else the first.
  const auto entry = answer.contains(_index) ? answer.find(_index) : answer.begin();
  if (entry != answer.end()) {
    reading.concrete_index = entry.key();
    // end() stands for "no mappings" here, which leaves current_layout false.
    const auto mappings = entry->is_object() ? entry->find("mappings") : entry->end();
    reading.current_layout = mappings != entry->end() && is_current_layout(*mappings);
  }
  return reading;
}

}  // namespace vesk_memory::clients::es_detail
