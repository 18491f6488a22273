// Compatibility-normalised case folding, the one form in which phrases and checked texts are
// compared. Do not include directly; used by the phrase matcher.
//
//   fold_text("ＳＡＹ Caf\u0065\u0301") == "say caf\u00e9"
//   fold_text("say\u200Bthe") == "say the"                      // an invisible word boundary
//   fold_text("say\u200Bthe", Invisibles::vanish) == "saythe"
#pragma once

#include <string>
#include <string_view>

namespace vesk_guardrail::detail {

// How the invisible format characters that folding would delete read: zero-width space
// (U+200B), word joiner (U+2060), byte order mark (U+FEFF), bidirectional marks and the like.
// Soft hyphen (U+00AD), zero-width non-joiner (U+200C) and joiner (U+200D) vanish in both
// readings: they belong inside words. Invisible letters and marks (Hangul fillers, variation
// selectors) vanish too.
enum class Invisibles {
  separate,  // each becomes a blank: it stands between two words
  vanish,    // each is deleted: it stands inside a word
};

// `text` under NFKC case folding (NFKC, full Unicode case folding, default-ignorable code
// points removed), after the invisible characters above were read as `invisibles` says.
// Fullwidth and other compatibility forms become their plain letters, decomposed accents
// compose, case differences vanish. Ill-formed UTF-8 never raises: stray bytes stay distinct
// from every letter. Raises host::RuntimeError when the Unicode data cannot be loaded.
std::string fold_text(std::string_view text, Invisibles invisibles = Invisibles::separate);

// Whether `text` holds a character that the two readings above treat differently.
bool has_separating_invisibles(std::string_view text);

}  // namespace vesk_guardrail::detail
