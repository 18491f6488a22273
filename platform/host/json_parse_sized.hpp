// parse_json_sized: Json::parse's answer for a JSON text, each mapping and list made at its
// final size.
//
//   host::Json row = host::parse_json_sized(R"({"user_id": "alice", "data": "x"})");
//
// Json::parse grows a mapping entry by entry, and a mapping's keys are const, so each regrowth
// copies every value it holds (nested ones included): a mapping of 8 texts is copied three times
// over while it is read. Here the same reader (same rules, same numbers, same errors: a
// Json::parse_error) hands its values to a builder that gathers a mapping's entries and makes
// the mapping once. A key given twice keeps its first place and its last value, as in
// Json::parse. Nesting is kept on the heap, as Json::parse keeps it, not on the call stack.
#pragma once

#include <string_view>

#include "host/json.hpp"

namespace host {

// Throws Json::parse_error as Json::parse(text) does.
Json parse_json_sized(std::string_view text);

}  // namespace host
