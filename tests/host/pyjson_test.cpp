/*
 * Holds the host's JSON values to Python's behaviour: truth, equality, str and repr, and what the
 * json module writes and reads. The tables pair an input with its expected result, and several
 * tests run it both as Json and as the live Value made by Value::from_json. The writer is checked
 * against literal texts, then against dumped_text, a second statement of its string rule, on
 * generated bytes. The reader is checked by reading back what the writer wrote, by exact error
 * messages and positions, and by picking a value out of prose. The tests share only constants,
 * Thing, sample() and dumped_text, so their order does not matter.
 */
#include "host/pyjson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json_decode_error.hpp"
#include "host/json_search.hpp"
#include "host/number_text.hpp"

namespace host {
namespace {

const double INF = std::numeric_limits<double>::infinity();
// Two NaN doubles never compare equal, so a result holding one is checked with std::isnan or by
// its written text.
const double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// The smallest live object: a Value can hold it through a shared_ptr, but it has no JSON form. Its
// type_name shows up in the repr, in the TypeError message and in the fallback's output.
class Thing : public Object {
 public:
  std::string type_name() const override { return "Thing"; }
};

// ---- Truthiness --------------------------------------------------------------------------

TEST(Truthy, FollowsPythonsBool) {
  // Numbers are false only when equal to zero, so -0.0 is false and NaN is true. Containers go by
  // their size alone: [0] and {"k": null} are true though what they hold is false.
  const std::pair<Json, bool> cases[] = {
      {nullptr, false},       {false, false},         {true, true},
      {0, false},             {-3, true},             {0u, false},
      {0.0, false},           {-0.0, false},          {0.5, true},
      {NAN_VALUE, true},      {"", false},            {" ", true},
      {Json::array(), false}, {Json::array({0}), true}, {Json::object(), false},
      {Json{{"k", nullptr}}, true},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(truthy(json), expected) << json.dump();
    EXPECT_EQ(truthy(Value::from_json(json)), expected) << json.dump();
  }
  // A live object cannot stand in the Json table, so it is checked apart. It is true, like a
  // Python object that defines neither __bool__ nor __len__.
  EXPECT_TRUE(truthy(Value(std::make_shared<Thing>())));
}

// ---- str() and repr() --------------------------------------------------------------------

// ---- Equality ----------------------------------------------------------------------------

TEST(PyEqual, FollowsPythonsEquality) {
  struct Case {
    const char* name;
    Json left;
    Json right;
    bool equal;
  };
  // 2^53 + 1 is 9007199254740993, one more than a double can hold exactly, so the cast below gives
  // 9007199254740992. Comparing after turning the int into a double would wrongly call the two
  // equal.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  // Ints and floats are compared by exact value. The largest unsigned, 2^64 - 1, differs from its
  // nearest double, 2^64, while the int64 minimum is -2^63, which a double holds exactly. Lists
  // compare in order and mappings by key, and the bool and number rule also holds inside them.
  const Case cases[] = {
      {"int and float of one value", 1, 1.0, true},
      {"true and one", true, 1, true},
      {"false and zero float", false, 0.0, true},
      {"true and true", true, true, true},
      {"true and two", true, 2, false},
      {"negative zero and zero", -0.0, 0, true},
      {"fraction and int", 1.5, 1, false},
      {"nan and itself", NAN_VALUE, NAN_VALUE, false},
      {"infinity and itself", INF, INF, true},
      {"int beyond float precision", big, static_cast<double>(big), false},
      {"negative int and float", -3, -3.0, true},
      {"opposite signs", -3, 3.0, false},
      {"unsigned and signed", Json(std::uint64_t{7}), Json(std::int64_t{7}), true},
      {"largest unsigned and its float", Json(std::numeric_limits<std::uint64_t>::max()),
       18446744073709551616.0, false},
      {"int64 minimum and its float", Json(std::numeric_limits<std::int64_t>::min()),
       -9223372036854775808.0, true},
      {"text and number", "1", 1, false},
      {"text and same text", "a b", "a b", true},
      {"text differing in case", "Tea", "tea", false},
      {"null and null", nullptr, nullptr, true},
      {"null and false", nullptr, false, false},
      {"null and empty text", nullptr, "", false},
      {"lists in order", Json::array({1, "a"}), Json::array({1.0, "a"}), true},
      {"lists out of order", Json::array({1, 2}), Json::array({2, 1}), false},
      {"lists of other lengths", Json::array({1}), Json::array({1, 1}), false},
      {"mappings in another order", Json{{"a", 1}, {"b", Json::array({true})}},
       Json{{"b", Json::array({1})}, {"a", 1.0}}, true},
      {"mappings with another value", Json{{"a", 1}}, Json{{"a", 2}}, false},
      {"mappings with another key", Json{{"a", 1}}, Json{{"b", 1}}, false},
      {"mapping and list", Json::object(), Json::array(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(py_equal(c.left, c.right), c.equal) << c.name;
    // Equality has to be symmetric, and swapping the sides puts the other type on the left in the
    // mixed rows.
    EXPECT_EQ(py_equal(c.right, c.left), c.equal) << c.name << " (reversed)";
  }
}

TEST(PyStrRepr, PrintsValuesAsPythonDoes) {
  struct Case {
    Json json;
    std::string str;
    std::string repr;
  };
  // str and repr differ here only for a text on its own: str leaves it bare, while repr quotes it
  // and turns to double quotes because "it's" holds a single one. Inside a list or mapping the
  // items are written by repr in both cases.
  const Case cases[] = {
      {nullptr, "None", "None"},
      {true, "True", "True"},
      {-7, "-7", "-7"},
      {18446744073709551615u, "18446744073709551615", "18446744073709551615"},
      {1.0, "1.0", "1.0"},
      {1e-05, "1e-05", "1e-05"},
      {"it's", "it's", "\"it's\""},
      {Json::array({"a", 1, nullptr, true, 1.0}), "['a', 1, None, True, 1.0]",
       "['a', 1, None, True, 1.0]"},
      {Json{{"k", "v"}, {"n", {{"x", Json::array()}}}, {"e", Json::object()}},
       "{'k': 'v', 'n': {'x': []}, 'e': {}}", "{'k': 'v', 'n': {'x': []}, 'e': {}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(py_str(c.json), c.str);
    EXPECT_EQ(py_repr(c.json), c.repr);
    // The only unsigned row is 18446744073709551615, which lies above the int64 maximum of
    // 9223372036854775807; it is checked as Json alone.
    if (!c.json.is_number_unsigned()) {
      EXPECT_EQ(py_str(Value::from_json(c.json)), c.str);
      EXPECT_EQ(py_repr(Value::from_json(c.json)), c.repr);
    }
  }
}

TEST(PyStrRepr, LiveObjectReadsAsDefaultObjectRepr) {
  auto thing = std::make_shared<Thing>();
  const std::string repr = py_repr(Value::list({thing}));
  // The address changes from run to run, so only the text before it and the list's closing bracket
  // are compared. rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(repr.rfind("[<Thing object at 0x", 0), 0u) << repr;
  EXPECT_EQ(repr.back(), ']');
}

// One element keeps a trailing comma, since ('a') in Python is just a text in parentheses.
TEST(PyReprTuple, WritesPythonTuples) {
  EXPECT_EQ(py_repr_tuple({}), "()");
  EXPECT_EQ(py_repr_tuple({"a"}), "('a',)");
  EXPECT_EQ(py_repr_tuple({"a", "b"}), "('a', 'b')");
  EXPECT_EQ(py_repr_tuple({"a", 1, nullptr}), "('a', 1, None)");
}

// ---- json.dumps --------------------------------------------------------------------------

Json sample() {
  // A braced list becomes a mapping only when each of its items is a pair that starts with a text,
  // otherwise a list. The doubled braces after "c" are therefore needed: {"d", "😀"} alone would be
  // a list of two texts.
  return Json{{"a", "é"}, {"b", {1, 2.5, nullptr, true}}, {"c", {{"d", "😀"}}}};
}

TEST(JsonDumps, EscapesNonAsciiByDefault) {
  EXPECT_EQ(json_dumps(sample()),
            "{\"a\": \"\\u00e9\", \"b\": [1, 2.5, null, true], \"c\": {\"d\": \"\\ud83d\\ude00\"}}");
}

TEST(JsonDumps, KeepsNonAsciiWhenAsked) {
  EXPECT_EQ(json_dumps(sample(), {.ensure_ascii = false}),
            "{\"a\": \"é\", \"b\": [1, 2.5, null, true], \"c\": {\"d\": \"😀\"}}");
}

TEST(JsonDumps, SortsKeysAtEveryLevelByCodePoint) {
  // The expected order follows code points: Z is 0x5A, a is 0x61, b is 0x62 and é is 0xE9. The
  // mapping under "c" sits inside a list, so sorting has to pass through lists to reach it.
  const Json value = {{"b", 1}, {"a", {{"d", 1}, {"c", {{{"z", 0}, {"y", 1}}}}}}, {"é", 2}, {"Z", 3}};
  EXPECT_EQ(json_dumps(value, {.sort_keys = true}),
            "{\"Z\": 3, \"a\": {\"c\": [{\"y\": 1, \"z\": 0}], \"d\": 1}, \"b\": 1, \"\\u00e9\": 2}");
  // Without sort_keys the stored order stays.
  EXPECT_EQ(json_dumps(Json{{"b", 1}, {"a", 2}}), "{\"b\": 1, \"a\": 2}");
}

TEST(JsonDumps, IndentsLikePython) {
  const Json value = {{"a", {1, Json::object(), Json::array()}}, {"b", {{"c", "x"}}}};
  // Empty containers stay on one line as {} and [], and the comma loses its usual blank so that no
  // line ends in a space.
  EXPECT_EQ(json_dumps(value, {.indent = 2}),
            "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": \"x\"\n  }\n}");
  // An indent of 0 is not the same as none: the lines still break, with nothing in front of them.
  EXPECT_EQ(json_dumps(Json{{"a", {1, 2}}}, {.indent = 0}), "{\n\"a\": [\n1,\n2\n]\n}");
}

// A caller's written form stands for each text long enough to ask about, keys included; a
// text it has none for, and every shorter text, is written here.
TEST(JsonDumps, WritesTextsTheCallerWroteBeforeAsGiven) {
  std::vector<std::string> asked;
  // The kept form includes its own quotes, because it replaces the whole string in the output and
  // not just the text between them.
  const std::string kept = "\"KEPT\"";
  const DumpsOptions options{.separators = COMPACT_SEPARATORS,
                             .written_text = [&](std::string_view text) -> const std::string* {
                               asked.emplace_back(text);
                               return text == "long one" ? &kept : nullptr;
                             },
                             .reused_text_min = 5};
  const Json value{{"long one", {"long one", "tiny", "long two"}}, {"k", "long one"}};
  EXPECT_EQ(json_dumps(value, options), R"({"KEPT":["KEPT","tiny","long two"],"k":"KEPT"})");
  // The questions come in document order: the key, the first list item, the third list item, then
  // the value under "k". "tiny" has 4 bytes and "k" has 1, below the minimum of 5, so neither is
  // asked about. A text seen before is asked about again, and "long two", answered with null, is
  // written by the writer itself.
  EXPECT_EQ(asked, (std::vector<std::string>{"long one", "long one", "long two", "long one"}));
}

TEST(JsonDumps, CompactSeparators) {
  EXPECT_EQ(json_dumps(Json{{"a", {1, 2}}, {"b", nullptr}}, {.separators = COMPACT_SEPARATORS}),
            "{\"a\":[1,2],\"b\":null}");
}

TEST(JsonDumps, EscapesControlCharactersAsPythonDoes) {
  // The length is given because the text starts with a NUL byte, where a plain C string would end.
  // It counts eleven single bytes and the three bytes of U+2028.
  const Json text = std::string("\x00\x1f\b\f\n\r\t\"\\/\x7f\u2028", 14);
  EXPECT_EQ(json_dumps(text), "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\\u007f\\u2028\"");
  // DEL and U+2028 are escaped only for ASCII output, controls below 0x20 in both modes, and the
  // slash in neither.
  EXPECT_EQ(json_dumps(text, {.ensure_ascii = false}),
            "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\x7f\u2028\"");
}

// Each text as json.dumps writes it, with and without ensure_ascii. Ill-formed UTF-8 reads
// byte by byte as U+DC80 + byte: escaped as such in ASCII output, passed through otherwise.
TEST(JsonDumps, WritesEveryKindOfTextByteForByte) {
  struct Case {
    std::string text;
    std::string ascii;
    std::string unicode;
  };
  // A broken sequence must not swallow the bytes after it. In the last row 0xC3 announces a
  // two-byte sequence but a quote follows, so only 0xC3 is taken as stray, and the quote and
  // newline still get their escapes. Were the quote taken along, the written string would end too
  // early for a reader.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain words, digits 0123 and </script>", R"("plain words, digits 0123 and </script>")",
       R"("plain words, digits 0123 and </script>")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")", R"("say \"hi\" \\ there")"},
      {std::string("a\0b\x01\x1f\x1e", 6), R"("a\u0000b\u0001\u001f\u001e")", R"("a\u0000b\u0001\u001f\u001e")"},
      {"tab\tline\nret\rbs\bff\f", R"("tab\tline\nret\rbs\bff\f")", R"("tab\tline\nret\rbs\bff\f")"},
      {"\x7f~ ", R"("\u007f~ ")", "\"\x7f~ \""},
      {"caf\xc3\xa9 \xe2\x82\xac", R"("caf\u00e9 \u20ac")", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xef\xbf\xbf", R"("\uffff")", "\"\xef\xbf\xbf\""},
      {"\xf0\x90\x80\x80|\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf", R"("\ud800\udc00|\ud83d\ude00|\udbff\udfff")",
       "\"\xf0\x90\x80\x80|\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf\""},
      // An encoded surrogate is kept as that surrogate.
      {"x\xed\xa0\x80y\xed\xbf\xbf", R"("x\ud800y\udfff")", "\"x\xed\xa0\x80y\xed\xbf\xbf\""},
      // Stray bytes: a lone continuation, a bad lead, a cut sequence, overlong forms, beyond U+10FFFF.
      {"a\x80z\xff", R"("a\udc80z\udcff")", "\"a\x80z\xff\""},
      {"\xe2\x82", R"("\udce2\udc82")", "\"\xe2\x82\""},
      {"\xc0\x80\xe0\x80\x80", R"("\udcc0\udc80\udce0\udc80\udc80")", "\"\xc0\x80\xe0\x80\x80\""},
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")", "\"\xf4\x90\x80\x80\""},
      {"\xc3\"\n", R"("\udcc3\"\n")", "\"\xc3\\\"\\n\""},
  };
  for (const Case& c : cases) {
    // Both checks name the case by its ASCII form, which stays readable when the text holds
    // controls or ill-formed bytes.
    EXPECT_EQ(json_dumps(Json(c.text)), c.ascii) << c.ascii;
    EXPECT_EQ(json_dumps(Json(c.text), {.ensure_ascii = false}), c.unicode) << c.ascii;
  }
}

// json.dumps' rule for one text, read code point by code point: the plain statement the
// writer must agree with on any bytes.
std::string dumped_text(const std::string& text, bool ensure_ascii) {
  std::string out = "\"";
  // Writes one UTF-16 unit as four lowercase hex digits. The unit must not exceed 0xFFFF: the
  // escape is then six characters and a NUL, which fit the eight bytes of the buffer.
  const auto u_escape = [&](unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
  };
  // The loop has no step of its own: next_code_point moves pos past what it read, so start to pos
  // spans the source bytes of this code point.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    // The two strings run in parallel: the newline is at index 2 of the first, and index 2 of the
    // second gives its letter n.
    const std::string short_escapes = "\"\\\n\r\t\b\f";
    const std::string short_letters = "\"\\nrtbf";
    // The cast to char keeps only the low byte, so U+010A would look like a newline, 0x0A. The
    // test for cp below 0x80 rules such matches out.
    if (const auto k = short_escapes.find(static_cast<char>(cp)); cp < 0x80 && k != std::string::npos) {
      out += '\\';
      out += short_letters[k];
    } else if (cp < 0x20 || (ensure_ascii && cp >= 0x7f && cp < 0x10000)) {
      u_escape(cp);
    } else if (ensure_ascii && cp >= 0x10000) {
      u_escape(0xD800 + ((cp - 0x10000) >> 10));
      u_escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      // Copies the source bytes instead of encoding cp again, so a stray byte comes out as the
      // same single byte.
      out.append(text, start, pos - start);
    }
  }
  return out + "\"";
}

