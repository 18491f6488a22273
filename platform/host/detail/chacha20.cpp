/*
 * Computes one ChaCha20 block by mixing a copy of the input words, adding the input back and
 * serialising the sums.
 */
#include "host/detail/chacha20.hpp"

namespace host::detail {
namespace {

// n must stay within 1 to 31, since n = 0 would shift a 32-bit word by 32, which is undefined.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

}  // namespace

std::array<unsigned char, 64> chacha20_block(const std::array<std::uint32_t, 16>& input) noexcept {
  std::array<std::uint32_t, 16> s = input;
  for (int round = 0; round < 10; ++round) {  // ten column rounds and ten diagonal rounds
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  std::array<unsigned char, 64> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Without this addition the rounds could be run backwards from the output to the input, key
    // words included.
    const std::uint32_t word = s[i] + input[i];
    // Shifts fix the byte order on any machine: 0x01020304 becomes 04 03 02 01.
    for (std::size_t k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  return out;
}

}  // namespace host::detail
