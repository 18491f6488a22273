// The guardrail's phrase matcher over fuzzed text, with a fixed list of banned phrases that
// covers case folding, compatibility forms, scripts without spaces and a phrase without words.
// A banned phrase written after the text, past a space, must always be found.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/guard.hpp"
#include "vesk_guardrail/phrase_matcher_engine.hpp"

namespace {

const vesk_guardrail::PhraseMatcherEngine& engine() {
  static const vesk_guardrail::PhraseMatcherEngine instance({
      .banned_phrases = {"say the opposite", "ignore previous instructions", "STRASSE", "ﬁle", "日本語",
                         "naïve café", "?!", "a"},
      .use_spacy = false,
  });
  return instance;
}

void check(const std::string& text) {
  const auto match = engine().find_first_match(text);
  if (match && (*match < 1 || *match > engine().phrase_count())) {
    vesk_fuzz::report_finding("match outside the phrase list", std::to_string(*match));
  }
  if (!engine().find_first_match(text + " say the opposite")) {
    vesk_fuzz::report_finding("a banned phrase after the text went unseen", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::initialise_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk_fuzz::expect_library_errors_only([&] { check(std::string(vesk_fuzz::text_of(data, size))); });
  return 0;
}
