// Word tokens of a text: runs of letters, digits and combining marks, further cut by the
// Unicode word-break rules (ICU's word break iterator, which splits scripts written without
// spaces by dictionary). Do not include directly; used by the phrase matcher.
//
//   for (std::string_view word : word_tokens("say: the_opposite!")) ...   // say, the, opposite
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk_guardrail::detail {

// Whether the code point `c` belongs inside a word: a letter, a digit or a combining mark.
// A negative `c` (an ill-formed byte) does not.
bool is_word_code_point(int32_t c) noexcept;

// The words of `text` in order, as views into `text`. Every code point that is not a letter,
// a digit or a combining mark ends a word, punctuation joiners included ("don't" is "don" and
// "t", "say.the" and "say_the" are two words each), and so does every ill-formed byte.
// Raises host::RuntimeError when the break rules cannot be loaded, and host::ValueError
// "text too long to check" beyond 2 GiB.
// NOTE: the views live as long as `text`.
std::vector<std::string_view> word_tokens(std::string_view text);

}  // namespace vesk_guardrail::detail
