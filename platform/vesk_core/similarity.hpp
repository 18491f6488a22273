// Vector similarity.
//
//   std::vector<double> scores = vesk_core::cosine(query, {doc_a, doc_b});   // one per doc
#pragma once

#include <vector>

namespace vesk_core {

// The cosine similarity of `vector` with each of `vectors`, in order. A pair in which either
// vector has zero length scores 0.0.
// Throws host::ValueError when a vector's dimension differs from `vector`'s.
std::vector<double> cosine(const std::vector<double>& vector,
                           const std::vector<std::vector<double>>& vectors);

}  // namespace vesk_core
