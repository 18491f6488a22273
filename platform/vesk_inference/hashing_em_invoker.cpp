/*
 * Turns texts into vectors by arithmetic alone. _invoke settles one width for the whole call, then
 * embed takes each text in turn: words_of lower-cases and splits it, fnv1a hashes the words, and
 * the signed sums are scaled to unit length. The width is a divisor in embed, so the constructor
 * and call_dimensions both refuse zero before it runs.
 */
#include "vesk_inference/hashing_em_invoker.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "host/errors.hpp"
#include "host/text.hpp"

namespace vesk_inference {
namespace {

constexpr std::string_view DIMENSIONS_ERROR = "dimensions must be a positive integer";

// Unsigned overflow wraps, which the multiply relies on. Changing the constants or the
// xor-then-multiply order would move words to other slots and make stored vectors incomparable
// with new ones.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool is_word_byte(unsigned char c) {
  // Bytes of multi-byte UTF-8 sequences count as letters, so non-ASCII words stay whole.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

std::size_t call_dimensions(const host::Json& hyperparameters, std::size_t fallback) {
  const auto found = hyperparameters.find("dimensions");
  if (found == hyperparameters.end()) return fallback;
  // Non-integers such as 256.0 or "256" are refused rather than converted.
  if (!found->is_number_integer() || found->get<std::int64_t>() <= 0) {
    throw host::ValueError(std::string(DIMENSIONS_ERROR));
  }
  return found->get<std::size_t>();
}

}  // namespace

HashingEMInvoker::HashingEMInvoker(Options options) : _options(std::move(options)) {
  if (_options.dimensions == 0) throw host::ValueError(std::string(DIMENSIONS_ERROR));
}

std::vector<std::string> HashingEMInvoker::words_of(std::string_view text) {
  const std::string lowered = host::lower(text);
  std::vector<std::string> words;
  std::string word;
  for (unsigned char c : lowered) {
    if (is_word_byte(c)) {
      word.push_back(static_cast<char>(c));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word
      // starts.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<double> HashingEMInvoker::embed(std::string_view text, std::size_t dimensions) {
  std::vector<double> vector(dimensions, 0.0);
  for (const auto& word : words_of(text)) {
    const std::uint64_t hash = fnv1a(word);
    // The remainder picks the slot and the top bit the sign; at width 256 the slot comes from the
    // low eight bits alone.
    vector[hash % dimensions] += (hash >> 63) ? -1.0 : 1.0;
  }
  double norm = 0.0;
  for (double x : vector) norm += x * x;
  // Each slot holds a whole number here, so the exact comparison holds, and it keeps the division
  // below from dividing by zero.
  if (norm == 0.0) {
    // No words, or words whose signs cancelled: a slot of the text's own.
    vector[fnv1a(text) % dimensions] = 1.0;
    return vector;
  }
  norm = std::sqrt(norm);
  for (double& x : vector) x /= norm;
  return vector;
}

host::Task<std::vector<std::vector<double>>> HashingEMInvoker::_invoke(
    std::vector<std::string> texts, host::Json hyperparameters, host::Json /*trace_attributes*/) {
  const std::size_t dimensions = call_dimensions(hyperparameters, _options.dimensions);
  std::vector<std::vector<double>> vectors;
  vectors.reserve(texts.size());
  for (const auto& text : texts) vectors.push_back(embed(text, dimensions));
  co_return vectors;
}

}  // namespace vesk_inference