TEST(JsonDumps, AnyBytesAreWrittenAsTheCodePointRuleSays) {
  // Bytes drawn mostly from the ones that change the output: quotes, controls, DEL, lead and
  // continuation bytes of every length, and the bytes no UTF-8 text holds.
  const std::string alphabet = std::string("ab \"\\\n\t\0\x01\x1f\x7f/", 12) +
                               "\x80\xbf\xc2\xc3\xdf\xe0\xa0\xed\xef\xf0\x90\xf4\x8f\xff\xc0\xf5";
  // Longer texts of mostly plain bytes too, so long plain runs meet every other byte at every
  // offset.
  const std::string mostly_plain = std::string(60, 'p') + alphabet + "~ 09AZaz{}";
  // A fixed start makes each run draw the same texts, so the round number in a failure is enough
  // to find its text again. The unsigned arithmetic wraps at 2^32 by definition.
  std::uint32_t state = 12345;
  for (int round = 0; round < 6000; ++round) {
    const bool long_plain = round % 2 == 1;
    const std::string& letters = long_plain ? mostly_plain : alphabet;
    std::string text;
    state = state * 1664525u + 1013904223u;
    // The top eight bits give a length of 0 to 71 in odd rounds and 0 to 23 in even ones, the
    // empty text included. The low bits of such a generator repeat after short cycles, so they are
    // shifted away here and below.
    const std::size_t length = (state >> 24) % (long_plain ? 72 : 24);
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 1664525u + 1013904223u;
      text += letters[(state >> 16) % letters.size()];
    }
    for (const bool ensure_ascii : {true, false}) {
      // ASSERT ends the test at the first mismatch, so one wrong rule does not print thousands of
      // failures.
      ASSERT_EQ(json_dumps(Json(text), {.ensure_ascii = ensure_ascii}), dumped_text(text, ensure_ascii))
          << "round " << round << " ensure_ascii " << ensure_ascii;
    }
  }
}

