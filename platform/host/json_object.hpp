// json_object_with_room: an empty JSON mapping made ready for a known number of entries;
// reserve_json_entries: room in a mapping that holds entries already.
//
//   host::Json row = host::json_object_with_room(8);
//   row["id"] = id;   // no regrowth up to 8 entries
//   host::reserve_json_entries(row.get_ref<host::Json::object_t&>(), row.size() + 3);
//
// NOTE: a mapping keeps its entries in one array whose keys are const, so each regrowth copies
// every value held, nested ones included: rows built entry by entry get their room first.
#pragma once

#include <cstddef>
#include <utility>

#include "host/json.hpp"

namespace host {

inline Json json_object_with_room(std::size_t entries) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(entries);
  return object;
}

// Room for `size` entries in a mapping's list: when it has less, its entries go into a list of
// that room, the keys copied and the values moved (the list's own regrowth would copy both).
inline void reserve_json_entries(Json::object_t& entries, std::size_t size) {
  if (size <= entries.capacity()) return;
  Json::object_t grown;
  grown.reserve(size);
  for (auto& [key, value] : entries) grown.emplace_back(key, std::move(value));
  entries = std::move(grown);
}

}  // namespace host
