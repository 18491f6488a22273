/*
 * Checks the four functions that work on nested maps in a configuration payload: looking a map up
 * by key path, making the maps on a path, storing a value at a path, and merging two payloads.
 * Lookup and creation give access to the map inside the payload itself, so the tests compare
 * addresses as well as contents. Merging builds a separate result, so its tests also look at both
 * inputs afterwards. The failure cases fix the host error type, and in two of them the exact
 * message.
 */
#include "vesk_memory/configuration/shared.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/keys.hpp"
#include "support/live_object.hpp"

namespace vesk_memory::builder {
namespace {

using host::Value;
using test_support::Keys;
using test_support::keys_of;
using Live = test_support::LiveObject;

// Holds a nested map, a list, a text and a number, so a path can be stopped by each of these
// kinds. Each call builds a new payload, which lets a test compare a changed one with a fresh one.
Value kg_payload() {
  return Value::map({{"knowledge_graph", Value::map({{"text_to_graph", Value::map({{"x", 1}})}})},
                     {"list", Value::list({Value::map({{"a", 1}})})},
                     {"text", "t"},
                     {"leaf", 5}});
}

struct GetCase {
  const char* name;
  KeyPath path;
  // The path of the map expected back, or nothing for null.
  std::optional<KeyPath> found;
};

// An empty path finds the payload itself. A list is not indexed by "0", and a path ending on the
// number 5 gives null, since the last value must be a map too.
const GetCase GET_CASES[] = {
    {"inner map", {"knowledge_graph", "text_to_graph"}, KeyPath{"knowledge_graph", "text_to_graph"}},
    {"empty path", {}, KeyPath{}},
    {"missing key", {"knowledge_graph", "graph"}, std::nullopt},
    {"step through a list", {"list", "0"}, std::nullopt},
    {"step through text", {"text", "x"}, std::nullopt},
    {"last value not a map", {"leaf"}, std::nullopt},
    {"past the inner map", {"knowledge_graph", "text_to_graph", "x"}, std::nullopt},
};

TEST(GetNestedDict, ReturnsTheMapHeldInThePayloadOrNull) {
  for (const auto& c : GET_CASES) {
    SCOPED_TRACE(c.name);
    Value payload = kg_payload();
    Value* found = get_nested_dict(payload, c.path);
    if (!c.found) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    Value* expected = &payload;
    // Walks the expected path from the root. With an empty path the loop does nothing and the root
    // stays expected.
    for (const auto& key : *c.found) expected = &expected->at(key);
    EXPECT_EQ(found, expected);  // the very map, not a copy
  }
  Value not_a_map("text");
  // The root must be a map even when the path is empty.
  EXPECT_EQ(get_nested_dict(not_a_map, {}), nullptr);
  EXPECT_EQ(get_nested_dict(Value(), {"a"}), nullptr);
}

TEST(GetNestedDict, ChangingTheResultChangesThePayload) {
  Value payload = kg_payload();
  get_nested_dict(payload, {"knowledge_graph", "text_to_graph"})->as_map().insert_or_assign("y", 2);
  EXPECT_EQ(payload.at("knowledge_graph").at("text_to_graph"), Value::map({{"x", 1}, {"y", 2}}));
}

TEST(EnsureNestedDict, ReplacesWhatIsInTheWayAndReusesMaps) {
  Value payload = Value::map({{"knowledge_graph", "off"}, {"other", 1}});
  // The text "off" stands where a map is needed, so it is lost and a map takes its place, while
  // "other" is untouched.
  Value& created = ensure_nested_dict(payload, {"knowledge_graph", "text_to_graph"});
  EXPECT_EQ(payload, Value::map({{"knowledge_graph", Value::map({{"text_to_graph", Value::map({})}})},
                                 {"other", 1}}));
  EXPECT_EQ(keys_of(payload), (Keys{"knowledge_graph", "other"}));  // replaced in place
  EXPECT_EQ(&created, &payload.at("knowledge_graph").at("text_to_graph"));

  Value existing = kg_payload();
  Value& inner = ensure_nested_dict(existing, {"knowledge_graph", "text_to_graph"});
  EXPECT_EQ(inner, Value::map({{"x", 1}}));
  // A path already made of maps leaves the payload as it was.
  EXPECT_EQ(existing, kg_payload());

  Value list_step = Value::map({{"a", Value::list({1})}});
  // A list in the way is dropped whole: [1] does not survive beside "b".
  ensure_nested_dict(list_step, {"a", "b"});
  EXPECT_EQ(list_step, Value::map({{"a", Value::map({{"b", Value::map({})}})}}));

  Value root("text");
  // With no step to take, the root comes back as it is, even though it is text.
  EXPECT_EQ(&ensure_nested_dict(root, {}), &root);
}

TEST(EnsureNestedDict, NonMapRootWithAPathIsAnAttributeError) {
  Value root;
  try {
    // Values below the root are replaced when in the way, but a null root is refused.
    ensure_nested_dict(root, {"a"});
    FAIL() << "expected AttributeError";
  } catch (const host::AttributeError& e) {
    EXPECT_EQ(e.message(), "'NoneType' object has no attribute 'get'");
  }
}

TEST(SetNestedDict, CreatesTheMapsAboveAndReplacesWhole) {
  auto live = std::make_shared<Live>();
  Value payload(Value::Map{});
  set_nested_dict(payload, {"a", "b", "c"}, Value(live));
  // Comparing the pointers shows that the stored object is the same one, not a clone.
  EXPECT_EQ(payload.at("a").at("b").at("c").as_object(), live);
  EXPECT_EQ(keys_of(payload.at("a")), (Keys{"b"}));

  // Setting does not merge: "c" and its live object go when "b" gets the new map.
  set_nested_dict(payload, {"a", "b"}, Value::map({{"d", 1}}));
  EXPECT_EQ(payload, Value::map({{"a", Value::map({{"b", Value::map({{"d", 1}})}})}}));

  set_nested_dict(payload, {"top"}, 7);
  EXPECT_EQ(payload.at("top"), Value(7));
}

TEST(SetNestedDict, EmptyPathIsAnIndexErrorAndChangesNothing) {
  Value payload = kg_payload();
  EXPECT_THROW(set_nested_dict(payload, {}, 1), host::IndexError);
  EXPECT_EQ(payload, kg_payload());
}

TEST(DeepMergeDicts, MergesMapsAndLetsTheIncomingSideWinElsewhere) {
  const Value base = Value::map(
      {{"a", Value::map({{"x", 1}, {"y", Value::list({1})}})}, {"b", 2}, {"s", "text"}});
  const Value incoming = Value::map({{"a", Value::map({{"y", Value::list({2})}, {"z", 3}})},
                                     {"c", Value()},
                                     {"s", Value::map({{"k", "v"}})},
                                     {"b", Value::map({})}});
  const Value merged = deep_merge_dicts(base, incoming);

  // Base keys keep their order and new ones follow, so "c" comes last although the incoming side
  // lists it second.
  EXPECT_EQ(keys_of(merged), (Keys{"a", "b", "s", "c"}));
  EXPECT_EQ(keys_of(merged.at("a")), (Keys{"x", "y", "z"}));
  // Only maps are merged. The lists [1] and [2] give [2], not [1, 2].
  EXPECT_EQ(merged.at("a"), Value::map({{"x", 1}, {"y", Value::list({2})}, {"z", 3}}));
  EXPECT_TRUE(merged.at("c").is_null());                        // stored, not a deletion
  EXPECT_EQ(merged.at("s"), Value::map({{"k", "v"}}));          // a map replaces text whole
  EXPECT_EQ(merged.at("b"), Value::map({}));                    // and text/number likewise
  // Neither input may change, even in the nested map that both sides hold.
  EXPECT_EQ(base.at("a"), Value::map({{"x", 1}, {"y", Value::list({1})}}));
  EXPECT_EQ(incoming.at("a"), Value::map({{"y", Value::list({2})}, {"z", 3}}));
}

TEST(DeepMergeDicts, EmptyIncomingMapKeepsTheBaseEntriesAndLiveObjectsStayShared) {
  auto live = std::make_shared<Live>();
  const Value base = Value::map({{"kg", Value::map({{"lm_invoker", live}, {"strict_mode", true}})}});
  // Map meets map here, so an empty one adds nothing. In the test above, an empty map met the
  // number 2 and replaced it.
  const Value merged = deep_merge_dicts(base, Value::map({{"kg", Value::map({})}}));
  EXPECT_EQ(merged, base);
  EXPECT_EQ(merged.at("kg").at("lm_invoker").as_object(), live);

  const Value replaced = deep_merge_dicts(base, Value::map({{"kg", Value::map({{"lm_invoker", Value()}})}}));
  // Null is a value like others, so it replaces the live object in the result while the base still
  // holds it.
  EXPECT_TRUE(replaced.at("kg").at("lm_invoker").is_null());
  EXPECT_EQ(base.at("kg").at("lm_invoker").as_object(), live);
}

TEST(DeepMergeDicts, NonMapInputsFailAsTheHostWould) {
  // A null base and a list as the incoming side fail with different error types, and the list
  // fails even though it is empty.
  EXPECT_THROW(deep_merge_dicts(Value(), Value::map({})), host::TypeError);
  try {
    deep_merge_dicts(Value::map({}), Value::list({}));
    FAIL() << "expected AttributeError";
  } catch (const host::AttributeError& e) {
    EXPECT_EQ(e.message(), "'list' object has no attribute 'items'");
  }
}

}  // namespace
}  // namespace vesk_memory::builder