TEST(JsonDumps, WritesNumbersAsPythonDoes) {
  // A float stays recognisable as one: 1.0 keeps its point, and 1e16 gets a signed exponent, which
  // has at least two digits, as in 1e-05. NaN and Infinity are Python's additions to JSON.
  const Json numbers = {1.0,  1e-05, 1e16, -0.0, NAN_VALUE, INF, -INF, 1e22, 0.1,
                        18446744073709551615u, std::numeric_limits<std::int64_t>::min()};
  EXPECT_EQ(json_dumps(numbers),
            "[1.0, 1e-05, 1e+16, -0.0, NaN, Infinity, -Infinity, 1e+22, 0.1, "
            "18446744073709551615, -9223372036854775808]");
}

// Python's allow_nan=False: what no JSON reader takes is refused, nothing half written.
TEST(JsonDumps, WithoutNanRefusesEveryNonFiniteNumber) {
  for (const double bad : {NAN_VALUE, INF, -INF}) {
    SCOPED_TRACE(bad);
    // The bad number stands alone, then after a finite one in a list, then in a list inside a
    // mapping inside a list, so a check of the outermost value would not be enough.
    for (const Json& value : {Json(bad), Json{{"vector", {0.5, bad}}}, Json::array({Json{{"deep", {bad}}}})}) {
      try {
        (void)json_dumps(value, {.allow_nan = false});
        // Unlike FAIL, this does not leave the test, so the remaining values are still tried.
        ADD_FAILURE() << "no error raised";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "Out of range float values are not JSON compliant");
      }
      // The same value from a live payload.
      EXPECT_THROW((void)json_dumps(Value::from_json(value), {.allow_nan = false}), ValueError);
    }
  }
  // The limit is being finite, not being small: -1e300 is still written.
  EXPECT_EQ(json_dumps(Json{{"v", {0.5, -1e300}}}, {.allow_nan = false}), R"({"v": [0.5, -1e+300]})");
}

