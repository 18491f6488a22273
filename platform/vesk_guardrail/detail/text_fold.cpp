#include "vesk_guardrail/detail/text_fold.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utypes.h>

#include "host/errors.hpp"
#include "host/text.hpp"

namespace vesk_guardrail::detail {

namespace {

const icu::Normalizer2& nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns the instance and keeps it for the life of the process.
  const icu::Normalizer2* instance = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || instance == nullptr) {
    throw host::RuntimeError(std::string("Unicode normalisation data unavailable: ") +
                             u_errorName(status));
  }
  return *instance;
}

}  // namespace

std::string fold_text(std::string_view text) {
  // Normalising first lets compatibility forms that expand to capitals ("℃" -> "°C") fold
  // like the capitals themselves.
  std::string normalized;
  icu::StringByteSink<std::string> sink(&normalized, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  nfkc().normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                       nullptr, status);
  if (U_FAILURE(status)) {
    throw host::RuntimeError(std::string("Unicode normalisation failed: ") + u_errorName(status));
  }
  return host::casefold(normalized);
}

}  // namespace vesk_guardrail::detail
