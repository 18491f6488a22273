#include "vesk_guardrail/detail/text_fold.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <limits>

#include "host/errors.hpp"
#include "vesk_guardrail/detail/icu_data.hpp"
#include "vesk_guardrail/detail/word_tokens.hpp"

namespace vesk_guardrail::detail {

namespace {

constexpr UChar32 SOFT_HYPHEN = 0x00AD;
constexpr UChar32 ZERO_WIDTH_NON_JOINER = 0x200C;
constexpr UChar32 ZERO_WIDTH_JOINER = 0x200D;

const icu::Normalizer2& nfkc_casefold() {
  load_icu_data();
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns the instance and keeps it for the life of the process.
  const icu::Normalizer2* instance = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status) || instance == nullptr) {
    throw host::RuntimeError(std::string("Unicode normalisation data unavailable: ") + u_errorName(status));
  }
  return *instance;
}

// A character that folding deletes but that reads as a word boundary: invisible, and neither
// a letter, a digit, a combining mark nor one of the three in-word joiners.
bool is_separating_invisible(UChar32 c) {
  if (c == SOFT_HYPHEN || c == ZERO_WIDTH_NON_JOINER || c == ZERO_WIDTH_JOINER) return false;
  if (is_word_code_point(c)) return false;
  return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
}

// ICU counts in 32-bit lengths.
int32_t checked_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw host::ValueError("text too long to check");
  return static_cast<int32_t>(text.size());
}

// Calls `visit(start, end, c)` for each code point of `text` (c < 0 for an ill-formed byte).
template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = checked_length(text);
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    visit(start, i, c);
  }
}

}  // namespace

bool has_separating_invisibles(std::string_view text) {
  load_icu_data();
  bool found = false;
  for_each_code_point(text, [&](int32_t, int32_t, UChar32 c) {
    found = found || (c >= 0 && is_separating_invisible(c));
  });
  return found;
}

std::string fold_text(std::string_view text, Invisibles invisibles) {
  checked_length(text);
  // Folding would delete these; read as boundaries they must become blanks first, or "say" and
  // "the" around a zero-width space would fold into one word.
  std::string prepared;
  if (invisibles == Invisibles::separate && has_separating_invisibles(text)) {
    prepared.reserve(text.size());
    for_each_code_point(text, [&](int32_t start, int32_t end, UChar32 c) {
      if (c >= 0 && is_separating_invisible(c)) prepared += ' ';
      else prepared.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    });
    text = prepared;
  }

  // One pass of NFKC case folding: compatibility forms that expand to capitals ("℃" -> "°C")
  // fold like the capitals themselves, and the remaining invisible characters vanish.
  std::string normalized;
  icu::StringByteSink<std::string> sink(&normalized, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  nfkc_casefold().normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                                nullptr, status);
  if (U_FAILURE(status)) {
    throw host::RuntimeError(std::string("Unicode normalisation failed: ") + u_errorName(status));
  }
  return normalized;
}

}  // namespace vesk_guardrail::detail
