// Key lists for order checks: the keys of a host::Value map or a JSON object, and the names of
// a list of field records, each in its order.
//
//   EXPECT_EQ(test_support::keys_of(config), (test_support::Keys{"host", "port"}));
//   EXPECT_EQ(test_support::keys_of(params.model_dump()),
//             test_support::field_names(SearchParams::model_fields()));
#pragma once

#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/value.hpp"

namespace test_support {

using Keys = std::vector<std::string>;

// REQUIRES: `map` is a map.
inline Keys keys_of(const host::Value& map) {
  Keys keys;
  for (const auto& [key, value] : map.as_map()) keys.push_back(key);
  return keys;
}

// The keys of a JSON object, in order.
inline Keys keys_of(const host::Json& object) {
  Keys keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The `name` of each record (a FieldInfo, say), in order.
template <class Field>
Keys field_names(const std::vector<Field>& fields) {
  Keys names;
  for (const Field& field : fields) names.emplace_back(field.name);
  return names;
}

}  // namespace test_support
