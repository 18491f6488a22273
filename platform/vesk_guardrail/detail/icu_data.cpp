/*
 * Touches the ICU data once, keeps the outcome in a function-local static, and reports a failure
 * from that outcome on every call, without trying to load again.
 */
#include "vesk_guardrail/detail/icu_data.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <memory>
#include <string>

#include "host/errors.hpp"

namespace vesk_guardrail::detail {

namespace {

// What loading found: the first failure's step and status, or none.
struct IcuData {
  const char* failed_step = nullptr;
  UErrorCode status = U_ZERO_ERROR;
};

// Failures are returned, not thrown: an exception would leave the static in load_icu_data()
// uninitialised, and the next call would load again.
IcuData load_once() {
  IcuData data;
  (void)icu::Locale::getRoot();
  (void)u_hasBinaryProperty(0x00AD, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  (void)u_charType(0x0041);
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCCasefoldInstance(data.status);
  if (U_FAILURE(data.status) || normalizer == nullptr) {
    data.failed_step = "Unicode normalisation data unavailable";
    // Stopping here keeps the first failure's status for the message.
    return data;
  }
  // Created only to make ICU load the rules, then discarded; unlike the normaliser, it belongs to
  // the caller.
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), data.status));
  if (U_FAILURE(data.status) || !words) data.failed_step = "word segmentation rules unavailable";
  return data;
}

}  // namespace

void load_icu_data() {
  static const IcuData data = load_once();
  if (data.failed_step) throw host::RuntimeError(std::string(data.failed_step) + ": " + u_errorName(data.status));
}

}  // namespace vesk_guardrail::detail
