// Compatibility-normalised case folding, the one form in which phrases and checked texts are
// compared. Do not include directly; used by the phrase matcher.
//
//   fold_text("ＳＡＹ Caf\u0065\u0301") == "say caf\u00e9"
#pragma once

#include <string>
#include <string_view>

namespace vesk_guardrail::detail {

// `text` under NFKC case folding (NFKC, full Unicode case folding, default-ignorable code
// points removed). Fullwidth and other compatibility forms become their plain letters,
// decomposed accents compose, case differences and invisible format characters vanish. Ill-formed UTF-8 never raises: stray bytes stay distinct from every
// letter. Raises host::RuntimeError when the Unicode data cannot be loaded.
std::string fold_text(std::string_view text);

}  // namespace vesk_guardrail::detail
