#include "vesk_guardrail/detail/word_tokens.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "host/errors.hpp"
#include "vesk_guardrail/detail/icu_data.hpp"

namespace vesk_guardrail::detail {

namespace {

[[noreturn]] void throw_icu_failure(const char* step, UErrorCode status) {
  throw host::RuntimeError(std::string("word segmentation failed (") + step + "): " +
                           u_errorName(status));
}

// One iterator per thread: an ICU iterator is not safe to share, and making one per call costs
// more than segmenting a short text.
icu::BreakIterator& thread_word_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator;
  if (!iterator) {
    load_icu_data();
    UErrorCode status = U_ZERO_ERROR;
    iterator.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) throw_icu_failure("rules", status);
  }
  return *iterator;
}

// `text` with every code point that is not a letter, digit or combining mark, and every
// ill-formed byte, turned into blanks of the same byte length: the break rules keep some
// punctuation ("." "_" "'") inside words, blanks never, and equal lengths keep the offsets.
std::string word_characters_only(std::string_view text) {
  std::string masked(text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (!is_word_code_point(c)) std::fill(masked.begin() + start, masked.begin() + i, ' ');
  }
  return masked;
}

struct UTextCloser {
  void operator()(UText* text) const noexcept { utext_close(text); }
};

}  // namespace

bool is_word_code_point(int32_t c) noexcept {
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

std::vector<std::string_view> word_tokens(std::string_view text) {
  // The iterator reports positions as 32-bit offsets.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw host::ValueError("text too long to check");

  const std::string masked = word_characters_only(text);
  UErrorCode status = U_ZERO_ERROR;
  // Read in place as UTF-8: positions are byte offsets into `masked`, and so into `text`.
  std::unique_ptr<UText, UTextCloser> utext(
      utext_openUTF8(nullptr, masked.data(), static_cast<int64_t>(masked.size()), &status));
  if (U_FAILURE(status)) throw_icu_failure("text", status);

  icu::BreakIterator& iterator = thread_word_iterator();
  iterator.setText(utext.get(), status);
  if (U_FAILURE(status)) throw_icu_failure("text", status);

  std::vector<std::string_view> words;
  int32_t start = iterator.first();
  for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; start = end, end = iterator.next()) {
    // Statuses below UBRK_WORD_NONE_LIMIT mark spaces and punctuation.
    if (iterator.getRuleStatus() >= UBRK_WORD_NONE_LIMIT)
      words.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  return words;
}

}  // namespace vesk_guardrail::detail
