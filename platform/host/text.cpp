/*
 * Gives UTF-8 text Python's string behaviour: code-point counting, stripping, splitting, case
 * mapping and the text forms of str() and repr(). The code that walks text by code point goes
 * through one decoder, which accepts malformed bytes instead of failing, so counting, stripping
 * and quoting agree on where each code point begins. Case mapping first tries an ASCII path and
 * turns to ICU only when a byte outside ASCII appears. The one piece of shared state is the ICU
 * case map, opened on first use and then kept. Floats are formatted separately, by rearranging the
 * digits that std::to_chars produces.
 */
#include "host/text.hpp"

#include <unicode/stringoptions.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "host/errors.hpp"

namespace host {

// ---- Code points -------------------------------------------------------------------------

namespace {

// Continuation bytes have 10 as their top two bits, so they run from 0x80 to 0xBF.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One decoding step. `well_formed` is false for a stray byte (decoded as U+DC80 + byte) and
// for an encoded surrogate (decoded as the surrogate).
struct Decoded {
  char32_t cp;
  // Bytes consumed, from 1 to 4. A stray byte consumes just itself, so a broken sequence is
  // retried at its next byte: E2 82 41 gives two strays and then 'A'.
  std::size_t length;
  bool well_formed;
};

// Requires pos < text.size(), since the first byte is read unchecked; later bytes are read only
// after `left` shows they exist.
Decoded decode(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  // Maps bytes 0x80 to 0xFF onto U+DC80 to U+DCFF, so 0xFF becomes U+DCFF. Distinct bytes stay
  // distinct, and none collides with a well-formed character, because UTF-8 does not encode
  // surrogates.
  const Decoded stray{static_cast<char32_t>(0xDC00 + b0), 1, false};
  // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which have
  // a one-byte form. They end up as strays.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !is_continuation(byte(1))) return stray;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !is_continuation(byte(1)) || !is_continuation(byte(2))) return stray;
    if (b0 == 0xE0 && byte(1) < 0xA0) return stray;  // overlong
    const char32_t cp = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    // An encoded surrogate still consumes its three bytes: ED A0 80 yields U+D800 with well_formed
    // false.
    return {cp, 3, !(cp >= 0xD800 && cp <= 0xDFFF)};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !is_continuation(byte(1)) || !is_continuation(byte(2)) ||
        !is_continuation(byte(3)))
      return stray;
    if (b0 == 0xF0 && byte(1) < 0x90) return stray;  // overlong
    if (b0 == 0xF4 && byte(1) > 0x8F) return stray;  // above U+10FFFF
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                                  ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F)),
            4, true};
  }
  // Reached by lone continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF.
  return stray;
}

}  // namespace

// pos must be below text.size(). It moves forward by at least one byte, which is what ends the
// loops built on this function.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  assert(pos < text.size());
  const Decoded d = decode(text, pos);
  pos += d.length;
  return d.cp;
}