TEST(JsonDumps, LiveObjectNeedsAFallback) {
  Value value = Value::map({{"name", "x"}, {"thing", std::make_shared<Thing>()}});
  try {
    // With no fallback set, an object that has no JSON form raises a TypeError naming its
    // type_name.
    json_dumps(value);
    FAIL() << "expected TypeError";
  } catch (const TypeError& e) {
    EXPECT_EQ(e.message(), "Object of type Thing is not JSON serializable");
  }
  DumpsOptions options;
  // The fallback gives back a Value, which is written in the object's place; here that is the text
  // "Thing".
  options.fallback = [](const Value::ObjectPtr& object) { return Value(object->type_name()); };
  EXPECT_EQ(json_dumps(value, options), "{\"name\": \"x\", \"thing\": \"Thing\"}");
}

TEST(JsonDumps, ValueAndJsonWriteAlike) {
  // Sorting and indenting are both on, so key order and line breaks are compared between the two
  // forms as well.
  EXPECT_EQ(json_dumps(Value::from_json(sample()), {.sort_keys = true, .indent = 1}),
            json_dumps(sample(), {.sort_keys = true, .indent = 1}));
}

// ---- json.loads --------------------------------------------------------------------------

TEST(JsonLoads, ReadsStandardJsonAndPythonsExtras) {
  const Json value = json_loads(" {\"a\": [1, -2.5e3, true, null, \"\\u00e9\\ud83d\\ude00\\n\"],"
                                " \"b\": NaN, \"c\": Infinity, \"d\": -Infinity} ");
  EXPECT_EQ(value["a"], Json({1, -2500.0, true, nullptr, "é😀\n"}));
  EXPECT_TRUE(std::isnan(value["b"].get<double>()));
  EXPECT_EQ(value["c"].get<double>(), INF);
  EXPECT_EQ(value["d"].get<double>(), -INF);
  // An integer has no negative zero, so "-0" is read as a plain integer. The float "-0.0" keeps
  // its sign, which only signbit can show because -0.0 == 0.0.
  EXPECT_TRUE(json_loads("-0").is_number_integer());
  EXPECT_TRUE(std::signbit(json_loads("-0.0").get<double>()));
  EXPECT_EQ(json_loads("1e400").get<double>(), INF);
  // 2^64 - 1 is the largest integer kept exactly; one more no longer fits 64 bits and is read as a
  // float.
  EXPECT_EQ(json_loads("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(json_loads("18446744073709551616").is_number_float());
}

TEST(JsonLoads, StringsReadBackWhereverTheirSpecialBytesStand) {
  // Plain runs of every length past two blocks of sixteen bytes, broken at every place by each
  // kind of byte that ends a run (and by some that do not): strings are scanned many bytes at
  // a time.
  const std::vector<std::string> breaks = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", " ",
                                           "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "/"};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& inserted : breaks) {
        std::string text(length, 'p');
        text.insert(at, inserted);
        for (const bool ensure_ascii : {true, false}) {
          // With ensure_ascii the é and the emoji become backslash escapes, which end a plain run;
          // without it they stay as raw bytes within the string.
          const std::string dumped = json_dumps(Json(text), {.ensure_ascii = ensure_ascii});
          ASSERT_EQ(json_loads(dumped), Json(text)) << dumped;
          // The same text as a key and inside a list.
          ASSERT_EQ(json_loads("{" + dumped + ": [" + dumped + "]}"), (Json{{text, Json::array({text})}})) << dumped;
        }
      }
    }
  }
}

