/*
 * Both helpers copy a caller's map through as_map() and differ only on null: one yields an empty
 * map, the other no value.
 */
#include "vesk_memory/configuration/sections/common.hpp"

namespace vesk_memory::builder::detail {

host::Value copy_mapping(const host::Value& mapping) {
  if (mapping.is_null()) return host::Value(host::Value::Map{});
  return host::Value(mapping.as_map());  // as_map() refuses every other kind
}

std::optional<host::Value> copy_optional_mapping(const host::Value& mapping) {
  if (mapping.is_null()) return std::nullopt;
  return host::Value(mapping.as_map());
}

}  // namespace vesk_memory::builder::detail
