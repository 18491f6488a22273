// The text of a memory-service request body: compact JSON exactly as the HTTP client writes a
// `json` body (host::json_dumps, compact separators, UTF-8 kept).
//
//   std::string text = mem0_json_body(Json{{"messages", messages}, {"prompt", long_prompt}});
//
// An add carries the same long instructions (thousands of characters) on every call: their
// written form is reused per thread (host::reused_json_text).
#pragma once

#include <string>

#include "host/json.hpp"

namespace vesk_memory::clients {

// Raises what host::json_dumps raises for `body`.
std::string mem0_json_body(const host::Json& body);

}  // namespace vesk_memory::clients
