// Backend-neutral request records of the memory-service calls: one SearchParams per provider
// search, one GetMemoryParams per provider listing page.
//
//   SearchParams params("likes tea", str(ApiVersion::V2), filters, {.top_k = 10, .threshold = 0.3});
//   host::Json kwargs = params.model_dump();   // every field, in field order
//
// The required fields are constructor parameters, so a record without them cannot be built;
// the optional ones come in an Options struct with their defaults. Construction raises
// host::ValidationError when `filters` is not a mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace vesk_memory {

// A field's name and its description text, in field order.
struct FieldInfo {
  std::string_view name;
  std::string_view description;
};

// The parameters of one semantic search.
struct SearchParams {
  struct Options {
    std::optional<int> top_k;
    std::optional<double> threshold;
    bool rerank = false;
  };

  SearchParams(std::string query, std::string version, host::Json filters)
      : SearchParams(std::move(query), std::move(version), std::move(filters), Options{}) {}
  SearchParams(std::string query, std::string version, host::Json filters, Options options);

  std::string query;
  std::string version;
  std::optional<int> top_k;
  std::optional<double> threshold;
  host::Json filters;  // a mapping
  bool rerank = false;

  // {"query", "version", "top_k", "threshold", "filters", "rerank"}: every field, in this
  // order, null for nothing.
  host::Json model_dump() const&;
  // The same from a record given up: its texts and filter tree move into the dump.
  host::Json model_dump() &&;
  static const std::vector<FieldInfo>& model_fields();

  bool operator==(const SearchParams&) const = default;
};

// The parameters of one listing page.
struct GetMemoryParams {
  struct Options {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> page_size;
  };

  GetMemoryParams(host::Json filters, std::string version)
      : GetMemoryParams(std::move(filters), std::move(version), Options{}) {}
  GetMemoryParams(host::Json filters, std::string version, Options options);

  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
  host::Json filters;  // a mapping
  std::string version;

  // {"page", "page_size", "filters", "version"}: every field, in this order, null for nothing.
  host::Json model_dump() const&;
  // The same from a record given up: its filter tree moves into the dump.
  host::Json model_dump() &&;
  static const std::vector<FieldInfo>& model_fields();

  bool operator==(const GetMemoryParams&) const = default;
};

}  // namespace vesk_memory
