// Python's int() and float() of text, in one place.
//
//   host::py_int(" -1_000 ") == -1000          // throws ValueError like int()
//   host::try_py_float("1e3") == 1000.0        // nothing instead of an error
//
// Python reads numbers after mapping every non-ASCII space to a space and every Unicode
// decimal digit to its ASCII digit, so "\u0661\u0662" reads as 12.
#pragma once

#include <optional>
#include <string_view>

namespace host {

// Python's int(text) (base 10): surrounding whitespace, one sign, decimal digits (any
// Unicode decimal digit) with single underscores only between digits.
// Throws ValueError "invalid literal for int() with base 10: <repr(text)>" (the repr cut to
// 200 characters, as Python does) and OverflowError
// "Python int too large to convert to C long" when the value does not fit 64 bits.
long long py_int(std::string_view text);
// As py_int, but nothing instead of either error.
std::optional<long long> try_py_int(std::string_view text) noexcept;
// Python's float(text): surrounding whitespace, sign, decimal or exponent form with
// underscores only between digits, "inf"/"infinity"/"nan" in any case. Too large a value
// gives an infinity, as in Python. Throws ValueError
// "could not convert string to float: <repr(text)>".
double py_float(std::string_view text);
std::optional<double> try_py_float(std::string_view text) noexcept;

}  // namespace host
