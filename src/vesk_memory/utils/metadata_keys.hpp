// The keys a memory's metadata may hold in every store the library writes to.
//
//   if (auto defect = metadata_key_defect(payload)) refuse(defect->key, defect->reason);
//
// Elasticsearch reads a dot in a key as an object path ("a.b" is "b" inside "a") and refuses a
// key that names no path, or whose path collides with another key's; the other stores keep
// keys as they are. A key every store keeps the same way is one that names a path on its own:
// not empty, no empty or blank part between dots (so no leading, trailing or doubled dot), and
// no other key of the same mapping holding a value where its path needs a mapping ("a": 1
// beside "a.b"), nor another key reaching the same path with a value ("a.b" beside
// {"a": {"b": ...}}, which Elasticsearch would merge into one list). Nested mappings, also
// inside lists, are checked the same way. Nulls hold nothing and collide with nothing.
//
// The document is walked once without recursion, in time linear in its size: paths are held as
// a tree of their parts, and spelled out only for the defect reported. Pure: no state, no
// logging.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"

namespace vesk_memory::utils {

struct MetadataKeyDefect {
  std::string key;     // the offending key, dotted from the top level ("outer.inner")
  std::string reason;  // why, as a sentence fragment ("an empty key")
};

// The first key of `metadata` (a mapping; anything else has none) no store reading dots as
// paths can keep, in document order.
std::optional<MetadataKeyDefect> metadata_key_defect(const host::Json& metadata);

}  // namespace vesk_memory::utils
