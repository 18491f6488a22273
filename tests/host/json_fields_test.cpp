/*
 * Checks the typed readers of Json mappings: a good field comes back as the C++ type asked for,
 * and a bad one raises an error whose class and words name the field and the broken rule. The
 * reads share one constant document and are wrapped in closures, so that a table can hold reads of
 * different types. outcome_of turns either ending, value or error, into two strings to compare. A
 * second table sends refusals through library_cause, whose text must leave out the offending
 * value. The last tests cover the null pointer of json_find and the base classes that catch these
 * errors.
 */
#include "host/json_fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"

namespace host {
namespace {

// The tables below quote these values and kinds, so a change here changes their expected texts.
// "big" is the largest int64, so it fits std::int64_t but overflows int; "huge" is the largest
// uint64 and overflows both.
const Json ANSWER = Json::parse(R"({
  "id": "m1", "count": 3, "big": 9223372036854775807, "huge": 18446744073709551615,
  "negative": -4, "score": 0.5, "flag": true, "nothing": null, "list": [1], "map": {}
})");

// What one read gives: its value as text, or the error's class and message.
struct Outcome {
  std::string kind;  // "value", or the error's class name
  std::string text;
};

// Catches BaseException only: anything else leaves the test body and fails the whole test, not one
// row. Reading "count" as text, for example, gives {"TypeError", "answer['count'] must be text,
// not int"}.
Outcome outcome_of(const std::function<std::string()>& read) {
  try {
    return {"value", read()};
  } catch (const BaseException& e) {
    return {e.class_name(), e.message()};
  }
}

// Each read turns its result into text itself, which lets int, double and bool reads share the
// table. std::to_string is why true is expected as "1" and 3 read as a double as "3.000000".
struct Case {
  std::string name;
  std::function<std::string()> read;
  Outcome expected;
};

// The last argument of a read is only a label for messages: passing "answer['list']" gives
// "answer['list'] must be a mapping, not list". A required field tells a missing key (KeyError)
// from a null (TypeError), while an optional one is empty for both and still refuses a wrong kind.
// An integer may widen to double, but a fraction is no integer and a boolean is no number.
TEST(JsonFields, ReadsWhatItExpectsAndNamesWhatItFoundOtherwise) {
  const Case cases[] = {
      {"text", [] { return json_field<std::string>(ANSWER, "id", "answer"); }, {"value", "m1"}},
      {"integer", [] { return std::to_string(json_field<int>(ANSWER, "count", "answer")); }, {"value", "3"}},
      {"int64_max", [] { return std::to_string(json_field<std::int64_t>(ANSWER, "big", "answer")); },
       {"value", "9223372036854775807"}},
      {"double_from_integer", [] { return std::to_string(json_field<double>(ANSWER, "count", "answer")); },
       {"value", "3.000000"}},
      {"boolean", [] { return std::to_string(json_field<bool>(ANSWER, "flag", "answer")); }, {"value", "1"}},
      {"missing_key", [] { return json_field<std::string>(ANSWER, "_id", "answer"); },
       {"KeyError", "answer has no '_id'"}},
      {"null_value", [] { return json_field<std::string>(ANSWER, "nothing", "answer"); },
       {"TypeError", "answer['nothing'] must be text, not NoneType"}},
      {"number_for_text", [] { return json_field<std::string>(ANSWER, "count", "answer"); },
       {"TypeError", "answer['count'] must be text, not int"}},
      {"boolean_is_no_number", [] { return std::to_string(json_field<double>(ANSWER, "flag", "answer")); },
       {"TypeError", "answer['flag'] must be a number, not bool"}},
      {"fraction_is_no_integer", [] { return std::to_string(json_field<int>(ANSWER, "score", "answer")); },
       {"TypeError", "answer['score'] must be an integer, not float"}},
      {"int_overflow", [] { return std::to_string(json_field<int>(ANSWER, "big", "answer")); },
       {"ValueError", "answer['big'] is out of range: 9223372036854775807"}},
      {"unsigned_overflow", [] { return std::to_string(json_field<std::int64_t>(ANSWER, "huge", "answer")); },
       {"ValueError", "answer['huge'] is out of range: 18446744073709551615"}},
      {"negative_fits", [] { return std::to_string(json_field<int>(ANSWER, "negative", "answer")); },
       {"value", "-4"}},
      {"not_a_mapping", [] { return json_field<std::string>(ANSWER["list"], "id", "answer['list']"); },
       {"TypeError", "answer['list'] must be a mapping, not list"}},
      {"null_is_not_a_mapping", [] { return json_field<std::string>(Json(), "id", "answer"); },
       {"TypeError", "answer must be a mapping, not NoneType"}},
      {"array_required", [] { return require_array(ANSWER["map"], "answer['map']").dump(); },
       {"TypeError", "answer['map'] must be a list, not dict"}},
      {"object_required", [] { return require_object(ANSWER["list"], "hits").dump(); },
       {"TypeError", "hits must be a mapping, not list"}},
      {"member_of_any_kind", [] { return json_member(ANSWER, "nothing", "answer").dump(); }, {"value", "null"}},
      {"optional_missing", [] { return json_optional_field<std::string>(ANSWER, "_id", "a").value_or("<none>"); },
       {"value", "<none>"}},
      {"optional_null", [] { return json_optional_field<std::string>(ANSWER, "nothing", "a").value_or("<none>"); },
       {"value", "<none>"}},
      {"optional_wrong_kind", [] { return json_optional_field<std::string>(ANSWER, "map", "a").value_or("<none>"); },
       {"TypeError", "a['map'] must be text, not dict"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = outcome_of(c.read);
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.text, c.expected.text);
  }
}

// A refusal names its cause in the library's words, which a default-level line may quote: the
// field and the rule broken, never the value the answer held.
TEST(JsonFields, ARefusalsCauseNamesTheFieldAndTheRuleNotTheValue) {
  // The closures drop the value they read, since only the error matters here. For "big" the full
  // message ends in ": 9223372036854775807", as the table above expects, but the cause must stop
  // at "is out of range".
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { json_field<std::string>(ANSWER, "_id", "answer"); }, "answer has no '_id'"},
      {[] { json_field<std::string>(ANSWER, "count", "answer"); }, "answer['count'] must be text, not int"},
      {[] { json_field<int>(ANSWER, "big", "answer"); }, "answer['big'] is out of range"},
      {[] { json_field<std::int64_t>(ANSWER, "huge", "answer"); }, "answer['huge'] is out of range"},
  };
  for (const auto& [read, cause] : cases) {
    SCOPED_TRACE(cause);
    try {
      read();
      // Without this line a read that stopped raising would pass unnoticed.
      ADD_FAILURE() << "no error raised";
    } catch (const BaseException& e) {
      EXPECT_EQ(library_cause(e), cause);
    }
  }
}

// A missing key is an ordinary answer here, a null pointer, where json_field raises KeyError for
// it. A value that is no mapping still raises TypeError.
TEST(JsonFields, FindAnswersNothingForAMissingKeyAndRefusesANonMapping) {
  EXPECT_EQ(json_find(ANSWER, "absent", "answer"), nullptr);
  // ASSERT and not EXPECT, because the next line dereferences the pointer and must not run on
  // null.
  ASSERT_NE(json_find(ANSWER, "id", "answer"), nullptr);
  EXPECT_EQ(*json_find(ANSWER, "id", "answer"), "m1");
  EXPECT_THROW(json_find(Json::array(), "id", "answer"), TypeError);
}

// EXPECT_THROW also accepts derived classes, so this holds callers' broader handlers in place: one
// for LookupError catches the missing key's KeyError, and one for Exception catches the range
// ValueError.
TEST(JsonFields, ErrorsBelongToTheOrdinaryFamily) {
  EXPECT_THROW(json_field<std::string>(ANSWER, "_id", "answer"), LookupError);
  EXPECT_THROW(json_field<int>(ANSWER, "big", "answer"), Exception);
}

}  // namespace
}  // namespace host