TEST(JsonLoads, RawControlBytesAndMissingQuotesAreFoundWhereverTheyStand) {
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      std::string text = "\"" + std::string(length, 'p') + "\"";
      // Index 0 is the opening quote, so the byte goes in at 1 + at, and with at equal to length
      // it lands just before the closing quote. The error must point at the byte itself.
      text.insert(1 + at, 1, '\x01');
      try {
        json_loads(text);
        FAIL() << "a raw control byte was read at " << at;
      } catch (const JSONDecodeError& e) {
        EXPECT_EQ(e.msg(), "Invalid control character at");
        EXPECT_EQ(e.pos(), 1 + at);
      }
    }
    try {
      // Without a closing quote the error points back to the opening one at 0, not to the end
      // where the text ran out.
      json_loads("\"" + std::string(length, 'p'));
      FAIL() << "an unterminated string of " << length << " bytes was read";
    } catch (const JSONDecodeError& e) {
      EXPECT_EQ(e.msg(), "Unterminated string starting at");
      EXPECT_EQ(e.pos(), 0u);
    }
  }
}

TEST(JsonLoads, FloatsReadAsPythonsFloatDoes) {
  // Shortest round-trip texts, halfway cases, and values past either end of the range.
  const std::vector<std::string> texts = {"0.1", "-2.5e3", "1E5", "2.5e+3", "1e-7", "0.30000000000000004",
                                          "9007199254740993.0", "2.2250738585072011e-308", "4.9e-324",
                                          "2e-324", "1e-400", "-1e-400", "1.7976931348623157e308",
                                          "1.7976931348623159e308", "1e400", "-1e400", "123456789012345678901234567890"};
  for (const std::string& text : texts) {
    // The texts probe rounding as well as range: 9007199254740993.0 lies midway between two
    // doubles and goes to the even one, 9007199254740992. The last text has no point or exponent,
    // but is too long for 64 bits and so must be a float too.
    const Json read = json_loads(text);
    ASSERT_TRUE(read.is_number_float()) << text;
    const double expected = py_float(text);
    EXPECT_EQ(read.get<double>(), expected) << text;
    // -1e-400 is too small for a double and becomes a zero, and EXPECT_EQ holds 0.0 and -0.0
    // equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(read.get<double>()), std::signbit(expected)) << text;
  }
}

