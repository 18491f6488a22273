// Python's text rules, in one place: whitespace, case mapping, code points, repr() of text
// and str() of numbers. The int()/float() readers of text are in host/number_text.hpp
// (included here too, for callers that know them from this header).
//
//   host::py_strip("\u00a0 hi \u3000") == "hi"
//   host::casefold("Straße") == "strasse"
//   host::py_str(1e-05) == "1e-05"
//
// Texts are UTF-8. Where a text is not well-formed UTF-8, each stray byte is read as the code
// point U+DC80 + byte (Python's "surrogateescape"), and a three-byte encoded surrogate as that
// surrogate, so nothing is lost and nothing throws.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/number_text.hpp"

namespace host {

// ---- Code points -------------------------------------------------------------------------

// Reads the code point at `pos` and advances `pos` past it (see the note above for
// ill-formed input). REQUIRES: pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;
// Appends `cp` as UTF-8 (a surrogate is written as its three-byte form).
void append_utf8(std::string& out, char32_t cp);
// Writes `cp` as UTF-8 at `out`, as append_utf8 does; answers the bytes written (at most 4).
std::size_t write_utf8(char* out, char32_t cp) noexcept;
// Number of code points (Python's len() of the str).
std::size_t code_point_length(std::string_view text) noexcept;
// Well-formed UTF-8: no stray bytes, overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// ---- Whitespace, stripping, splitting ----------------------------------------------------

// Python's str.isspace() for one code point: the Unicode White_Space set plus \x1c-\x1f
// (so U+00A0, U+3000, U+2028 and U+0085 are spaces; U+200B is not).
bool is_py_whitespace(char32_t cp) noexcept;
// str.strip() / lstrip() / rstrip() without arguments.
std::string py_strip(std::string_view text);
// py_strip's text as a view into `text`, for readers that need no copy.
std::string_view py_strip_view(std::string_view text) noexcept;
std::string py_lstrip(std::string_view text);
std::string py_rstrip(std::string_view text);
// str.strip(chars): removes any of the code points in `chars` from both ends.
std::string py_strip(std::string_view text, std::string_view chars);
// str.split() without arguments: splits on runs of whitespace, no empty parts.
std::vector<std::string> py_split(std::string_view text);
// str.split(sep): every occurrence splits, empty parts kept. Throws ValueError
// "empty separator" for an empty `sep`.
std::vector<std::string> py_split(std::string_view text, std::string_view sep);

// ---- Case --------------------------------------------------------------------------------

// str.lower() / str.upper(): full Unicode case mapping, locale-independent
// (upper("ß") == "SS", lower of a final capital sigma gives "ς").
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// str.casefold(): full Unicode case folding (casefold("Straße") == "strasse").
std::string casefold(std::string_view text);

// ---- repr() and str() --------------------------------------------------------------------

// Python's repr() of a str: 'text' in single quotes unless the text holds a single quote
// and no double quote; backslash, the quote, \t \n \r escaped; other non-printable code
// points as \xhh, \uhhhh or \Uhhhhhhhh; printable non-ASCII text kept as is.
std::string py_repr_text(std::string_view text);
// str() / repr() of a float: the shortest text that reads back as the same value, with
// Python's layout (1.0, 0.1, 1e-05, 1e+16, -0.0, inf, -inf, nan).
std::string py_str(double value);
// "True" / "False".
std::string py_str(bool value);
// Decimal text of an integer.
template <class I>
  requires std::integral<I> && (!std::same_as<I, bool>)
std::string py_str(I value) {
  return std::to_string(value);
}
// str() of a str: the text unchanged. (These overloads keep a text from being read as bool.)
inline std::string py_str(std::string_view text) { return std::string(text); }
inline std::string py_str(const std::string& text) { return text; }
inline std::string py_str(const char* text) { return std::string(text); }

}  // namespace host
