/*
 * Scores one vector against many by cosine, taking the shared vector's norm once and the others'
 * as the loop reaches them.
 */
#include "vesk_core/similarity.hpp"

#include <cmath>
#include <string>

#include "host/errors.hpp"

namespace vesk_core {
namespace {

double norm(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum);
}

}  // namespace

std::vector<double> cosine(const std::vector<double>& vector,
                           const std::vector<std::vector<double>>& vectors) {
  const double vector_norm = norm(vector);
  std::vector<double> scores;
  scores.reserve(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const std::vector<double>& other = vectors[i];
    // Must precede the dot product, which indexes `other` up to vector.size(). One mismatch fails
    // the whole call, scores already computed included.
    if (other.size() != vector.size()) {
      throw host::ValueError("Vector " + std::to_string(i) + " has dimension " +
                             std::to_string(other.size()) + ", expected " +
                             std::to_string(vector.size()));
    }
    const double other_norm = norm(other);
    // A zero vector has no direction; score it 0.0 rather than divide by zero.
    if (vector_norm == 0.0 || other_norm == 0.0) {
      // Two empty vectors also end here: their dimensions match and both norms are 0.0.
      scores.push_back(0.0);
      continue;
    }
    double dot = 0.0;
    for (std::size_t k = 0; k < vector.size(); ++k) dot += vector[k] * other[k];
    // For (3, 4) and (4, 3): 24 / (5 * 5) = 0.96.
    scores.push_back(dot / (vector_norm * other_norm));
  }
  return scores;
}

}  // namespace vesk_core