TEST(JsonLoads, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  const Json value = json_loads("{\"a\": 1, \"b\": 2, \"a\": 3}");
  // dump() writes members in stored order, so this one text shows both that "a" stayed first and
  // that it took the value 3.
  EXPECT_EQ(value.dump(), "{\"a\":3,\"b\":2}");
}

// Mappings of many members, nested, read back in document order with every value whole; a
// repeated key inside a nested mapping keeps its first place there.
TEST(JsonLoads, LargeNestedMappingsKeepDocumentOrder) {
  std::string text = "{";
  // Counting down, with "z" ahead of "a" inside, gives an order that no sorting by key would
  // produce.
  for (int i = 39; i >= 0; --i) {
    const std::string n = std::to_string(i);
    text += "\"k" + n + "\":{\"z\":" + n + ",\"a\":[\"" + std::string(40, 'x') + n + "\",{\"m\":" + n + "}]}";
    text += i > 0 ? "," : "}";
  }
  EXPECT_EQ(json_dumps(json_loads(text), {.separators = COMPACT_SEPARATORS}), text);
  // The second "p" replaces a number with a mapping, yet still stands before "q".
  const Json nested = json_loads("{\"o\": {\"p\": 1, \"q\": {\"r\": 2}, \"p\": {\"s\": 3}}, \"t\": 4}");
  EXPECT_EQ(nested.dump(), "{\"o\":{\"p\":{\"s\":3},\"q\":{\"r\":2}},\"t\":4}");
}

