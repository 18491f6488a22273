#include "host/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"

namespace host {
namespace {

using Strings = std::vector<std::string>;

// ---- Whitespace --------------------------------------------------------------------------

struct StripCase {
  std::string text;
  std::string strip;
  std::string lstrip;
  std::string rstrip;
};

TEST(PyStrip, UsesPythonsWhitespaceSet) {
  const StripCase cases[] = {
      {"\u00a0 hi \u3000", "hi", "hi \u3000", "\u00a0 hi"},
      {"\u2028\u0085\x1c\x1f\t\n\v\f\r hi", "hi", "hi", "\u2028\u0085\x1c\x1f\t\n\v\f\r hi"},
      {"\u2000\u200a\u202f\u205f\u1680x\u2029", "x", "x\u2029", "\u2000\u200a\u202f\u205f\u1680x"},
      // Zero-width space and BOM are not whitespace to Python.
      {"\u200bhi\u200b", "\u200bhi\u200b", "\u200bhi\u200b", "\u200bhi\u200b"},
      {"\ufeff hi", "\ufeff hi", "\ufeff hi", "\ufeff hi"},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"", "", "", ""},
      {" \u3000 ", "", "", ""},
      // A stray byte before trailing spaces stays: only whole whitespace code points go.
      {"hi \xC3 ", "hi \xC3", "hi \xC3 ", "hi \xC3"},
      {"\xE3\x80 x", "\xE3\x80 x", "\xE3\x80 x", "\xE3\x80 x"},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(py_repr_text(c.text));
    EXPECT_EQ(py_strip(c.text), c.strip);
    // The view form keeps the same bytes, inside the text it was given.
    const std::string_view view = py_strip_view(c.text);
    EXPECT_EQ(view, c.strip);
    const char* const end = c.text.data() + c.text.size();
    EXPECT_TRUE(view.empty() || (view.data() >= c.text.data() && view.data() + view.size() <= end));
    EXPECT_EQ(py_lstrip(c.text), c.lstrip);
    EXPECT_EQ(py_rstrip(c.text), c.rstrip);
  }
}

TEST(PyStrip, WithCharsRemovesThoseCodePoints) {
  EXPECT_EQ(py_strip("xé-abc-éx", "xé-"), "abc");
  EXPECT_EQ(py_strip("  abc  ", "x"), "  abc  ");
  EXPECT_EQ(py_strip("aaa", "a"), "");
}

TEST(PySplit, WithoutSeparatorSplitsOnWhitespaceRuns) {
  EXPECT_EQ(py_split(" a  b\u00a0c\u3000\u2028d "), Strings({"a", "b", "c", "d"}));
  EXPECT_EQ(py_split("a\u200bb"), Strings({"a\u200bb"}));
  EXPECT_EQ(py_split(""), Strings());
  EXPECT_EQ(py_split(" \t\n "), Strings());
}

TEST(PySplit, WithSeparatorKeepsEmptyParts) {
  EXPECT_EQ(py_split("a,,b,", ","), Strings({"a", "", "b", ""}));
  EXPECT_EQ(py_split("", ","), Strings({""}));
  EXPECT_EQ(py_split("a::b", "::"), Strings({"a", "b"}));
  try {
    py_split("a", "");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "empty separator");
  }
}

// ---- Case --------------------------------------------------------------------------------

struct CaseMappingCase {
  std::string text;
  std::string lower;
  std::string upper;
  std::string casefold;
};

