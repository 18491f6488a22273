// The one nesting limit of JSON values handed to the library: a caller's metadata, a
// structured message item and a filter tree are each refused past it, on every road.
//
//   if (depth > host::MAX_JSON_NESTING_DEPTH) refuse();
#pragma once

#include <cstddef>

namespace host {

// Real metadata and filters nest a few levels; 64 leaves room for any document a host means
// to store or any condition it means to state, while keeping every reader on every road (the
// JSON encoders and parsers of the memory services, the stores' own, the engine's recursive
// copies and filter translations) far from its stack's end. Each reader counts levels its own
// way (a caller's value from 1, a filter tree's root from 0); the bound is this one.
inline constexpr std::size_t MAX_JSON_NESTING_DEPTH = 64;

}  // namespace host
