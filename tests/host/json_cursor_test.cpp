// The one-pass cursor against the whole-text reader: what it walks it reads as json_loads
// does, and whatever is not the shape the walker expects (or not JSON at all, or nested past
// json_loads' limit with the levels around it) ends the walk with Unknown, never another
// error or a partial answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/json_cursor.hpp"
#include "host/pyjson.hpp"

namespace host {
namespace {

// The walker a reader of {"results": [values...]} would be: keys in order, values as read.
struct Walked {
  std::vector<std::string> keys;
  std::vector<Json> values;
};

Walked walk_results(std::string_view text) {
  Walked walked;
  JsonCursor cursor(text);
  cursor.read_object([&](std::string_view key) {
    walked.keys.emplace_back(key);
    if (key == "results") cursor.read_array([&] { walked.values.push_back(cursor.value()); });
    else cursor.skip_value();
  });
  cursor.expect_end();
  return walked;
}

TEST(JsonCursor, WalksAnObjectAndItsListValueByValueAsTheReaderReadsThem) {
  const std::vector<std::string> texts = {
      R"({"results": []})",
      R"(  {"results" : [ 1 , "two", {"x": [3, null]}, true, -0.5e3, NaN ] }  )",
      R"({"other": {"deep": [1, [2]]}, "results": ["caf\u00e9", "\ud83d\ude00", "tab\tthere"]})",
      "{\n\"k\\u0065y\": 1, \"results\": [{}]\r\n}",
      R"({})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Walked walked = walk_results(text);
    const Json whole = json_loads(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : whole.items()) keys.push_back(key);
    EXPECT_EQ(walked.keys, keys);
    const Json expected = whole.contains("results") ? whole["results"] : Json::array();
    ASSERT_EQ(walked.values.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(json_dumps(walked.values[i]), json_dumps(expected[i]));
  }
}

TEST(JsonCursor, AnythingOutOfShapeOrNotJsonEndsTheWalkWithUnknown) {
  const std::vector<std::string> texts = {
      "",
      "[]",
      R"({"results": [1, 2)",
      R"({"results": [1 2]})",
      R"({"results": [1,]})",
      R"({"results": {}})",
      R"({results: []})",
      R"({"results" []})",
      R"({"results": []} extra)",
      R"({"results": [tru]})",
      R"({"results": ["unterminated]})",
      R"({"results": [1e]} )",
      "{\"results\": [\"\xEF\xBB\xBF\", \"ok\"], \"x\": \"raw\ncontrol\"}",
      std::string(2000, '[') + std::string(2000, ']'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_THROW(walk_results(text), JsonCursor::Unknown);
  }
}

TEST(JsonCursor, AValueTheReaderWouldRefuseForTheLevelsAroundItIsUnknown) {
  // json_loads takes 1000 levels in all: a value of 999 inside the answer's mapping fits, one
  // of 1000 does not, though alone it would.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string fits = R"({"results": [)" + nested(998) + "]}";
  const std::string too_deep = R"({"results": [)" + nested(999) + "]}";
  EXPECT_NO_THROW(json_loads(fits));
  EXPECT_ANY_THROW(json_loads(too_deep));
  EXPECT_EQ(walk_results(fits).values.size(), 1u);
  EXPECT_THROW(walk_results(too_deep), JsonCursor::Unknown);
}

// Passing over a value walks lists, mappings, plain texts and integers in place; it must
// accept exactly what reading the value accepts, end at the same place, and meet hostile
// nesting with Unknown rather than a deep walk.
TEST(JsonCursor, SkippingAValueAcceptsWhatReadingItAcceptsAndEndsWhereItEnds) {
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::vector<std::string> values = {
      "0", "-0", "12", "-12", "9223372036854775807", "123456789012345678901234567890", "1.5", "-2e3", "1E+2",
      "true", "false", "null", "NaN", "-Infinity", R"("")", R"("plain")", R"("esc\"aped\n")", R"("\ud83d\ude00")",
      "\"caf\xC3\xA9\"", R"({})", R"([])", R"({"a": [1, {"b": "c"}], "d\u0065": null})", R"([1, [2, [3, "x"]], {}])",
      nested(998),
      // Not JSON, or not all of it.
      "01", "-", "1.", ".5", "1e", "+1", "12ab", "tru", "nul", R"("open)", "\"raw\ncontrol\"", "[1,]", "[1 2]",
      R"({"a":1,})", R"({a:1})", R"({"a" 1})", "[", "{", "]", nested(999), std::string(100000, '['),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 40));
    // The value inside a mapping, followed by a member that shows where the walk ended.
    const std::string text = R"({"v": )" + value + R"(, "after": 1})";
    auto walk = [&](bool skip) {
      JsonCursor cursor(text);
      std::vector<std::string> keys;
      cursor.read_object([&](std::string_view key) {
        keys.emplace_back(key);
        if (key == "v" && skip) cursor.skip_value();
        else (void)cursor.value();
      });
      cursor.expect_end();
      return keys;
    };
    std::optional<std::vector<std::string>> read;
    try {
      read = walk(false);
    } catch (const JsonCursor::Unknown&) {
    }
    if (read) {
      EXPECT_EQ(walk(true), *read);
    } else {
      EXPECT_THROW(walk(true), JsonCursor::Unknown);
    }
  }
}

TEST(JsonCursor, PlainTextIsReadInPlaceOnlyWithoutEscapes) {
  struct Case {
    std::string text;
    bool plain;
    std::string read;
  };
  const std::vector<Case> cases = {
      {R"(  "hello world")", true, "hello world"},
      {R"("")", true, ""},
      {"\"caf\xC3\xA9\"", true, "caf\xC3\xA9"},
      {R"("a\nb")", false, ""},
      {R"("a\u0041")", false, ""},
      {"\"raw\ttab\"", false, ""},
      {R"("unterminated)", false, ""},
      {"12", false, ""},
      {"null", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonCursor cursor(c.text);
    std::string_view text;
    ASSERT_EQ(cursor.plain_text(text), c.plain);
    if (c.plain) {
      EXPECT_EQ(text, c.read);
      EXPECT_NO_THROW(cursor.expect_end());
    } else {
      // The cursor has not moved: the value is read in full, or refused where json_loads
      // refuses it.
      std::optional<Json> whole;
      try {
        whole = json_loads(c.text);
      } catch (const Exception&) {
      }
      if (whole) EXPECT_EQ(json_dumps(cursor.value()), json_dumps(*whole));
      else EXPECT_THROW(cursor.value(), JsonCursor::Unknown);
    }
  }
}

TEST(JsonCursor, KeysWithEscapesAreDecoded) {
  JsonCursor cursor(R"({"a\"b": 1, "\u00e9": 2, "plain": 3})");
  std::vector<std::string> keys;
  cursor.read_object([&](std::string_view key) {
    keys.emplace_back(key);
    cursor.skip_value();
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"a\"b", "\xC3\xA9", "plain"}));
}

}  // namespace
}  // namespace host
