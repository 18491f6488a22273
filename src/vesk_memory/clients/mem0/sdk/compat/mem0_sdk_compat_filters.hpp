// Nested metadata filter processing, the engine's _process_metadata_filters while the patch
// is in place: nested "metadata" selectors merge into the level they stand at (no prefix),
// the branches of a top-level "AND" become entries of the result, those of "OR" and "NOT"
// become one mapping each in lists under "$or" and "$not", and operator mappings take exactly
// eq, ne, gt, gte, lt, lte, in, nin, contains and icontains. Internal to the compatibility
// layer.
//
//   _compat_process_metadata_filters({{"metadata", {{"topic", "food"}}}, {"OR", {{{"a", 1}}, {{"b", 2}}}}})
//       == {{"topic", "food"}, {"$or", {{{"a", 1}}, {{"b", 2}}}}}
//
// Merging never drops a condition: when a key is already present with a different
// condition, operator mappings without a clash are joined ({"gte": 1} and {"lte": 5}), "AND",
// "NOT" and "$not" lists are joined, and any other conflict goes, as {key: condition}, into
// the result's "AND" list, so both conditions must hold. (An "AND" branch or a nested
// "metadata" entry can therefore never replace the owner's "user_id", nor a range lose a
// bound.)
//
// Errors (host::ValueError): "AND operator requires a list of conditions", "OR operator
// requires a non-empty list of conditions", "NOT operator requires a non-empty list of
// conditions", "Unsupported metadata filter operator: <name>", "filters must be a mapping",
// "filter branches must be mappings". The input is never changed.
#pragma once

#include "host/json.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_main.hpp"

namespace vesk_memory::clients {

// A null filter gives an empty result.
host::Json _compat_process_metadata_filters(const host::Json& metadata_filters);
// The entries one key and its condition contribute.
host::Json _compat_process_metadata_condition(const std::string& key, const host::Json& condition);

// Records the filter hook in force in `stash.async_process_metadata_filters` and installs the
// processing above.
void _patch_mem0_main_nested_metadata_filters(_Mem0MainPatchStash& stash);

}  // namespace vesk_memory::clients
