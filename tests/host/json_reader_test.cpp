// The reader's fast paths against independent references: numbers against the C library's
// correctly rounded reading, escaped strings against the writer, and reads that follow a
// failed one or run on several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/json.hpp"
#include "host/json_decode_error.hpp"
#include "host/number_text.hpp"
#include "host/pyjson.hpp"

namespace host {
namespace {

TEST(JsonReaderNumbers, EveryFloatReadsAsTheCLibraryReadsIt) {
  // Digit strings around the limits of exact reading: 2^53 and its neighbours, 16 to 20 digits,
  // runs of eight digits and one more or less, zeros that lead or trail.
  const std::vector<std::string> mantissas = {
      "0",         "1",         "5",          "12345678",   "123456789",        "1234567",
      "9007199254740991",       "9007199254740992",         "9007199254740993", "9007199254740994",
      "18014398509481984",      "1234567890123456789",      "9999999999999999999",
      "12345678901234567890",   "000000000000001",          "100000000000000000000",
      "4503599627370497",       "7205759403792794",         "22250738585072011"};
  // Each mantissa split at every place into integer and fraction digits, with exponents on
  // either side of the largest exact power of ten and far past the range.
  const std::vector<std::string> exponents = {"",     "e0",   "e+5",  "E-5",  "e21",  "e22",   "e23",  "e-21",
                                              "e-22", "e-23", "e-30", "e37",  "e308", "e-308", "e-324", "e400",
                                              "e-400", "e99999999999", "e-99999999999", "e0000000000000000000001"};
  std::size_t checked = 0;
  for (const std::string& mantissa : mantissas) {
    for (std::size_t split = 1; split <= mantissa.size(); ++split) {
      std::string integer = mantissa.substr(0, split);
      const std::string fraction = mantissa.substr(split);
      if (integer.size() > 1 && integer[0] == '0') integer = "0";  // a JSON integer part has no leading zero
      for (const std::string& exponent : exponents) {
        const std::string body = integer + (fraction.empty() ? "" : "." + fraction) + exponent;
        if (fraction.empty() && exponent.empty()) continue;  // an integer, not a float
        for (const std::string& text : {body, "-" + body}) {
          const Json read = json_loads(text);
          ASSERT_TRUE(read.is_number_float()) << text;
          const double expected = py_float(text);
          const double got = read.get<double>();
          ASSERT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected))) << text;
          ASSERT_EQ(std::signbit(got), std::signbit(expected)) << text;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000u);  // the generated set is not empty by mistake
}

TEST(JsonReaderNumbers, IntegersKeepTheirTypeAtEveryWidth) {
  struct Case {
    std::string text;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"0", Json(std::int64_t{0})},
      {"-0", Json(std::int64_t{0})},
      {"999999999999999999", Json(std::int64_t{999999999999999999})},
      {"-999999999999999999", Json(std::int64_t{-999999999999999999})},
      {"9223372036854775807", Json(std::int64_t{9223372036854775807})},
      {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Json(std::uint64_t{9223372036854775808u})},
      {"18446744073709551615", Json(std::uint64_t{18446744073709551615u})},
      {"-9223372036854775809", Json(-9223372036854775809.0)},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"100000000000000000000000", Json(1e23)},
  };
  for (const Case& c : cases) {
    const Json read = json_loads(c.text);
    EXPECT_EQ(read.type(), c.expected.type()) << c.text;
    EXPECT_EQ(read.is_number_unsigned(), c.expected.is_number_unsigned()) << c.text;
    EXPECT_EQ(read, c.expected) << c.text;
  }
}

TEST(JsonReaderNumbers, NumbersEndWhereTheGrammarEnds) {
  // What follows the longest number is left for the reader around it.
  struct Case {
    std::string text;
    Json value;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"12345678901234567.5x", Json(12345678901234567.5), 19},
      {"1.x", Json(std::int64_t{1}), 1},
      {"1.5ex", Json(1.5), 3},
      {"1.5e+x", Json(1.5), 3},
      {"0123", Json(std::int64_t{0}), 1},
      {"-0.12345678]", Json(-0.12345678), 11},
      {"3.1415926535897932384626433832795,", Json(3.141592653589793), 33},
  };
  for (const Case& c : cases) {
    const auto [value, end] = json_raw_decode(c.text, 0);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
}

