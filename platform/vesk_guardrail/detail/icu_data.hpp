#pragma once

namespace vesk_guardrail::detail {

// Loads, once per process and behind this library's own initialisation guard, every piece of
// ICU data the guardrail reads lazily: the case-folding normaliser, the root locale, the word
// break rules and the character properties. ICU sets each up on first use and synchronises that
// inside ICU, where the thread checker cannot see it; loaded here first, every thread that uses
// them has passed a guard the checker does see. Throws host::RuntimeError when the data is
// missing. Cheap after the first call.
void load_icu_data();

}  // namespace vesk_guardrail::detail
