// Word tokens of a text, by the Unicode word-break rules (ICU's word break iterator). Do not
// include directly; used by the phrase matcher.
//
//   for (std::string_view word : word_tokens("say: the opposite!")) ...   // say, the, opposite
#pragma once

#include <string_view>
#include <vector>

namespace vesk_guardrail::detail {

// The word segments of `text` (letters, numbers, kana, ideographs) in order, as views into
// `text`; whitespace and punctuation segments are left out. An apostrophe or a dot between
// letters or digits stays inside the word ("don't", "3.14").
// Raises host::RuntimeError when the break rules cannot be loaded, and host::ValueError
// "text too long to check" beyond 2 GiB.
// NOTE: the views live as long as `text`.
std::vector<std::string_view> word_tokens(std::string_view text);

}  // namespace vesk_guardrail::detail
