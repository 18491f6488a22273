// json_find_value: a JSON value inside prose, as language models often answer.
//
//   std::optional<host::Json> found = host::json_find_value("Sure! {\"facts\": []} Done.");
//   // {"facts": []}
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "host/json.hpp"

namespace host {

// The reading stops once the failed starts have read this many times the text's length, plus
// the slack.
inline constexpr std::size_t JSON_SEARCH_READ_FACTOR = 8;
inline constexpr std::size_t JSON_SEARCH_READ_SLACK = 4096;

// The first value json_raw_decode (host/pyjson.hpp) reads from a '{' or '[' of `text`, trying
// them in order, or nothing when none starts a value. Throws RuntimeError as json_raw_decode
// for a start nested too deep.
// NOTE: gives up, with nothing, once its failed starts have read more than
// JSON_SEARCH_READ_FACTOR times the text's length plus JSON_SEARCH_READ_SLACK bytes: a text of
// many unclosed brackets would otherwise be read again from each of them, in a time quadratic
// in its length.
std::optional<Json> json_find_value(std::string_view text);

}  // namespace host