TEST(JsonReaderStrings, EscapedTextsReadBackWhateverTheirLengthAndMix) {
  // Escapes of every kind at the start, the end and throughout, in texts long enough to
  // outgrow any room the reader kept from the text before.
  const std::vector<std::string> pieces = {"\"", "\\", "\n", "\t", "\b", "\f", "\r", "/", std::string(1, '\0'),
                                           "\x1f", "\xc3\xa9", "\xe2\x98\x95", "\xf0\x9f\x98\x80", "plain"};
  std::vector<std::string> texts;
  for (const std::string& piece : pieces) {
    for (const std::size_t plain : {0u, 1u, 15u, 16u, 17u, 300u, 5000u}) {
      const std::string run(plain, 'q');
      texts.push_back(piece + run);
      texts.push_back(run + piece);
      texts.push_back(piece + run + piece + piece + run + piece);
    }
  }
  std::string every;
  for (int i = 0; i < 200; ++i) every += pieces[static_cast<std::size_t>(i) % pieces.size()];
  texts.push_back(every);
  for (const std::string& text : texts) {
    for (const bool ensure_ascii : {true, false}) {
      const std::string dumped = json_dumps(Json(text), {.ensure_ascii = ensure_ascii});
      ASSERT_EQ(json_loads(dumped), Json(text)) << dumped.substr(0, 80);
      ASSERT_EQ(json_loads("{" + dumped + ": [" + dumped + ", 1]}"), (Json{{text, Json::array({text, 1})}}))
          << dumped.substr(0, 80);
    }
  }
}

TEST(JsonReaderStrings, SurrogateEscapesJoinOnlyAsPairs) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00\ud83d\ude00")", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", "\xed\xb8\x80\xed\xa0\xbd"},  // a low half first: two lone halves
      {R"("\ud83d\n")", "\xed\xa0\xbd\n"},
      {R"("\ud83d\u0041")", "\xed\xa0\xbd" "A"},
      {R"("\ud83d")", "\xed\xa0\xbd"},
      {R"("x\u0000y\u007f\u0080\u07ff\u0800\uffff")",
       std::string("x\0y\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", 14)},
  };
  for (const Case& c : cases) EXPECT_EQ(json_loads(c.text), Json(c.expected)) << c.text;
}

TEST(JsonReaderStrings, FaultsAfterEscapesAreFoundWhereTheyStand) {
  struct Case {
    std::string text;
    std::string msg;
    std::size_t pos;
  };
  const std::vector<Case> cases = {
      {R"("\n\t\u00e9\x")", "Invalid \\escape", 11},
      {"\"\\n\\n\x01\"", "Invalid control character at", 5},
      {R"("\n\n\u00e)", "Invalid \\uXXXX escape", 6},
      {R"("\n\ud83d\u12")", "Invalid \\uXXXX escape", 10},
      {R"(["\n\n", "\t)", "Unterminated string starting at", 9},
      {R"("\n\n\)", "Unterminated string starting at", 0},
  };
  for (const Case& c : cases) {
    try {
      json_loads(c.text);
      ADD_FAILURE() << "read " << c.text;
    } catch (const JSONDecodeError& e) {
      EXPECT_EQ(e.msg(), c.msg) << c.text;
      EXPECT_EQ(e.pos(), c.pos) << c.text;
    }
  }
}

TEST(JsonReaderRoom, AReadAfterAFailedOneStartsClean) {
  // Failures deep inside mappings and lists, each followed by reads that must not see what
  // the failed one gathered.
  const std::vector<std::string> failing = {R"({"a": [1, {"b": "\n\n)", R"([[1, 2], {"k": [3, {"z": )",
                                            R"({"a": 1, "b": [true, "x\u12"]})"};
  for (const std::string& bad : failing) {
    EXPECT_THROW(json_loads(bad), JSONDecodeError) << bad;
    EXPECT_EQ(json_loads(R"({"a": [1, 2], "b": {"c": "\td"}})"),
              (Json{{"a", {1, 2}}, {"b", {{"c", "\td"}}}}));
    EXPECT_EQ(json_loads("[]"), Json::array());
    EXPECT_EQ(json_loads("{}"), Json::object());
  }
}

TEST(JsonReaderRoom, ThreadsReadAtOnceWithoutMixing) {
  constexpr int THREADS = 4;
  constexpr int READS = 200;
  std::vector<std::thread> threads;
  std::vector<int> wrong(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < READS; ++i) {
        const std::string mark = std::to_string(t) + "\\n" + std::to_string(i);
        const Json read = json_loads(R"({"rows": [{"id": ")" + mark + R"(", "n": [)" + std::to_string(i) +
                                     R"(, 2.5]}], "t": )" + std::to_string(t) + "}");
        const Json expected = {{"rows", {{{"id", std::to_string(t) + "\n" + std::to_string(i)}, {"n", {i, 2.5}}}}},
                               {"t", t}};
        if (read != expected) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(THREADS, 0));
}

}  // namespace
}  // namespace host
