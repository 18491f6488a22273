// Runs of bytes a JSON string holds as they are, found many bytes at a time: the reader and
// the writer look at every byte of every text they handle, and most of those bytes need
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host::detail {

// Where the run of bytes from `pos` ends that holds no '"', no '\\', no control character
// (below 0x20) and, with `ascii_only`, no byte from 0x7f up: the first such byte's place, or
// the text's size.
inline std::size_t json_plain_run_end(std::string_view text, std::size_t pos, bool ascii_only) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  // Exact tests of a whole word: some byte equal to `byte`; some byte below 0x20.
  const auto has_byte = [](std::uint64_t word, unsigned char byte) {
    const std::uint64_t x = word ^ (ONES * byte);
    return ((x - ONES) & ~x & HIGHS) != 0;
  };
  const auto has_control = [](std::uint64_t word) { return ((word - ONES * 0x20) & ~word & HIGHS) != 0; };
#if defined(__SSE2__)
  // Sixteen bytes at a time, the stop's place read off the comparison's mask.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (pos + 16 <= text.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Unsigned v <= 0x1f: max(v, 0x1f) is 0x1f; unsigned v >= 0x7f: max(v, 0x7f) is v.
    stops = _mm_or_si128(stops, _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control));
    if (ascii_only) stops = _mm_or_si128(stops, _mm_cmpeq_epi8(_mm_max_epu8(v, del), v));
    if (const int mask = _mm_movemask_epi8(stops); mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(mask));
    pos += 16;
  }
#endif
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if (has_control(word) || has_byte(word, '"') || has_byte(word, '\\')) break;
    if (ascii_only && ((word & HIGHS) != 0 || has_byte(word, 0x7f))) break;
    pos += 8;
  }
  for (; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x20 || byte == '"' || byte == '\\' || (ascii_only && byte >= 0x7f)) break;
  }
  return pos;
}

}  // namespace host::detail
