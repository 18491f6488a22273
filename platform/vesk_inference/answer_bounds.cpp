/*
 * Computes the byte limit for an embeddings answer from batch size and vector width, and reads
 * that width from a call's request parameters.
 */
#include "vesk_inference/answer_bounds.hpp"

#include <limits>

namespace vesk_inference {

// For 2 inputs of 1536 numbers: 1536 x 48 + 1024 = 74752 per input, doubled to 149504, plus 65536
// gives 215040 bytes.
std::uint64_t embedding_answer_bound(std::size_t inputs, std::size_t width) noexcept {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t per_input = 0;
  std::uint64_t total = 0;
  // A width or batch nobody could send saturates instead of wrapping to a small bound.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(width), EMBEDDING_ANSWER_BYTES_PER_NUMBER, &per_input) ||
      __builtin_add_overflow(per_input, EMBEDDING_ANSWER_BYTES_PER_INPUT, &per_input) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(inputs), per_input, &total) ||
      __builtin_add_overflow(total, EMBEDDING_ANSWER_BASE_BYTES, &total)) {
    return most;
  }
  return total;
}

std::optional<std::size_t> declared_embedding_width(const host::Json& parameters) noexcept {
  if (!parameters.is_object()) return std::nullopt;
  const auto found = parameters.find("dimensions");
  if (found == parameters.end()) return std::nullopt;
  // Unsigned values are tested first because is_number_integer() accepts them too, and one above
  // the long long range could turn negative in the signed branch.
  if (found->is_number_unsigned()) {
    const auto width = found->get<std::uint64_t>();
    if (width > 0 && width <= std::numeric_limits<std::size_t>::max()) return static_cast<std::size_t>(width);
    return std::nullopt;
  }
  if (found->is_number_integer() && found->get<long long>() > 0) return static_cast<std::size_t>(found->get<long long>());
  return std::nullopt;
}

}  // namespace vesk_inference
