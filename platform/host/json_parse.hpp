// parse_json: Json::parse's reading of a JSON text (the same lexer, the same values, numbers
// of the same kinds, a repeated key keeping its first place and its last value, the same
// exceptions), with each mapping and list made at its final size.
//
//   host::Json payload = host::parse_json(R"({"data": "likes tea", "user_id": "u1"})");
//
// Json::parse grows a mapping entry by entry, and a mapping that grows copies every entry it
// holds, nested levels included (its keys are const, so entries cannot move). Reading many
// stored mappings at once (a store's open) paid more for those copies than for the reading.
// For texts in Python's dialect (NaN, a last duplicate key's place), see host::json_loads.
#pragma once

#include <string_view>

#include "host/json.hpp"

namespace host {

// Throws what Json::parse throws for the same text (a Json::exception).
Json parse_json(std::string_view text);

}  // namespace host
