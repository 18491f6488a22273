// Long texts a thread sends again and again (an add's instructions, a model's prompt), written
// as JSON once and reused:
//
//   std::string body = host::json_dumps(value, {.ensure_ascii = false, ...,
//                                               .written_text = host::reused_json_text,
//                                               .reused_text_min = host::REUSED_JSON_TEXT_MIN});
//
// Each thread keeps the written forms of its last few such texts; a text longer than
// REUSED_JSON_TEXT_MAX is never kept, so what a thread holds stays small.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

inline constexpr std::size_t REUSED_JSON_TEXT_MIN = 512;
inline constexpr std::size_t REUSED_JSON_TEXT_MAX = 64 * 1024;

// `text` as json_dumps writes it with ensure_ascii off (quotes included), or nullptr for a text
// shorter than REUSED_JSON_TEXT_MIN or longer than REUSED_JSON_TEXT_MAX, which the caller
// writes itself. Fits DumpsOptions::written_text for options that keep UTF-8.
const std::string* reused_json_text(std::string_view text);

}  // namespace host
