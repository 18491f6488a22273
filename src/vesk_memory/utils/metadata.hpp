// Library-owned metadata keys, and the guard that keeps callers from setting them.
//
//   std::optional<host::Json> clean = strip_reserved_memory_metadata(caller_metadata);
//
// Pure: no state, no logging.
#pragma once

#include <optional>
#include <string_view>

#include "host/json.hpp"

namespace vesk_memory::utils {

// When a row was last returned by a search; written by the library only.
inline constexpr std::string_view MEMORY_RETRIEVED_AT_METADATA_KEY = "retrieved_at";

// A new mapping with every entry of `metadata` except the library-owned keys (compared
// exactly, letter case included), in the given order; nothing for nothing. An empty mapping
// gives a new empty mapping. `metadata` is left unchanged.
// A JSON null counts as nothing. Throws host::AttributeError
// "'<type>' object has no attribute 'items'" for a value that is not a mapping.
std::optional<host::Json> strip_reserved_memory_metadata(const std::optional<host::Json>& metadata);

}  // namespace vesk_memory::utils
