// json_object_with_room: an empty JSON mapping made ready for a known number of entries.
//
//   host::Json row = host::json_object_with_room(8);
//   row["id"] = id;   // no regrowth up to 8 entries
//
// NOTE: a mapping keeps its entries in one array whose keys are const, so each regrowth copies
// every value held, nested ones included: rows built entry by entry get their room first.
#pragma once

#include <cstddef>

#include "host/json.hpp"

namespace host {

inline Json json_object_with_room(std::size_t entries) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(entries);
  return object;
}

}  // namespace host
