// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); do not include
// elsewhere.
//
// The value rules the stand-in shares: error answers shaped as Elasticsearch shapes them,
// date reading, text analysis, field mappings (explicit and dynamic) and how a field's values
// are read out of a document's source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace test_support::es {

// An error answer: {"error": {"root_cause": [...], "type", "reason", ...extra}, "status"}.
struct Failure {
  int status = 400;
  std::string type;
  std::string reason;
  host::Json extra = host::Json::object();  // further keys of the error object

  host::Json body() const;
  // The error object alone (bulk items and mget entries carry it without "status").
  host::Json error() const;
};

[[noreturn]] void fail(int status, std::string type, std::string reason,
                       host::Json extra = host::Json::object());
// 400 illegal_argument_exception.
[[noreturn]] void bad_request(std::string reason);
// 404 index_not_found_exception for `index`.
[[noreturn]] void index_not_found(const std::string& index);
Failure index_not_found_failure(const std::string& index);

// ---- Dates ---------------------------------------------------------------------------------

// Milliseconds since the epoch of a date value as a "strict_date_optional_time||epoch_millis"
// field reads it: an ISO-8601 date with optional time (extended form; no zone means UTC), or
// a number (or numeric text) of milliseconds. Nothing for anything else.
std::optional<std::int64_t> parse_date(const host::Json& value);
// The same under a field's "format": its "||"-separated formats, of which "epoch_millis" reads
// numbers and the others are read as strict_date_optional_time.
std::optional<std::int64_t> parse_date(const host::Json& value, std::string_view format);

// ---- Text analysis -------------------------------------------------------------------------

// The standard analyzer, closely enough: runs of letters and digits (any non-ASCII character
// counts as a letter), lower-cased.
std::vector<std::string> tokens(std::string_view text);

// A scalar as a keyword field stores it: text as is, numbers and booleans as their JSON text.
std::string keyword_text(const host::Json& value);

// ---- Mappings ------------------------------------------------------------------------------

enum class FieldType { keyword, text, date, integer, floating, boolean, object, dense_vector, other };

// The definition of one field path in a mapping.
struct FieldRef {
  std::string source_path;  // where its values sit in _source ("metadata.data" for "metadata.data.keyword")
  FieldType type = FieldType::other;
  host::Json definition;    // the mapping entry
  std::vector<std::string> source_parts;  // source_path cut at its dots
};

// The field `path` ("metadata.user_id", "metadata.data.keyword") of `mappings` ({"properties":
// ...}), or nothing when it is not mapped (also inside an object whose "enabled" is false).
std::optional<FieldRef> resolve_field(const host::Json& mappings, std::string_view path);

FieldType field_type(const host::Json& definition);

// What a field of `definition` reads `value` as: the text for keyword and text fields, the
// milliseconds for dates (by the field's "format"), the number for numeric fields (from a
// numeric text too, unless the field's "coerce" is false and `lenient` is not set, as for
// query operands), the boolean for boolean fields. Nothing when the field cannot read it.
std::optional<host::Json> field_reading(const host::Json& definition, const host::Json& value, bool lenient = false);

// Checks an explicit mapping (create index, put mapping). Raises 400 mapper_parsing_exception.
void check_mappings(const host::Json& mappings);

// Adds `update` ({"properties": ...}) to `mappings`. Raises 400 when a field would change type.
void merge_mappings(host::Json& mappings, const host::Json& update);

// Checks `source` against `mappings` for document `id`, adding dynamic mappings for new
// fields as Elasticsearch does: the first of the mappings' "dynamic_templates" that matches
// (match_mapping_type, match, unmatch, path_match, path_unmatch, "*" patterns), else strings
// that read as dates become "date" (unless "date_detection" is false), other strings "text"
// with a "keyword" sub-field, integers "long", other numbers "float", booleans "boolean",
// mappings "object". Raises 400 mapper_parsing_exception (or document_parsing_exception) for a
// value its field or one of its sub-fields cannot read, unless that field's
// "ignore_malformed" is true (the value is then left out of it). A dotted key is the object
// path it names (elasticsearch_field_names.hpp). Raises 400 illegal_argument_exception when
// the new fields would take the mapping past `total_fields_limit` fields. On any failure
// `mappings` is unchanged.
void index_source(host::Json& mappings, const host::Json& source, const std::string& id,
                  std::int64_t total_fields_limit = 1000);

// The values of `field` in `source`, arrays flattened, nulls dropped, dotted keys read as the
// paths they name. For a text field read
// through a sub-field, the parent's values.
std::vector<host::Json> field_values(const host::Json& source, const FieldRef& field);
// The same values read in place into `out` (emptied first): a search's per-document loops
// reuse one list instead of copying every value.
void field_value_refs(const host::Json& source, const FieldRef& field, std::vector<const host::Json*>& out);

// The value at `path` ("metadata.created_at") of `source` as stored (arrays not entered), or
// null when absent.
const host::Json* value_at(const host::Json& source, std::string_view path);

// ---- Time values ---------------------------------------------------------------------------

// "1h", "5m", "30s", "100ms", "2d" in milliseconds. Raises 400 parse_exception naming `setting`.
std::int64_t parse_time_value(const std::string& text, const std::string& setting);

}  // namespace test_support::es
