/*
 * Builds the two request records and turns each into a JSON object. Both constructors move their
 * arguments into place and then refuse a filter tree that is not a mapping, so a dump starts from
 * a record that passed this check at construction. Dumping has one real implementation per record,
 * the rvalue overload, which empties the record; the const overload feeds it a copy.
 */
#include "vesk_memory/schema.hpp"

#include <utility>

#include "host/errors.hpp"
#include "host/json_object.hpp"

namespace vesk_memory {

namespace {

// The one check the C++ types leave open: a filter tree must be a mapping (null included
// among the refusals, as nothing is not a mapping).
void require_mapping(const host::Json& value, std::string_view model, std::string_view field) {
  // An empty mapping passes; null, a list or a scalar throws.
  if (value.is_object()) return;
  throw host::ValidationError("1 validation error for " + std::string(model) + "\n" +
                              std::string(field) + "\n  Input should be a valid dictionary");
}

template <class T>
host::Json or_null(const std::optional<T>& value) {
  // Tests presence, not value: a top_k of 0 dumps as 0, and only an absent one becomes null.
  return value ? host::Json(*value) : host::Json(nullptr);
}

}  // namespace

SearchParams::SearchParams(std::string query, std::string version, host::Json filters,
                           Options options)
    : query(std::move(query)),
      version(std::move(version)),
      top_k(options.top_k),
      threshold(options.threshold),
      filters(std::move(filters)),
      rerank(options.rerank) {
  // Needs `this->`: the parameter of the same name hides the member and has already been moved
  // from.
  require_mapping(this->filters, "SearchParams", "filters");
}

// The temporary copy selects the && overload, so this does not call itself and the caller's record
// stays intact.
host::Json SearchParams::model_dump() const& { return SearchParams(*this).model_dump(); }

host::Json SearchParams::model_dump() && {
  host::Json dump = host::json_object_with_room(6);
  // Insertion follows the field order that the header promises; query, version and filters are
  // left moved-from.
  dump["query"] = std::move(query);
  dump["version"] = std::move(version);
  dump["top_k"] = or_null(top_k);
  dump["threshold"] = or_null(threshold);
  dump["filters"] = std::move(filters);
  dump["rerank"] = rerank;
  return dump;
}

const std::vector<FieldInfo>& SearchParams::model_fields() {
  // Built once, on the first call; the views point at string literals, so the returned reference
  // stays valid.
  static const std::vector<FieldInfo> fields{
      {"query", "Search query string"},
      {"version", "API version to use"},
      {"top_k", "Maximum number of results to return"},
      {"threshold", "Minimum similarity threshold for results"},
      {"filters", "Filter conditions for the search"},
      {"rerank", "Whether to apply re-ranking to search results"},
  };
  return fields;
}

GetMemoryParams::GetMemoryParams(host::Json filters, std::string version, Options options)
    : page(options.page),
      page_size(options.page_size),
      filters(std::move(filters)),
      version(std::move(version)) {
  // Checks the member, as the parameter was moved from above.
  require_mapping(this->filters, "GetMemoryParams", "filters");
}

host::Json GetMemoryParams::model_dump() const& { return GetMemoryParams(*this).model_dump(); }

host::Json GetMemoryParams::model_dump() && {
  // A listing without paging still carries page and page_size, both null.
  host::Json dump = host::json_object_with_room(4);
  dump["page"] = or_null(page);
  dump["page_size"] = or_null(page_size);
  dump["filters"] = std::move(filters);
  dump["version"] = std::move(version);
  return dump;
}

const std::vector<FieldInfo>& GetMemoryParams::model_fields() {
  static const std::vector<FieldInfo> fields{
      {"page", "Page number for pagination"},
      {"page_size", "Number of items per page"},
      {"filters", "Filter conditions for the search"},
      {"version", "API version to use"},
  };
  return fields;
}

}  // namespace vesk_memory
