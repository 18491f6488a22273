/*
 * Pins down how host::Value behaves as a Python-like variant: null, bool, int, float, string,
 * list, map or a shared pointer to a live Object. Data is copied deeply while live objects are
 * shared, accessors throw on the wrong kind instead of converting, and maps keep insertion order.
 * The tests build Values from literals, change a copy or ask for the wrong thing, and then look at
 * the original or at the exact error text. The JSON tests go through from_json() and to_json() and
 * cover what cannot be converted.
 */
#include "host/value.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/keys.hpp"

namespace host {
namespace {

// A live object with state that can change: a write to `calls` through one Value and a read
// through another pointer show that both reach the same instance.
class Invoker : public Object {
 public:
  std::string type_name() const override { return "Invoker"; }
  int calls = 0;
};

// A second Object type unrelated to Invoker, used for a cast that must fail and for the type name
// in the JSON error.
class Store : public Object {
 public:
  std::string type_name() const override { return "Store"; }
};

using test_support::keys_of;

TEST(Value, CopyDeepCopiesDataAndSharesLiveObjects) {
  auto invoker = std::make_shared<Invoker>();
  Value original = Value::map({{"llm", Value::map({{"model", "m"}, {"invoker", invoker}})},
                               {"tags", Value::list({"a"})}});
  Value copy = original;

  // The writes reach both the nested map and the top level, so a copy that shared an inner map or
  // list would change the original checked below.
  copy["llm"]["model"] = "other";
  copy["llm"]["extra"] = 1;
  copy["tags"].push_back("b");
  copy.erase("tags");

  EXPECT_EQ(original.at("llm").at("model").as_string(), "m");
  EXPECT_FALSE(original.at("llm").contains("extra"));
  EXPECT_EQ(original.at("tags").size(), 1u);
  // The live object is the very same one in both.
  EXPECT_EQ(copy.at("llm").at("invoker").as_object(), invoker);
  EXPECT_EQ(original.at("llm").at("invoker").as_object(), invoker);
  // The increase is written through the copy's pointer and read through the test's own one.
  copy.at("llm").at("invoker").as_object<Invoker>()->calls = 3;
  EXPECT_EQ(invoker->calls, 3);
}

TEST(Value, MapKeepsInsertionOrder) {
  Value value;  // null becomes a map on first key
  value["b"] = 1;
  value["a"] = 2;
  value["c"] = 3;
  value["a"] = 20;  // reassigning keeps the place
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(value.erase("b"));
  EXPECT_FALSE(value.erase("missing"));
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(value.at("a").as_int(), 20);
  EXPECT_EQ(value.find("missing"), nullptr);
  ASSERT_NE(value.find("c"), nullptr);
  EXPECT_EQ(value.find("c")->as_int(), 3);
  // A repeated key in a literal keeps its last value at the first place.
  EXPECT_EQ(keys_of(Value::map({{"x", 1}, {"y", 2}, {"x", 3}})), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Value::map({{"x", 1}, {"x", 3}}).at("x").as_int(), 3);
}

TEST(Value, WrongKindRaisesTypeError) {
  const Value text = "t";
  try {
    (void)text.as_int();
    // FAIL() ends the test here; without it, an as_int() that returned normally would let the test
    // pass unnoticed.
    FAIL() << "expected TypeError";
  } catch (const TypeError& e) {
    EXPECT_EQ(e.message(), "expected int, got str");
  }
  // The typed accessors do not convert, not even from int to float or from bool to int.
  // as_number(), checked below, is the one that takes both int and float.
  EXPECT_THROW((void)Value(1).as_float(), TypeError);
  EXPECT_THROW((void)Value(true).as_int(), TypeError);
  EXPECT_THROW((void)Value(1.5).as_string(), TypeError);
  EXPECT_THROW((void)text.contains("k"), TypeError);
  EXPECT_THROW((void)text.size(), TypeError);
  EXPECT_THROW(Value(1).push_back(2), TypeError);
  // Indexing by key turns a null into a map, as MapKeepsInsertionOrder relies on, but it must not
  // do that to a value of another kind.
  EXPECT_THROW((void)Value(1)["k"], TypeError);
  EXPECT_THROW((void)Value::list({}).as_map(), TypeError);
  EXPECT_EQ(Value(2).as_number(), 2.0);
  EXPECT_EQ(Value(2.5).as_number(), 2.5);
}

TEST(Value, MissingKeyAndIndexRaiseLookupErrors) {
  const Value map = Value::map({{"a", 1}});
  try {
    (void)map.at("b");
    FAIL() << "expected KeyError";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.message(), "'b'");  // Python's str() of KeyError('b')
  }
  const Value list = Value::list({1, 2});
  EXPECT_EQ(list.at(1).as_int(), 2);
  EXPECT_EQ(list[0].as_int(), 1);
  // operator[] on a const list is range-checked like at(): index 5 of a two-element list throws
  // instead of reading past the end.
  EXPECT_THROW((void)list[5], IndexError);
  try {
    (void)list.at(2);
    FAIL() << "expected IndexError";
  } catch (const IndexError& e) {
    EXPECT_EQ(e.message(), "list index out of range");
  }
}

TEST(Value, AsObjectCastsOrGivesNull) {
  auto invoker = std::make_shared<Invoker>();
  const Value value = invoker;
  EXPECT_EQ(value.as_object<Invoker>(), invoker);
  // A wrong object type and a value that holds no object both give a null pointer, unlike as_int()
  // and its kind, which throw.
  EXPECT_EQ(value.as_object<Store>(), nullptr);
  EXPECT_EQ(Value("text").as_object<Invoker>(), nullptr);
  EXPECT_EQ(value.type_name(), "Invoker");
  // An empty pointer becomes a null Value, not an object with nothing behind it.
  EXPECT_TRUE(Value(std::shared_ptr<Invoker>()).is_null());
}

TEST(Value, EqualityFollowsPython) {
  auto a = std::make_shared<Invoker>();
  auto b = std::make_shared<Invoker>();
  EXPECT_EQ(Value(a), Value(a));
  EXPECT_NE(Value(a), Value(b));  // objects compare by identity
  EXPECT_EQ(Value::map({{"x", 1}, {"y", 2}}), Value::map({{"y", 2}, {"x", 1}}));  // order ignored
  EXPECT_NE(Value::list({1, 2}), Value::list({2, 1}));
  EXPECT_EQ(Value(1), Value(1.0));
  // Equality is looser than access: true equals 1 here, although as_int() refuses a bool. Null
  // still differs from false.
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(), Value(false));
  EXPECT_EQ(Value::map({{"n", 2}}), Value::map({{"n", 2.0}}));
}

