// parse_json against Json::parse on generated texts: the same values, each number of the same
// kind, mappings in the same order (a repeated key in its first place with its last value), and
// the same exception for a text that is not JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/json.hpp"
#include "host/json_parse.hpp"

namespace host {
namespace {

// Equal values of equal kinds all the way down, keys in the same order (Json's == takes 1 and
// 1u, or 1 and 1.0, as equal).
void expect_same(const Json& got, const Json& want, const std::string& text) {
  ASSERT_EQ(got.type(), want.type()) << text;
  if (got.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << text;
    auto w = want.items().begin();
    for (const auto& [key, value] : got.items()) {
      ASSERT_EQ(key, w.key()) << text;
      expect_same(value, w.value(), text);
      ++w;
    }
  } else if (got.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t i = 0; i < got.size(); ++i) expect_same(got[i], want[i], text);
  } else {
    ASSERT_EQ(got, want) << text;
  }
}

// What Json::parse answers for `text`: the value, or the id of the exception it raised.
struct Answer {
  std::optional<Json> value;
  int error_id = 0;
};

template <class Parse>
Answer answer_of(Parse parse, const std::string& text) {
  try {
    return {parse(text), 0};
  } catch (const Json::exception& error) {
    return {std::nullopt, error.id};
  }
}

void expect_parsed_alike(const std::string& text) {
  const Answer want = answer_of([](const std::string& t) { return Json::parse(t); }, text);
  const Answer got = answer_of([](const std::string& t) { return parse_json(t); }, text);
  ASSERT_EQ(got.value.has_value(), want.value.has_value()) << text;
  ASSERT_EQ(got.error_id, want.error_id) << text;
  if (want.value) expect_same(*got.value, *want.value, text);
}

// Texts of random values: nested mappings and lists, repeated keys, numbers of every kind and
// size, escapes; written with random blanks between tokens.
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : _random(seed) {}

  std::string value(int depth) {
    switch (pick(depth > 4 ? 7 : 9)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: return std::to_string(static_cast<std::int64_t>(_random()) - (std::int64_t{1} << 31));
      case 3: return pick(2) ? "18446744073709551615" : "-9223372036854775808";
      case 4: return pick(2) ? "1.5e300" : "-0.0";
      case 5: return pick(2) ? "184467440737095516150" : "1e400";  // past uint64 / past double
      case 6: return string();
      case 7: return object(depth + 1);
      default: return array(depth + 1);
    }
  }

 private:
  std::size_t pick(std::size_t n) { return _random() % n; }
  std::string blank() { return pick(4) == 0 ? " \n\t " : ""; }

  std::string string() {
    static const std::vector<std::string> pieces = {"a", "user_id", "\\u00e9", "\\n", "\\\"", "\\ud83d\\ude00",
                                                    "caf\xc3\xa9", "a longer text that does not fit in place"};
    std::string text = "\"";
    for (std::size_t n = pick(4); n > 0; --n) text += pieces[pick(pieces.size())];
    return text + "\"";
  }

  std::string object(int depth) {
    static const std::vector<std::string> keys = {"\"a\"", "\"b\"", "\"user_id\"", "\"\"", "\"\\u0061\""};
    std::string text = "{" + blank();
    for (std::size_t n = pick(6), i = 0; i < n; ++i) {
      if (i > 0) text += "," + blank();
      text += keys[pick(keys.size())] + blank() + ":" + blank() + value(depth) + blank();
    }
    return text + "}";
  }

  std::string array(int depth) {
    std::string text = "[" + blank();
    for (std::size_t n = pick(5), i = 0; i < n; ++i) {
      if (i > 0) text += "," + blank();
      text += value(depth) + blank();
    }
    return text + "]";
  }

  std::mt19937 _random;
};

TEST(ParseJson, GeneratedTextsReadAsJsonParseReadsThem) {
  TextMaker maker(20261215);
  for (int i = 0; i < 3000; ++i) expect_parsed_alike(maker.value(0));
}

TEST(ParseJson, TextsThatAreNotJsonFailAsJsonParseFails) {
  TextMaker maker(7);
  const std::vector<std::string> broken = {
      "", " ", "{", "}", "[1,]", "{\"a\":}", "{\"a\" 1}", "{1:2}", "[1 2]", "nul", "01", "1.", "-",
      "\"\\x\"", "\"\\ud800\"", "\"a\nb\"", "\"\xff\"", "{\"a\":1}}", "[1] [2]", "NaN", "{\"a\":1,}", "/* c */ 1"};
  for (const std::string& text : broken) expect_parsed_alike(text);
  // Generated texts cut short or with a byte changed.
  for (int i = 0; i < 1000; ++i) {
    std::string text = maker.value(0);
    if (i % 2 == 0) {
      text.resize(text.size() / 2);
    } else if (!text.empty()) {
      text[static_cast<std::size_t>(i) % text.size()] = "{}[],:\"\\x"[i % 9];
    }
    expect_parsed_alike(text);
  }
}

TEST(ParseJson, AReadAfterAFailedOneStartsClean) {
  // A failed read leaves members and items on the thread's stacks: the next read must not see them.
  const std::vector<std::string> texts = {R"({"a": [1, {"b": 2}, )", R"({"c": 3})", R"([{"d": [4, )", R"([5, {"e": 6}])"};
  for (const std::string& text : texts) expect_parsed_alike(text);
}

TEST(ParseJson, ThreadsReadAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([t, &failures] {
      TextMaker maker(static_cast<std::uint32_t>(t));
      for (int i = 0; i < 300; ++i) {
        const std::string text = maker.value(0);
        const Answer want = answer_of([](const std::string& t) { return Json::parse(t); }, text);
        const Answer got = answer_of([](const std::string& t) { return parse_json(t); }, text);
        if (got.error_id != want.error_id || got.value != want.value) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace host
