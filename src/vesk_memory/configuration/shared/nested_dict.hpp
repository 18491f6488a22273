// Reading, creating, writing and merging nested maps of a configuration payload along a path
// of keys.
//
//   host::Value* t2g = get_nested_dict(options, {"knowledge_graph", "text_to_graph"});
//   host::Value& section = ensure_nested_dict(options, {"knowledge_graph", "text_to_graph"});
//   set_nested_dict(options, {"knowledge_graph", "text_to_graph", "lm_invoker"}, invoker);
//   host::Value merged = deep_merge_dicts(existing, incoming);
//
// "A dictionary" is a host::Value holding a map; lists are never walked into by index. None
// of these copies what it stores or returns (live objects stay the same objects).
// Do not include directly; include "vesk_memory/configuration/shared.hpp".
#pragma once

#include <string>
#include <vector>

#include "host/value.hpp"

namespace vesk_memory::builder {

// A path of keys from a payload's root, walked first to last.
using KeyPath = std::vector<std::string>;

// The map held at `path` in `config` (`config` itself for an empty path), or null when some
// step or the end is not a map or a key is missing. Changes nothing.
// The pointer is valid until the payload is next changed.
host::Value* get_nested_dict(host::Value& config, const KeyPath& path);
const host::Value* get_nested_dict(const host::Value& config, const KeyPath& path);

// The map at `path`, made to exist: every step that is missing or holds something other than
// a map gets a new empty map in its place (the old value is discarded); maps on the way are
// reused untouched. Returns `config` itself for an empty path.
// Throws AttributeError "'<type>' object has no attribute 'get'" when a non-empty path starts
// at a `config` that is not a map. Maps created before a failure stay.
host::Value& ensure_nested_dict(host::Value& config, const KeyPath& path);

// Stores `value` under the last key of `path`, after ensure_nested_dict() on the path without
// it; a map already there is replaced whole, not merged.
// Throws IndexError "tuple index out of range" for an empty path (nothing is changed),
// AttributeError as ensure_nested_dict() does, and TypeError "'<type>' object does not support
// item assignment" for a one-key path on a `config` that is not a map.
void set_nested_dict(host::Value& config, const KeyPath& path, host::Value value);

// A new map: `base`'s entries in their order, then each entry of `incoming` in its order.
// Where both sides hold a map under a key the two are merged by this same rule (a new map);
// otherwise the incoming value wins whole (a null is stored, never a deletion; lists are
// replaced). Replaced keys keep their place; new keys follow. Neither input changes.
// Throws TypeError "'<type>' object is not iterable" for a `base` that is not a map and
// AttributeError "'<type>' object has no attribute 'items'" for an `incoming` that is not.
host::Value deep_merge_dicts(const host::Value& base, const host::Value& incoming);

}  // namespace vesk_memory::builder
