// Internal to vesk_inference; do not include directly.
//
// The vectors of an /embeddings answer, read in one pass over the body instead of through the
// body's JSON tree, which takes several times the body's size:
//
//   if (auto vectors = embedding_vectors_in_one_pass(response.text, 2, 1536)) ...
//   else ...  // read the tree, which reports whatever is wrong with the body
//
// Only the usual shape is read: an object whose "data" list holds `count` objects, each with
// an "embedding" list of numbers and, optionally, an "index" naming its input (the vectors
// come back in input order; without "index", an item's position names it). The body is walked
// by host::JsonCursor, so it is read here only when json_loads would accept it, and gives the
// same numbers. Nothing, for the caller to read the tree, on anything else: another shape,
// another number of items, an index out of range or given twice, a key on the way repeated,
// or any fault of the body.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk_inference::detail {

// `width_hint`: the numbers a vector is expected to hold, room made for them up front.
std::optional<std::vector<std::vector<double>>> embedding_vectors_in_one_pass(std::string_view body,
                                                                              std::size_t count,
                                                                              std::size_t width_hint);

}  // namespace vesk_inference::detail