TEST(JsonLoads, LoneSurrogateSurvivesARoundTrip) {
  EXPECT_EQ(json_dumps(json_loads("\"\\ud800x\"")), "\"\\ud800x\"");
  EXPECT_EQ(json_dumps(json_loads("\"\\ud83d\\u0041\"")), "\"\\ud83dA\"");
}

TEST(JsonLoads, ErrorsCarryPythonsMessages) {
  // Positions count code points, not bytes: in "é" x the x is char 4 although é takes two bytes.
  // The char number starts at 0, line and column at 1. A number ends where its grammar does, so
  // [1.] reads 1 and then misses a comma at the point, and 01 is a 0 with extra data after it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"-Inf", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,", "Expecting value: line 1 column 4 (char 3)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"[", "Expecting value: line 1 column 2 (char 1)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1.]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"é\n\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u12x4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\ud83d\\uZZZZ\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"\"é\" x", "Extra data: line 1 column 5 (char 4)"},
      {"\n\n  x", "Expecting value: line 3 column 3 (char 4)"},
      {"[\n  1,\n  x\n]", "Expecting value: line 3 column 3 (char 9)"},
      {"\xEF\xBB\xBF" "1", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      json_loads(text);
      ADD_FAILURE() << "expected JSONDecodeError";
    } catch (const ValueError& e) {  // JSONDecodeError is a ValueError, as in Python
      EXPECT_EQ(e.message(), message);
      // The catch is by the base class, so class_name is what shows which error was thrown.
      EXPECT_EQ(e.class_name(), "JSONDecodeError");
    }
  }
}