// `out` needs room for up to 4 bytes, and no terminator is written. Surrogates are not rejected
// but get the three-byte form, so a stray 0xFF decoded to U+DCFF is written as ED B3 BF, not as
// the original byte.
std::size_t write_utf8(char* out, char32_t cp) noexcept {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (cp < 0x80) {
    out[0] = byte(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = byte(0xC0 | (cp >> 6));
    out[1] = byte(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = byte(0xE0 | (cp >> 12));
    out[1] = byte(0x80 | ((cp >> 6) & 0x3F));
    out[2] = byte(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (cp >> 18));
  out[1] = byte(0x80 | ((cp >> 12) & 0x3F));
  out[2] = byte(0x80 | ((cp >> 6) & 0x3F));
  out[3] = byte(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, write_utf8(bytes, cp));
}

// Each stray byte counts as one code point, and so does an encoded surrogate.
std::size_t code_point_length(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode(text, pos).length;
  return count;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    if (!d.well_formed) return false;
    pos += d.length;
  }
  return true;
}

// ---- Whitespace, stripping, splitting ----------------------------------------------------

bool is_py_whitespace(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops at U+200A, so the zero-width space U+200B does not count as whitespace.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// `text` without the leading (`left`) and trailing (`right`) code points matching `pred`.
template <class Pred>
std::string_view strip_if(std::string_view text, bool left, bool right, Pred pred) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (left) {
    while (begin < end) {
      std::size_t next = begin;
      // `begin` moves only after a match, so the first code point to keep stays in the result.
      if (!pred(next_code_point(text, next))) break;
      begin = next;
    }
  }
  if (right) {
    // An ASCII byte is a code point of its own (the decoder takes only continuation bytes
    // after a lead byte), so trailing ASCII is read from the end; most texts end there.
    while (end > begin && static_cast<unsigned char>(text[end - 1]) < 0x80) {
      // This byte is the last one to keep, so the forward walk is not needed.
      if (!pred(static_cast<char32_t>(text[end - 1]))) return text.substr(begin, end - begin);
      --end;
    }
    // Otherwise walk forward and remember where the last non-matching code point ended.
    std::size_t last_kept_end = begin;
    // The walk cannot step past `end`: whatever was cut off there is ASCII, which the decoder
    // never takes as a continuation. For "a", U+3000 and a space, the space goes in the loop
    // above, then 'a' sets last_kept_end to 1 and the result is "a". If everything matches, the
    // result is empty.
    for (std::size_t pos = begin; pos < end;) {
      const char32_t cp = next_code_point(text, pos);
      if (!pred(cp)) last_kept_end = pos;
    }
    end = last_kept_end;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string py_strip(std::string_view text) { return std::string(py_strip_view(text)); }

// The result points into the caller's text and must not outlive it; py_strip returns a copy
// instead.
std::string_view py_strip_view(std::string_view text) noexcept {
  return strip_if(text, true, true, is_py_whitespace);
}

std::string py_lstrip(std::string_view text) {
  return std::string(strip_if(text, true, false, is_py_whitespace));
}

std::string py_rstrip(std::string_view text) {
  return std::string(strip_if(text, false, true, is_py_whitespace));
}

// `chars` is a set of code points, not a prefix or suffix: stripping "xy" from "xyabcx" leaves
// "abc". An empty set strips nothing.
std::string py_strip(std::string_view text, std::string_view chars) {
  std::u32string set;
  for (std::size_t pos = 0; pos < chars.size();) set.push_back(next_code_point(chars, pos));
  return std::string(strip_if(text, true, true,
                              [&](char32_t cp) { return set.find(cp) != std::u32string::npos; }));
}

std::vector<std::string> py_split(std::string_view text) {
  std::vector<std::string> parts;
  // npos means no part is open. Runs of whitespace therefore produce no empty parts, and blank
  // text gives an empty vector.
  std::size_t part_begin = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const bool space = is_py_whitespace(next_code_point(text, pos));
    if (space && part_begin != std::string_view::npos) {
      parts.emplace_back(text.substr(part_begin, at - part_begin));
      part_begin = std::string_view::npos;
    } else if (!space && part_begin == std::string_view::npos) {
      part_begin = at;
    }
  }
  if (part_begin != std::string_view::npos) parts.emplace_back(text.substr(part_begin));
  return parts;
}

std::vector<std::string> py_split(std::string_view text, std::string_view sep) {
  // An empty separator would match at `begin` without advancing it, so the loop below would never
  // end.
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (std::size_t hit; (hit = text.find(sep, begin)) != std::string_view::npos;
       begin = hit + sep.size())
    parts.emplace_back(text.substr(begin, hit - begin));
  // The remainder is added even when empty: "a," gives "a" and "", and empty text gives one empty
  // part. `begin` is at most text.size(), so substr does not throw.
  parts.emplace_back(text.substr(begin));
  return parts;
}

// ---- Case --------------------------------------------------------------------------------

namespace {

using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                                UErrorCode*);

// The root locale, so no language-specific rule (Turkish dotted i) applies, as in Python.
const UCaseMap* root_case_map() {
  struct Closer {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
  };
  // Initialised once, even with several threads calling. If opening throws, the static stays
  // uninitialised and the next call tries again.
  static const std::unique_ptr<UCaseMap, Closer> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) throw RuntimeError(std::string("ICU case map: ") + u_errorName(status));
    return std::unique_ptr<UCaseMap, Closer>(opened);
  }();
  return map.get();
}

std::string map_case(std::string_view text, CaseMapping mapping) {
  if (text.empty()) return {};
  // Case mapping can lengthen text, so the first guess is one and a half times the input plus 16:
  // 10 bytes get a buffer of 31.
  std::string out(text.size() + text.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = mapping(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                                   text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second attempt has exactly enough
      // room.
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) throw ValueError(std::string("case mapping failed: ") + u_errorName(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  throw ValueError("case mapping failed: buffer overflow");
}

// ASCII text maps letter by letter under all three mappings (no context rule touches it), so
// the keys and names most callers map skip ICU; other text goes through map_case. Nothing
// when `text` holds a byte outside ASCII.
std::optional<std::string> map_ascii_case(std::string_view text, bool to_upper) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    // Upper and lower case ASCII letters differ only in bit 0x20: 'a' 0x61 becomes 'A' 0x41. The
    // range test matters because flipping that bit in other characters would corrupt them, turning
    // '1' into a control character.
    if (to_upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
  }
  return out;
}

}  // namespace

std::string lower(std::string_view text) {
  if (auto ascii = map_ascii_case(text, false)) return std::move(*ascii);
  return map_case(text, ucasemap_utf8ToLower);
}

std::string upper(std::string_view text) {
  if (auto ascii = map_ascii_case(text, true)) return std::move(*ascii);
  return map_case(text, ucasemap_utf8ToUpper);
}

// Folding equals lower-casing only for ASCII. Elsewhere it can go further: "ß" folds to "ss",
// while lower() keeps it.
std::string casefold(std::string_view text) {
  if (auto ascii = map_ascii_case(text, false)) return std::move(*ascii);
  return map_case(text, ucasemap_utf8FoldCase);
}

// ---- repr() and str() --------------------------------------------------------------------

namespace {

// Python's str.isprintable() for one code point: not "Other" (Cc, Cf, Cs, Co, Cn) and not a
// separator (Zl, Zp, Zs) other than the ASCII space.
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  // Surrogates count as unprintable, so py_repr_text shows stray bytes as escapes. Which code
  // points are unassigned depends on the Unicode data of the ICU in use.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string py_repr_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's is put in double quotes, but text
  // holding both kinds gets single quotes with the inner single ones escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x7f ? cp >= 0x20 : is_printable(cp)) {
      // Copies the source bytes as they are; only well-formed sequences get here, since strays and
      // surrogates are unprintable.
      out.append(text.substr(start, pos - start));
    } else {
      char buf[16];
      if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out.push_back(quote);
  return out;
}

std::string py_str(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e-05", then Python's layout:
  // positional when the decimal point falls within -4 < exponent + 1 <= 16.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  // Taken from the text rather than by comparing with zero, so negative zero keeps its sign and
  // reads "-0.0".
  const bool negative = sci.front() == '-';
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0)))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is skipped first.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int ndigits = static_cast<int>(digits.size());

  std::string out = negative ? "-" : "";
  // 1e15 has point 16 and is written out in full, while 1e16 has point 17 and becomes "1e+16". At
  // the small end 0.0001 has point -3 and stays positional; 0.00001 has point -4 and becomes
  // "1e-05".
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      // For 0.0001 the digits are "1" and point is -3, so three zeros go between "0." and the 1.
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= ndigits) {
      out += digits;
      // 1500.0 has digits "15" and point 4, so two zeros are added. The ".0" keeps the result
      // recognisable as a float.
      out.append(static_cast<std::size_t>(point - ndigits), '0');
      out += ".0";
    } else {
      // 12.5 has digits "125" and point 2, which splits them into "12" and "5".
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp_buf[16];
    // The exponent has at least two digits and always a sign, as in "1e-05" and "1e+100".
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += exp_buf;
  }
  return out;
}

// py_repr(bool) forwards here, so both forms of a bool read the same.
std::string py_str(bool value) { return value ? "True" : "False"; }

}  // namespace host
