// Internal to vesk_inference; do not include directly.
//
// The text of a /chat/completions request body, written straight from the messages instead of
// through a JSON tree:
//
//   const std::string head = chat_request_head("gpt-5-nano");   // once per invoker
//   std::string text = chat_request_body(head, messages, parameters);
//
// The text is byte for byte what the HTTP client writes for the `json` body
// {"model": ..., "messages": [{"role", "content"}...], <parameters...>} (compact separators,
// UTF-8 kept): a message with one text item has that text as its content, otherwise a list of
// parts ({"type": "text", "text": ...} for text items, other items as they are).
// Prompts are long and sent again and again: their written forms are reused per thread
// (host::reused_json_text).
// NOTE: chat_request_body may run on several threads at once; each keeps its own reused text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "vesk_inference/message.hpp"

namespace vesk_inference::detail {

// `{"model":<name>,"messages":[`: how every request of that model begins.
std::string chat_request_head(const std::string& model_name);

// The body of one request. `head` is chat_request_head's text; `parameters` is a mapping
// whose names are neither "model" nor "messages". Raises what host::json_dumps raises for a
// content part or a parameter.
std::string chat_request_body(std::string_view head, const std::vector<Message>& messages,
                              const host::Json& parameters);

}  // namespace vesk_inference::detail
