// Internal to vesk_inference; do not include directly.
//
// The first choice's message content of a /chat/completions answer, read in one pass over the
// body instead of through the body's JSON tree:
//
//   if (std::optional<std::string> text = completion_text_in_one_pass(response.text)) ...
//   else ...  // read the tree, which reports whatever is wrong with the body
//
// Only the usual shape is read: an object whose "choices" list starts with an object whose
// "message" object has a "content" that is text, null or missing (both the empty text).
// The body is walked by host::JsonCursor, so it is read here only when json_loads would accept
// it, and gives the same text. Nothing, for the caller to read the tree, on anything else:
// another shape, a key on the way repeated, nesting past json_loads' limit, or any fault of
// the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk_inference::detail {

std::optional<std::string> completion_text_in_one_pass(std::string_view body);

}  // namespace vesk_inference::detail
