#include "host/number_text.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdlib>  // strtod_l
#include <limits>
#include <locale.h>  // newlocale
#include <string>

#include "host/errors.hpp"
#include "host/text.hpp"

namespace host {

namespace {

// Python reads numbers after mapping every non-ASCII space to ' ' and every Unicode decimal
// digit to its ASCII digit; any other non-ASCII code point can never be part of a number.
// ASCII stays as is, so \x1c-\x1f (spaces to str.strip()) are not spaces to int()/float().
std::string to_ascii_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    if (cp < 0x7f) {
      out.push_back(static_cast<char>(cp));
    } else if (is_py_whitespace(cp)) {
      out.push_back(' ');
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

enum class IntResult { ok, invalid, overflow };

IntResult parse_int(std::string_view text, long long& value) noexcept {
  std::string ascii;
  try {
    ascii = to_ascii_number_text(text);
  } catch (...) {
    return IntResult::invalid;
  }
  std::string_view s = trim_ascii_space(ascii);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return IntResult::invalid;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!is_digit(s[i - 1]) || !is_digit(s[i + 1])) return IntResult::invalid;
      continue;
    }
    if (!is_digit(s[i])) return IntResult::invalid;
    const unsigned digit = static_cast<unsigned>(s[i] - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  if (overflow || magnitude > limit) return IntResult::overflow;
  value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  return IntResult::ok;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != b[i]) return false;
  return true;
}

// Python's float grammar on ASCII text without spaces or underscores:
// [sign] (inf | infinity | nan | digits [. [digits]] | . digits) [(e|E) [sign] digits]
// (the named values take no exponent).
bool is_float_syntax(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// strtod reads the decimal point of the current locale; numbers here always use '.'.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

std::optional<double> parse_float(std::string_view text) noexcept {
  std::string ascii;
  try {
    ascii = to_ascii_number_text(text);
  } catch (...) {
    return std::nullopt;
  }
  std::string cleaned;
  if (ascii.find('_') != std::string::npos) {
    // Underscores only between two digits, anywhere in the text.
    for (std::size_t i = 0; i < ascii.size(); ++i) {
      if (ascii[i] != '_') {
        cleaned.push_back(ascii[i]);
        continue;
      }
      if (i == 0 || i + 1 == ascii.size() || !is_digit(ascii[i - 1]) || !is_digit(ascii[i + 1]))
        return std::nullopt;
    }
  } else {
    cleaned = std::move(ascii);
  }
  const std::string number(trim_ascii_space(cleaned));
  if (!is_float_syntax(number)) return std::nullopt;
  // Overflow gives +-HUGE_VAL (an infinity) and underflow zero or a subnormal, as in Python.
  return strtod_l(number.c_str(), nullptr, c_locale());
}

std::string truncated_repr(std::string_view text, std::size_t max_code_points) {
  std::string repr = py_repr_text(text);
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_code_points && pos < repr.size(); ++n)
    next_code_point(repr, pos);
  repr.resize(pos);
  return repr;
}

}  // namespace

long long py_int(std::string_view text) {
  long long value = 0;
  switch (parse_int(text, value)) {
    case IntResult::ok: return value;
    case IntResult::overflow: throw OverflowError("Python int too large to convert to C long");
    case IntResult::invalid: break;
  }
  throw ValueError("invalid literal for int() with base 10: " + truncated_repr(text, 200));
}

std::optional<long long> try_py_int(std::string_view text) noexcept {
  long long value = 0;
  if (parse_int(text, value) == IntResult::ok) return value;
  return std::nullopt;
}

double py_float(std::string_view text) {
  if (auto value = parse_float(text)) return *value;
  throw ValueError("could not convert string to float: " + py_repr_text(text));
}

std::optional<double> try_py_float(std::string_view text) noexcept { return parse_float(text); }

}  // namespace host
