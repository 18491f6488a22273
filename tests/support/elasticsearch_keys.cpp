/*
 * Turns field values into comparable JSON keys and orders them. A field is first resolved in each
 * source by resolve_in_sources, which refuses unsuitable types; key_values then reads a document's
 * values through that reference, and compare_keys orders two resulting keys. Null stands for a
 * missing value only in compare_keys, since key_value reports an unreadable value as an empty
 * optional.
 */
#include "support/elasticsearch_keys.hpp"

#include <cstdint>
#include <utility>

#include "host/text.hpp"

namespace test_support::es {

using host::Json;

bool parse_order(const Json& value) {
  if (value == "asc") return false;
  if (value == "desc") return true;
  fail(400, "illegal_argument_exception", "Unknown SortOrder [" + keyword_text(value) + "]");
}

namespace {

[[noreturn]] void fielddata_failure(const std::string& field) {
  bad_request("Text fields are not optimised for operations that require per-document field data like "
              "aggregations and sorting, so these operations are disabled by default. Please use a keyword "
              "field instead. Alternatively, set fielddata=true on [" + field +
              "] in order to load field data by uninverting the inverted index.");
}

}  // namespace

std::vector<std::optional<FieldRef>> resolve_in_sources(const std::string& field,
                                                        const std::vector<SearchSource>& sources) {
  // Elasticsearch 8 keeps no field data for _id: it can be queried, not sorted or aggregated.
  if (field == "_id") {
    bad_request("Fielddata access on the _id field is disallowed, you can re-enable it by updating the dynamic "
                "cluster setting: indices.id_field_data.enabled");
  }
  std::vector<std::optional<FieldRef>> refs;
  for (const auto& source : sources) {
    auto ref = resolve_field(*source.mappings, field);
    if (ref && ref->type == FieldType::text) fielddata_failure(field);
    if (ref && (ref->type == FieldType::object || ref->type == FieldType::dense_vector)) {
      bad_request("Field [" + field + "] of type [" + ref->definition.value("type", std::string("object")) +
                  "] does not support sorting or aggregations");
    }
    // An unmapped field still adds an empty entry, so refs[i] belongs to sources[i].
    refs.push_back(std::move(ref));
  }
  return refs;
}

std::optional<Json> key_value(FieldType type, const Json& value, const Json& definition) {
  switch (type) {
    case FieldType::keyword: {
      const auto ignore_above = definition.value("ignore_above", std::size_t{0});
      std::string text = keyword_text(value);
      // Length is counted in code points, not bytes, and 0 means no limit. With ignore_above 3,
      // "été" is kept although it takes 5 bytes, and "étés" gives no key.
      if (ignore_above > 0 && host::code_point_length(text) > ignore_above) return std::nullopt;
      return Json(std::move(text));
    }
    case FieldType::date: {
      const Json& format = definition.value("format", Json("strict_date_optional_time||epoch_millis"));
      auto millis = parse_date(value, format.is_string() ? format.get<std::string>() : std::string());
      return millis ? std::optional<Json>(Json(*millis)) : std::nullopt;
    }
    case FieldType::integer:
      // The cast cuts toward zero: 3.9 becomes 3 and -3.9 becomes -3. Numeric text takes the same
      // path below, so "3.9" also gives 3.
      if (value.is_number()) return Json(static_cast<std::int64_t>(value.get<double>()));
      if (value.is_string()) {
        if (auto n = host::try_py_float(value.get<std::string>())) return Json(static_cast<std::int64_t>(*n));
      }
      return std::nullopt;
    case FieldType::floating:
      if (value.is_number()) return Json(value.get<double>());
      if (value.is_string()) {
        if (auto n = host::try_py_float(value.get<std::string>())) return Json(*n);
      }
      return std::nullopt;
    case FieldType::boolean:
      // Booleans become 1 and 0 so that compare_present can order them as numbers, false before
      // true.
      if (value.is_boolean()) return Json(value.get<bool>() ? 1 : 0);
      if (value == "true" || value == "false") return Json(value == "true" ? 1 : 0);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::vector<Json> key_values(const std::optional<FieldRef>& ref, const Json& source) {
  std::vector<Json> out;
  if (!ref) return out;
  std::vector<const Json*> values;
  field_value_refs(source, *ref, values);
  for (const Json* value : values) {
    // Values without a key are skipped, so the result can be shorter than the list of values and
    // its positions do not match theirs.
    if (auto key = key_value(ref->type, *value, ref->definition)) out.push_back(std::move(*key));
  }
  return out;
}

int compare_present(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Two integers are compared as integers, because neighbours above 2^53 can turn into the same
    // double.
    if (a.is_number_integer() && b.is_number_integer()) {
      const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    // The comparison goes byte by byte as unsigned values, which for UTF-8 is code point order.
    const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Keys of different kinds count as equal, so callers should compare keys that were read under
  // one field type.
  return 0;
}

int compare_keys(const Json& a, const Json& b, bool desc, bool missing_first) {
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return 0;
    // The direction is left out on purpose. With missing_first false and only b null, false ==
    // false gives -1, so the present key a comes first under both "asc" and "desc".
    return (a.is_null() == missing_first) ? -1 : 1;
  }
  const int c = compare_present(a, b);
  return desc ? -c : c;
}

}  // namespace test_support::es
