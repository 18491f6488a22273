// Internal to vesk_inference; do not include directly.
//
// The one rule for a mapping argument of the invokers: absent and null both mean "not given";
// anything else must be a JSON object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace vesk_inference::detail {

// `value`, or nothing when it is absent or null. Raises host::TypeError
// "<name> must be a mapping" for any other kind.
inline std::optional<host::Json> checked_mapping(std::optional<host::Json> value,
                                                 std::string_view name) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_object()) throw host::TypeError(std::string(name) + " must be a mapping");
  return value;
}

}  // namespace vesk_inference::detail