TEST(Value, JsonRoundTripKeepsKindsAndOrder) {
  const Json json = Json::parse(
      R"({"z": null, "b": true, "i": -3, "f": 2.5, "s": "é", "l": [1, [2]], "m": {"y": 1, "x": 2}})");
  const Value value = Value::from_json(json);
  EXPECT_TRUE(value.at("z").is_null());
  EXPECT_TRUE(value.at("b").is_bool());
  EXPECT_TRUE(value.at("i").is_int());
  EXPECT_TRUE(value.at("f").is_float());
  EXPECT_EQ(value.at("s").as_string(), "é");
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"z", "b", "i", "f", "s", "l", "m"}));
  // Comparing the dumped text covers key order and number forms such as -3 and 2.5, as well as the
  // values.
  EXPECT_EQ(value.to_json().dump(), json.dump());
}

TEST(Value, ToJsonRefusesLiveObjects) {
  // The object sits two levels down, in a list inside a map, so the conversion has to refuse at
  // depth and not just at the top.
  const Value value = Value::map({{"outer", Value::list({1, std::make_shared<Store>()})}});
  try {
    (void)value.to_json();
    FAIL() << "expected TypeError";
  } catch (const TypeError& e) {
    EXPECT_EQ(e.message(), "Object of type Store is not JSON serializable");
  }
}

