/*
 * Turns dotted source names into object paths and counts mapped fields against a limit.
 * field_name_parts either returns at least one part, none of them blank, or raises a 400 through
 * name_failure. The counting side keeps no state: total_fields_limit reads the limit out of the
 * settings, and check_total_fields takes such a limit and compares the counts of two versions of
 * the mappings.
 */
#include "support/elasticsearch_field_names.hpp"

#include <cctype>

#include "host/number_text.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

using host::Json;

namespace {

bool blank(std::string_view text) {
  for (char c : text) {
    // The cast matters: a UTF-8 byte above 0x7F can be a negative char, and std::isspace is
    // undefined for those. Empty text passes the loop and counts as blank.
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

[[noreturn]] void name_failure(const std::string& reason) {
  fail(400, "document_parsing_exception", "[1:1] failed to parse: " + reason,
       {{"caused_by", {{"type", "illegal_argument_exception"}, {"reason", reason}}}});
}

// Java's String.split on ".": the parts between dots, trailing empty parts dropped.
std::vector<std::string_view> split_dots(std::string_view key) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = key.find('.');
    // After the last dot, find gives npos and substr takes the whole rest. "a.b." yields "a", "b"
    // and "", and the last is dropped below; ".a" keeps its leading empty part for
    // field_name_parts to refuse.
    parts.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

std::int64_t count_properties(const Json& properties) {
  if (!properties.is_object()) return 0;
  std::int64_t count = 0;
  for (const auto& [name, definition] : properties.items()) {
    // A definition counts itself, then all that lies beneath it: an object holding one field that
    // has one multi-field counts 3.
    ++count;
    if (!definition.is_object()) continue;
    if (definition.contains("properties")) count += count_properties(definition["properties"]);
    if (definition.contains("fields")) count += count_properties(definition["fields"]);
  }
  return count;
}

}  // namespace

std::vector<std::string> field_name_parts(const std::string& key, const std::string& prefix) {
  if (key.empty()) name_failure("field name cannot be an empty string");
  if (key.find('.') == std::string::npos) {
    if (blank(key)) name_failure("Field name cannot contain only whitespace: [" + (prefix.empty() ? key : prefix + "." + key) + "]");
    return {key};
  }
  const std::vector<std::string_view> parts = split_dots(key);
  if (parts.empty()) name_failure("field name cannot contain only dots");
  std::vector<std::string> out;
  for (std::string_view part : parts) {
    if (part.empty()) {
      name_failure("object field starting or ending with a [.] makes object resolution ambiguous: [" + key + "]");
    }
    if (blank(part)) name_failure("object field cannot contain only whitespace: ['" + key + "']");
    out.emplace_back(part);
  }
  return out;
}

std::int64_t mapped_field_count(const Json& mappings) {
  return mappings.is_object() && mappings.contains("properties") ? count_properties(mappings["properties"]) : 0;
}

std::int64_t total_fields_limit(const Json& settings) {
  // The pointer below aims into this local copy, so it must not leave the function. When both
  // spellings are present, the dotted one wins.
  const Json index = settings.is_object() ? settings.value("index", Json::object()) : Json::object();
  const Json* value = nullptr;
  if (index.contains("mapping.total_fields.limit")) {
    value = &index["mapping.total_fields.limit"];
  } else if (index.contains("mapping") && index["mapping"].is_object() && index["mapping"].contains("total_fields") &&
             index["mapping"]["total_fields"].is_object() && index["mapping"]["total_fields"].contains("limit")) {
    value = &index["mapping"]["total_fields"]["limit"];
  }
  if (value == nullptr) return 1000;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_string()) {
    if (auto number = host::try_py_int(value->get<std::string>())) return *number;
  }
  fail(400, "illegal_argument_exception",
       "Failed to parse value [" + keyword_text(*value) + "] for setting [index.mapping.total_fields.limit]");
}

void check_total_fields(const Json& before, const Json& after, std::int64_t limit) {
  const std::int64_t had = mapped_field_count(before);
  const std::int64_t has = mapped_field_count(after);
  // Both tests are needed: mappings already over the limit may still change without growing. With
  // a limit of 1000, going from 1200 to 1200 passes, 999 to 1000 passes, and 1000 to 1001 fails.
  if (has > had && has > limit) {
    fail(400, "illegal_argument_exception", "Limit of total fields [" + std::to_string(limit) + "] has been exceeded");
  }
}

}  // namespace test_support::es
