// The library's default memory-extraction instruction, used whenever a caller's instruction
// is absent or empty.
//
//   std::string instruction = given.empty() ? std::string(default_instruction_prompt) : given;
//
// The text begins and ends with a line break.
#pragma once

#include <string_view>

namespace vesk_memory {

// Constant-initialised, so safe to read from other static initialisers.
extern const std::string_view default_instruction_prompt;

}  // namespace vesk_memory
