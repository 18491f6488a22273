/*
 * Checks the readers that turn text into integers and floats by the rules of Python's int() and
 * float(). Each reader has a raising form and a try_ form that gives an empty optional, and the
 * tables run their rows through both so that the two keep agreeing. Out of range, the two kinds
 * part: an integer raises OverflowError, while a float becomes infinity or zero.
 */
#include "host/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/text.hpp"

namespace host {
namespace {

// In " -1_000 " the outer blanks go, the sign is kept and the single underscore between digits is
// skipped, giving -1000. The last two rows are the ends of the 64-bit range.
TEST(PyInt, AcceptsPythonsIntegerLiterals) {
  const std::pair<std::string, long long> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"007", 7},
      {" -1_000 ", -1000},
      {"0_0", 0},
      {"\u3000 42 \u00a0\u0085", 42},  // Unicode whitespace around
      {"\u0661\u0662", 12},            // Arabic-Indic digits
      {"\t\n12\r\v\f", 12},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(py_int(text), value) << text;
    EXPECT_EQ(try_py_int(text), value) << text;
  }
}

// "\x1c" "1" is written in two pieces because a hex escape would otherwise swallow the 1. The
// string with a NUL needs its explicit length, or it would end early and become the valid "1".
TEST(PyInt, RejectsWhatPythonRejects) {
  const std::string cases[] = {"",    " ",   "1.0", "1.",   "1_",  "_1", "1__0", "+_1", "- 1",
                               "1 2", "1e3", "0x10", "abc", "١a", "+",  "--1", "\x1c" "1",
                               "1\x1f", std::string("1\0", 2), "\u200b1"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(py_repr_text(text));
    EXPECT_EQ(try_py_int(text), std::nullopt);
    try {
      py_int(text);
      ADD_FAILURE() << "expected ValueError";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "invalid literal for int() with base 10: " + py_repr_text(text));
    }
  }
}

// The quoted text is 302 characters long, so a cut at 200 keeps the opening quote and 199 x's and
// loses the closing quote.
TEST(PyInt, MessageCutsLongReprsAt200Characters) {
  try {
    py_int(std::string(300, 'x'));
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "invalid literal for int() with base 10: '" + std::string(199, 'x'));
  }
}

TEST(PyInt, OutOfRangeRaisesOverflowError) {
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "99999999999999999999999"}) {
    // The try_ form gives the same empty answer as for bad syntax; only py_int tells the two
    // apart.
    EXPECT_EQ(try_py_int(text), std::nullopt);
    EXPECT_THROW(py_int(text), OverflowError) << text;
  }
}

TEST(PyFloat, AcceptsPythonsFloatLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::string, double> cases[] = {
      {"1.5", 1.5},
      {" 1.5\u00a0", 1.5},
      {"-.5e-3", -0.0005},
      {".5", 0.5},
      {"5.", 5.0},
      {"1.e5", 100000.0},
      {"+1E+2", 100.0},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"1_000_000.000_1", 1000000.0001},
      {"\u0661.\u0662", 1.2},
      {"42", 42.0},
      {"INF", inf},
      {"-Infinity", -inf},
      {"iNfInItY", inf},
      {"1e999", inf},
      {"-1e999", -inf},
      {"1e-400", 0.0},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(py_float(text), value) << text;
    EXPECT_EQ(try_py_float(text), value) << text;
  }
  // NaN is unequal to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(py_float("nan")));
  EXPECT_TRUE(std::isnan(py_float(" -NaN ")));
}

// An underscore must have a digit on both sides, so "1_.5" and "1_e5" fail. "0x10" and "nan(1)"
// are forms that C's strtod reads but Python does not.
TEST(PyFloat, RejectsWhatPythonRejects) {
  const std::string cases[] = {"",     ".",    "1e",  "e5",   "1_.5", "1._5", "_1",  "1_",
                               "1__0", "1_e5", "infinit", "nan_", "0x10", "1,5", "1 .5",
                               "\x1c" "1.5", "inf1", "nan(1)", "--1", "1e+", "abc"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(py_repr_text(text));
    EXPECT_EQ(try_py_float(text), std::nullopt);
    try {
      py_float(text);
      ADD_FAILURE() << "expected ValueError";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "could not convert string to float: " + py_repr_text(text));
    }
  }
}

}  // namespace
}  // namespace host
