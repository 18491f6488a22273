// The text of a memory-service request body: compact JSON exactly as the HTTP client writes a
// `json` body (host::json_dumps, compact separators, UTF-8 kept).
//
//   std::string text = mem0_json_body(Json{{"messages", messages}, {"prompt", long_prompt}});
//
// An add carries the same long instructions (thousands of characters) on every call: a text of
// at least MEM0_REUSED_TEXT_MIN bytes is written once per thread and its written form reused
// while the next one is the same text.
#pragma once

#include <cstddef>
#include <string>

#include "host/json.hpp"

namespace vesk_memory::clients {

inline constexpr std::size_t MEM0_REUSED_TEXT_MIN = 1024;

// Raises what host::json_dumps raises for `body`.
std::string mem0_json_body(const host::Json& body);

}  // namespace vesk_memory::clients