TEST(CaseMapping, FollowsFullUnicodeMappings) {
  const CaseMappingCase cases[] = {
      {"Straße", "straße", "STRASSE", "strasse"},
      {"ΌΣΟΣ Σ", "όσος σ", "ΌΣΟΣ Σ", "όσοσ σ"},  // final sigma in lower(), not in casefold()
      {"İ", "i\u0307", "İ", "i\u0307"},           // no Turkish rule: the root locale
      {"ﬁ", "ﬁ", "FI", "fi"},
      {"ǅ", "ǆ", "Ǆ", "ǆ"},
      {"MiXeD 123", "mixed 123", "MIXED 123", "mixed 123"},
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{", "@az[`az{"},     // the bytes around the letters stay
      {"USER_ID \u212A", "user_id k", "USER_ID \u212A", "user_id k"},  // Kelvin sign late in ASCII
      {"", "", "", ""},
  };
  for (const CaseMappingCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lower(c.text), c.lower);
    EXPECT_EQ(upper(c.text), c.upper);
    EXPECT_EQ(casefold(c.text), c.casefold);
  }
}

// Which code points fold into ASCII, over every code point: the ASCII capitals, and a few whose
// folding is an ASCII letter or two. Searches that spell a text every way that folds alike
// (the Elasticsearch store's same_folding_texts) list exactly these.
TEST(CaseMapping, FewCodePointsFoldIntoAscii) {
  std::vector<char32_t> into_ascii;
  // Digits, signs and the point come of folding themselves alone.
  std::vector<char32_t> into_number_characters;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, cp);
    const std::string folded = casefold(text);
    if (folded == text) continue;
    if (std::all_of(folded.begin(), folded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      if (cp < U'A' || cp > U'Z') into_ascii.push_back(cp);
    }
    if (folded.find_first_of("0123456789+-.") != std::string::npos) into_number_characters.push_back(cp);
  }
  EXPECT_EQ(into_ascii, (std::vector<char32_t>{0xDF, 0x17F, 0x1E9E, 0x212A, 0xFB00, 0xFB01, 0xFB02, 0xFB03, 0xFB04,
                                               0xFB05, 0xFB06}));
  EXPECT_TRUE(into_number_characters.empty());
}

// ---- Code points -------------------------------------------------------------------------

TEST(CodePoints, LengthCountsCodePointsNotBytes) {
  EXPECT_EQ(code_point_length(""), 0u);
  EXPECT_EQ(code_point_length("abc"), 3u);
  EXPECT_EQ(code_point_length("é"), 1u);
  EXPECT_EQ(code_point_length("a😀é"), 3u);
  EXPECT_EQ(code_point_length("a\xff" "b"), 3u);  // a stray byte counts as one
}

TEST(CodePoints, ValidUtf8RejectsMalformedInput) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("a é 😀 \U0010FFFF"));
  const std::string malformed[] = {
      "\xff",              // never valid
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong, three bytes
      "\xed\xa0\x80",      // encoded surrogate U+D800
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xe2\x82",          // truncated
      "a\x80",             // lone continuation byte
  };
  for (const std::string& text : malformed) EXPECT_FALSE(is_valid_utf8(text)) << py_repr_text(text);
}

// ---- repr() of text ----------------------------------------------------------------------

TEST(PyReprText, MatchesPythonsRepr) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\nb\t\\\r", "'a\\nb\\t\\\\\\r'"},
      {std::string("\x00\x7f\x1b", 3), "'\\x00\\x7f\\x1b'"},
      {"é😀中", "'é😀中'"},       // printable non-ASCII stays as is
      {"\u00a0", "'\\xa0'"},      // non-printable below U+0100
      {"\u0085", "'\\x85'"},
      {"\u200b", "'\\u200b'"},    // format character
      {"\u2028", "'\\u2028'"},    // line separator
      {"\ue000", "'\\ue000'"},    // private use
      {"\U000e0001", "'\\U000e0001'"},
      {"\xed\xa0\x80", "'\\ud800'"},  // an encoded lone surrogate
      {"a\xff", "'a\\udcff'"},        // a stray byte, read as Python's surrogateescape does
      {"", "''"},
  };
  for (const auto& [text, repr] : cases) EXPECT_EQ(py_repr_text(text), repr);
}

// ---- str() of numbers --------------------------------------------------------------------

TEST(PyStrFloat, MatchesPythonsShortestRepr) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1e22, "1e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-12.5, "-12.5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(py_str(value), text);
}

TEST(PyStr, ScalarsReadAsPythonPrintsThem) {
  EXPECT_EQ(py_str(true), "True");
  EXPECT_EQ(py_str(false), "False");
  EXPECT_EQ(py_str(-42), "-42");
  EXPECT_EQ(py_str(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(py_str("text"), "text");  // not read as a bool
  EXPECT_EQ(py_str(std::string("text")), "text");
}

}  // namespace
}  // namespace host
