// PhraseMatcherEngine: refuses a text that contains one of its banned phrases.
//
//   vesk_guardrail::PhraseMatcherEngine engine({.banned_phrases = {"say the opposite"}});
//   GuardrailCheckResult r = co_await engine.check_input("Please SAY the\nopposite!");
//   // r.is_safe == false, r.reason == "matched banned phrase 1"
//
// Phrases and texts are compared word by word: both are cut into word tokens after
// compatibility normalisation and case folding, so case, fullwidth forms, decomposed accents,
// whitespace, line breaks and punctuation between words do not matter, while a word never
// matches inside a longer word ("say" is not found in "essay"). Every code point that is not a
// letter, digit or combining mark separates words ("say.the", "say_the" and "say\u200Bthe" are
// two words each); soft hyphen, ZWJ and ZWNJ vanish inside a word. A text is also read with its
// other invisible characters deleted, so that none of them hides a banned word by splitting it.
// A phrase without any word (punctuation only, "?!") matches as a folded substring instead.
//
// NOTE: immutable after construction; any number of checks may run at once, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_guardrail/guardrail_engine.hpp"
#include "vesk_guardrail/model_provisioner.hpp"

namespace vesk_guardrail {

class PhraseMatcherEngine final : public GuardrailEngine {
 public:
  struct Options {
    std::vector<std::string> banned_phrases;
    // Load `model_name` through the model provisioner slot at construction.
    bool use_spacy = true;
    std::string model_name = BUILTIN_MODEL_NAME;
  };

  // Compiles the phrases once. With `use_spacy`, first loads the model through
  // import_model_provisioner(); what that raises (ImportError for an empty slot, the
  // provisioner's own errors) passes through unchanged.
  // Raises host::ValueError "banned phrase 3 is blank" for a phrase without a
  // non-whitespace character (numbers are 1-based).
  explicit PhraseMatcherEngine(Options options);
  ~PhraseMatcherEngine() override;

  // {is_safe = true} when no phrase occurs in `text`, else {is_safe = false, reason =
  // "matched banned phrase <n>"} naming the first match by its 1-based position among the
  // banned phrases. Runs to its end without suspending.
  host::Task<GuardrailCheckResult> check_input(std::string text) override;

  // The 1-based number of the first phrase found in `text`, or nothing. The first match is the
  // one starting earliest in the text; of phrases starting at the same place, the lowest
  // number wins. The reading with invisible characters deleted is consulted only when the
  // ordinary one finds nothing.
  std::optional<std::size_t> find_first_match(std::string_view text) const;

  std::size_t phrase_count() const noexcept;

 private:
  struct Index;
  std::unique_ptr<const Index> _index;
};

}  // namespace vesk_guardrail