TEST(Value, IntegersBeyondInt64AreRefused) {
  EXPECT_THROW(Value::from_json(Json(18446744073709551615u)), OverflowError);
  // 9223372036854775808 is 2^63, one more than the largest int64, so it is refused instead of
  // wrapping to a negative number. The line below takes the largest value that still fits.
  EXPECT_THROW(Value(std::uint64_t{9223372036854775808u}), OverflowError);
  EXPECT_EQ(Value(std::uint64_t{9223372036854775807u}).as_int(), 9223372036854775807);
}

// Every constructor gives its kind, and a Value keeps moving (not copying) when a list grows.
TEST(Value, EachConstructorGivesItsKind) {
  // std::vector falls back to copying its elements on reallocation when a copyable type's move
  // constructor may throw, and here a copy would be a deep one.
  static_assert(std::is_nothrow_move_constructible_v<Value> && std::is_nothrow_move_assignable_v<Value>);
  struct Case {
    const char* name;
    Value value;
    Value::Kind kind;
  };
  const std::string text = "t";
  const Case cases[] = {
      {"default", Value(), Value::Kind::null},
      {"nullptr", Value(nullptr), Value::Kind::null},
      {"bool", Value(false), Value::Kind::boolean},
      {"short", Value(short{-2}), Value::Kind::integer},
      {"unsigned char", Value(static_cast<unsigned char>(200)), Value::Kind::integer},
      {"int", Value(-3), Value::Kind::integer},
      {"unsigned", Value(4u), Value::Kind::integer},
      {"int64", Value(std::int64_t{-5}), Value::Kind::integer},
      {"size", Value(std::size_t{6}), Value::Kind::integer},
      {"double", Value(0.5), Value::Kind::floating},
      {"float", Value(0.25f), Value::Kind::floating},
      {"chars", Value("t"), Value::Kind::string},
      {"string", Value(text), Value::Kind::string},
      {"string_view", Value(std::string_view(text)), Value::Kind::string},
      {"list", Value(Value::List{1, "a"}), Value::Kind::list},
      {"map", Value(Value::Map{{"k", 1}}), Value::Kind::map},
      {"object", Value(std::make_shared<Store>()), Value::Kind::object},
      {"null object", Value(std::shared_ptr<Store>()), Value::Kind::null},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.kind(), c.kind) << c.name;
  // 200 does not fit a signed char; taken through one, it would come back as -56.
  EXPECT_EQ(Value(static_cast<unsigned char>(200)).as_int(), 200);
  // 0.25 is exact in both float and double, so an exact comparison holds after widening.
  EXPECT_EQ(Value(0.25f).as_float(), 0.25);
  EXPECT_EQ(Value(std::string_view(text)).as_string(), "t");
}

TEST(Value, AssignmentCopiesDataAndSharesLiveObjects) {
  auto invoker = std::make_shared<Invoker>();
  const Value original = Value::map({{"tags", Value::list({"a"})}, {"invoker", invoker}});
  // Starts as an integer so that the assignment has to replace a value of another kind, not just
  // fill an empty one.
  Value copy = 1;
  copy = original;
  copy["tags"].push_back("b");
  EXPECT_EQ(original.at("tags").size(), 1u);
  EXPECT_EQ(copy.at("invoker").as_object(), invoker);

  Value moved = "old";
  moved = std::move(copy);
  // Two tags, because the move takes over the copy's list, including the "b" pushed above.
  EXPECT_EQ(moved.at("tags").size(), 2u);
  EXPECT_EQ(moved.at("invoker").as_object(), invoker);
}

}  // namespace
}  // namespace host
