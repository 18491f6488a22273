#include "vesk_guardrail/detail/text_fold.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utypes.h>

#include "host/errors.hpp"

namespace vesk_guardrail::detail {

namespace {

const icu::Normalizer2& nfkc_casefold() {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns the instance and keeps it for the life of the process.
  const icu::Normalizer2* instance = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status) || instance == nullptr) {
    throw host::RuntimeError(std::string("Unicode normalisation data unavailable: ") +
                             u_errorName(status));
  }
  return *instance;
}

}  // namespace

std::string fold_text(std::string_view text) {
  // One pass of NFKC case folding: compatibility forms that expand to capitals ("℃" -> "°C")
  // fold like the capitals themselves, and invisible format characters (soft hyphen,
  // zero-width joiner) vanish, so they cannot split a banned word in two.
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
