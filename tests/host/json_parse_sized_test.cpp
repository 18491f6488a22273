// parse_json_sized against Json::parse, the reader whose answers it must give: the same value,
// the same kind of number at every place, the same order, and the same error for a text that
// is not JSON.
#include "host/json_parse_sized.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

// Whether `a` and `b` hold the same values of the same kinds in the same order (Json's ==
// takes 1 and 1u and 1.0 for equal).
bool same_kinds(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto left = a.items().begin(), right = b.items().begin(); left != a.items().end(); ++left, ++right) {
      if (left.key() != right.key() || !same_kinds(left.value(), right.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_kinds(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

const std::vector<std::string> TEXTS = {
    R"({"user_id": "alice", "agent_id": "concierge", "data": "The guest in room 12 prefers green tea",
        "hash": "0cc175b9c0f1b6a831c399e269772661", "created_at": "2026-12-14T00:30:24.123456+00:00"})",
    "{}",
    "[]",
    R"({"a": {}, "b": [], "c": [{}, []], "d": {"e": {"f": [1, {"g": null}]}}})",
    // Numbers of each kind: unsigned, negative, float, exponent, whole float, beyond 64 bits.
    R"({"u": 18446744073709551615, "i": -9223372036854775808, "f": 0.1, "e": 1e-7, "w": 2.0,
        "big": 18446744073709551616, "z": -0, "neg_f": -0.0})",
    R"([true, false, null, "", "\u00e9\ud83d\ude00\n\"\\\/", "é"])",
    // A key given twice keeps its first place and its last value, nested ones too.
    R"({"a": 1, "b": 2, "a": 3})",
    R"({"a": {"x": 1, "x": [2]}, "b": 2, "a": {"y": 3}, "b": {"z": [4, 5]}})",
    R"([{"k": 1, "k": 2}, {"k": 3}])",
    // Scalars at the top; white space around and inside.
    "\"text\"",
    "42",
    "-1.5e300",
    "null",
    " \t\n\r{ \"a\" : [ 1 , 2 ] } \n",
    // Long texts and keys (heap-held, past the small-string room).
    R"({"a key longer than fifteen characters": "and a value longer than fifteen characters too"})",
};

const std::vector<std::string> NOT_JSON = {
    "",
    " ",
    "{",
    R"({"user_id": )",
    R"({"a": 1,})",
    R"({"a" 1})",
    "[1, 2",
    "[1] [2]",
    "{} x",
    "NaN",
    "Infinity",
    "01",
    "1.",
    "'text'",
    "\"\xff\"",
    "\"a\x01\"",
    R"({"a": tru})",
    R"("\ud800")",
};

TEST(ParseJsonSized, ReadsEveryTextAsJsonParseDoes) {
  for (const std::string& text : TEXTS) {
    SCOPED_TRACE(text);
    const Json sized = parse_json_sized(text);
    const Json expected = Json::parse(text);
    EXPECT_TRUE(same_kinds(sized, expected)) << sized.dump() << " against " << expected.dump();
    EXPECT_EQ(sized.dump(), expected.dump());
  }
}

TEST(ParseJsonSized, MakesEachMappingAtItsSize) {
  const Json read = parse_json_sized(R"({"a": 1, "b": {"c": 1, "d": 2, "e": 3}, "f": [1, 2, 3], "g": 4, "h": 5})");
  EXPECT_EQ(read.get_ref<const Json::object_t&>().capacity(), 5u);
  EXPECT_EQ(read["b"].get_ref<const Json::object_t&>().capacity(), 3u);
  EXPECT_EQ(read["f"].get_ref<const Json::array_t&>().capacity(), 3u);
}

// A failed read leaves nothing behind for the next: reads that fail and succeed alternate.
TEST(ParseJsonSized, FailsWithJsonParseErrorAndReadsOnAfterwards) {
  for (const std::string& bad : NOT_JSON) {
    SCOPED_TRACE(bad);
    std::string expected;
    try {
      (void)Json::parse(bad);
      FAIL() << "Json::parse read it";
    } catch (const Json::parse_error& error) {
      expected = error.what();
    }
    try {
      (void)parse_json_sized(bad);
      ADD_FAILURE() << "read";
    } catch (const Json::parse_error& error) {
      EXPECT_EQ(std::string(error.what()), expected);
    }
    EXPECT_EQ(parse_json_sized(TEXTS[3]).dump(), Json::parse(TEXTS[3]).dump());
  }
}

// Nesting is kept on the heap, as Json::parse keeps it: a deep text is no deeper a call stack.
TEST(ParseJsonSized, ReadsDeepNesting) {
  constexpr int DEPTH = 3'000;
  std::string text;
  for (int i = 0; i < DEPTH; ++i) text += i % 2 ? "[" : R"({"k": )";
  text += "1";
  for (int i = DEPTH - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
  EXPECT_EQ(parse_json_sized(text).dump(), Json::parse(text).dump());
}

// Each thread reads with stacks of its own.
TEST(ParseJsonSized, ReadsOnSeveralThreadsAtOnce) {
  std::vector<std::string> failures(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 200; ++round) {
          for (const std::string& text : TEXTS) {
            if (parse_json_sized(text).dump() != Json::parse(text).dump()) failures[t] = text;
          }
        }
      });
    }
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace host
