// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); do not include
// elsewhere.
//
// How field values become sort and bucket keys, and how keys are ordered: shared by sorting
// and the composite aggregation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "support/elasticsearch_search.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

// "asc" is false, "desc" true. Raises a 400 Failure for anything else.
bool parse_order(const host::Json& value);

// The field's definition in each source (nothing where it is unmapped). Raises a 400 Failure
// for a field that cannot be sorted or aggregated on (_id, text, object, dense_vector).
std::vector<std::optional<FieldRef>> resolve_in_sources(const std::string& field,
                                                        const std::vector<SearchSource>& sources);

// A field value as a key: text for keyword fields, milliseconds for dates, numbers for numeric
// fields, 0/1 for booleans; nothing when the value cannot be read so.
std::optional<host::Json> key_value(FieldType type, const host::Json& value, const host::Json& definition);

// The keys of a document's values of a field (none when unmapped or absent).
std::vector<host::Json> key_values(const std::optional<FieldRef>& ref, const host::Json& source);

// -1, 0 or 1 for two present keys of one kind.
int compare_present(const host::Json& a, const host::Json& b);

// Order of two keys under one sort or source: negative when `a` comes first. A null key is a
// missing value, placed first or last whatever the direction.
int compare_keys(const host::Json& a, const host::Json& b, bool desc, bool missing_first);

}  // namespace test_support::es