TEST(JsonLoads, DecodeErrorExposesItsParts) {
  try {
    json_loads("[\n  é,\n]");
    FAIL() << "expected JSONDecodeError";
  } catch (const JSONDecodeError& e) {
    EXPECT_EQ(e.msg(), "Expecting value");
    // The é is the fifth code point, hence 4. The column is its distance from the newline at 1,
    // which gives 3.
    EXPECT_EQ(e.pos(), 4u);
    EXPECT_EQ(e.lineno(), 2u);
    EXPECT_EQ(e.colno(), 3u);
  }
}

TEST(JsonLoads, DeepNestingFailsCleanly) {
  // Nesting this deep must be refused with an error the caller can catch; following it by
  // recursion could exhaust the stack and end the whole test run.
  const std::string deep(100000, '[');
  EXPECT_THROW(json_loads(deep), RuntimeError);
  const std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_NO_THROW(json_loads(ok));
}

TEST(JsonRawDecode, ReadsOneValueAtAPositionAndIgnoresTheRest) {
  const auto [value, end] = json_raw_decode("xx {\"a\": 1} tail", 3);
  EXPECT_EQ(value, Json({{"a", 1}}));
  // The end is one past the value: it starts at 3 and is 8 characters long.
  EXPECT_EQ(end, 11u);
  // No whitespace is skipped before the value.
  try {
    json_raw_decode(" 1", 0);
    FAIL() << "expected JSONDecodeError";
  } catch (const JSONDecodeError& e) {
    EXPECT_EQ(e.message(), "Expecting value: line 1 column 1 (char 0)");
  }
}

TEST(JsonFindValue, ReadsTheFirstValueThatStartsAtABracket) {
  struct Case {
    std::string text;
    // Empty means that nothing was found, which differs from finding a JSON null.
    std::optional<Json> found;
  };
  // A bracket that starts no whole value is passed over and the search goes on behind it, so
  // {note} and [x] do not hide [1, 2]. The first value that reads wins, and {"a": 3} after it is
  // ignored. Json{1} is the list [1], not the number.
  const std::vector<Case> cases = {
      {R"(Sure! {"facts": ["tea"]} Anything else?)", Json{{"facts", {"tea"}}}},
      {"See {note} and [x]; then [1, 2] and {\"a\": 3}", Json{1, 2}},
      {R"([1, 2 {"a": 1})", Json{{"a", 1}}},  // an unclosed list, then a value inside it
      {R"({"a": "[1]")", Json{1}},             // a bracket inside the unclosed object's text
      {"[]", Json::array()},
      {"no JSON here", std::nullopt},
      {"", std::nullopt},
      {"{{{{ [[[[", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_find_value(c.text), c.found) << c.text;
}

TEST(JsonFindValue, ManyProseBracketsBeforeTheValueStillFindIt) {
  std::string text;
  // These 10000 brackets each fail after a few bytes, so they must not use up the search's
  // patience as the long failing reads in the next test do.
  for (int i = 0; i < 5000; ++i) text += "{draft} [see above] ";
  text += R"({"memory": []})";
  EXPECT_EQ(json_find_value(text), (Json{{"memory", Json::array()}}));
}

TEST(JsonFindValue, GivesUpOnTextsThatWouldBeReadOnceForEachBracket) {
  // Each of the 999 brackets starts a list that runs to the end of the text before it fails:
  // read from every one of them, the text would be read 999 times over.
  std::string text(999, '[');
  for (int i = 0; i < 200000; ++i) text += "0,";
  EXPECT_EQ(json_find_value(text), std::nullopt);
  // A whole value does stand at the end here, so an empty result shows that the search stopped
  // before reaching it.
  EXPECT_EQ(json_find_value(text + R"({"a": 1})"), std::nullopt);
  // A start nested too deep fails as json_raw_decode does.
  EXPECT_THROW(json_find_value(std::string(1001, '[') + "0"), RuntimeError);
}

}  // namespace
}  // namespace host
