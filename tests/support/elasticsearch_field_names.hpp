// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); do not include
// elsewhere.
//
// Field names of a document's source as Elasticsearch reads them: a dotted name ("a.b") is an
// object path, expanded into objects as the document is parsed; names that make no path are
// refused. And the mapping's field count, held under index.mapping.total_fields.limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace test_support::es {

// The object path of source key `key` found at `prefix` ("" at the root, for messages).
// Raises a 400 document_parsing_exception for "", a name of dots only, an empty or blank part
// ("a..b", ".a", "a. .b") and a blank name; trailing dots are dropped ("a." is "a"), as the
// reference's Java split drops trailing empty parts.
std::vector<std::string> field_name_parts(const std::string& key, const std::string& prefix);

// The fields `mappings` ({"properties": ...}) counts against the limit: every object and field
// mapping, and every multi-field.
std::int64_t mapped_field_count(const host::Json& mappings);

// index.mapping.total_fields.limit of `settings` ({"index": {...}}, values as text, nested or
// dotted), 1000 when not set.
std::int64_t total_fields_limit(const host::Json& settings);

// Raises 400 illegal_argument_exception when `after` holds more fields than `before` and more
// than `limit`.
void check_total_fields(const host::Json& before, const host::Json& after, std::int64_t limit);

}  // namespace test_support::es
