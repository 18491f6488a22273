// Mem0SDKClient's read shaping: filter translation, per-scope identifiers and filters, and the
// read keyword arguments of both engine read contracts.
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "mem0/surface.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_detail.hpp"

namespace vesk_memory::clients {
namespace mem0_sdk_client_filters_test {
namespace {

using host::Json;
using namespace mem0_sdk_detail;

// The depth test compares this with what() character for character, so the client's wording and
// the number 64 can't change without changing it here.
const char* const DEPTH_ERROR =
    "Filter tree exceeds maximum nesting depth (64); reduce nested AND, OR, NOT, or metadata levels.";

// The client's shaping operations, published for these tests.
class ShapingClient : public Mem0SDKClient {
 public:
  // Only a vector store with the "memory" provider is configured. The tests below call the shaping
  // operations directly and await no read.
  ShapingClient()
      : Mem0SDKClient({.config = host::Value::map({{"vector_store", host::Value::map({{"provider", "memory"}})}})}) {}
  using Mem0SDKClient::_build_sdk_query_params;
  using Mem0SDKClient::_build_sdk_scope_filters;
  using Mem0SDKClient::_build_sdk_scope_read_params;
  using Mem0SDKClient::_build_timestamp_range_filter;
  using Mem0SDKClient::_to_sdk_filters;
};

Json parse(const char* text) { return Json::parse(text); }

// A nested tree whose deepest mapping sits at `deepest_level`: {"AND": [{"AND": [... {}]}]} or
// {"metadata": {"metadata": ... {}}}.
Json nested(const std::string& key, int deepest_level) {
  // The tree is built from the inside out, with the empty innermost mapping first and one parent
  // per pass. The root is level 0: nested("AND", 2) gives {"AND": [{"AND": [{}]}]}, whose {} is at
  // level 2.
  Json node = Json::object();
  for (int level = deepest_level; level > 0; --level) {
    Json parent = Json::object();
    // Only "metadata" holds its child directly; every other key wraps it in a one-element list.
    // The list adds no level of its own, so the same deepest_level means the same depth for each
    // key.
    parent[key] = key == "metadata" ? std::move(node) : Json::array({std::move(node)});
    node = std::move(parent);
  }
  return node;
}

// Declares a read method as the contract checks see it: self, then the given names as keyword-only
// parameters, then an optional catch-all. signature({}, true) therefore declares no usable name,
// just self and kwargs.
mem0::Signature signature(std::vector<std::string> names, bool catch_all = false) {
  mem0::Signature declared{{"self"}};
  for (std::string& name : names) declared.push_back({std::move(name), mem0::ParameterKind::keyword_only, true});
  if (catch_all) declared.push_back({"kwargs", mem0::ParameterKind::var_keyword});
  return declared;
}

// The entries of a "metadata" mapping move up into the mapping that holds it, at any depth, and an
// empty one vanishes. A "metadata" value that isn't a mapping stays as an ordinary leaf. When a
// lifted key collides with a sibling, the later one in document order wins: "source": "a" followed
// by metadata with "source": "b" gives "b", and the reverse order gives "a".
TEST(Mem0SDKFilters, TranslationDissolvesMetadataMappingsAndKeepsEverythingElse) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"AND": [{"metadata": {"role": "user"}}, {"user_id": "u1"}]})",
       R"({"AND": [{"role": "user"}, {"user_id": "u1"}]})"},
      {R"({"user_id": "u1", "metadata": {"source": "u1", "is_important": true}})",
       R"({"user_id": "u1", "source": "u1", "is_important": true})"},
      {R"({"metadata": {}})", R"({})"},
      {R"({"metadata": "x"})", R"({"metadata": "x"})"},
      {R"({"NOT": {"user_id": "u1"}})", R"({"NOT": {"user_id": "u1"}})"},
      {R"({"OR": ["x", {"metadata": {"a": 1}}]})", R"({"OR": ["x", {"a": 1}]})"},
      {R"({"source": "a", "metadata": {"source": "b"}})", R"({"source": "b"})"},
      {R"({"metadata": {"source": "b"}, "source": "a"})", R"({"source": "a"})"},
      {R"({"metadata": {"metadata": {"k": 1}, "OR": [{"metadata": {"x": 2}}]}})", R"({"k": 1, "OR": [{"x": 2}]})"},
      {R"({"AND": [{"keywords": {"icontains": "tea"}}, {"created_at": {"gte": "2025-01-01T00:00:00Z"}}]})",
       R"({"AND": [{"keywords": {"icontains": "tea"}}, {"created_at": {"gte": "2025-01-01T00:00:00Z"}}]})"},
  };
  ShapingClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Json input = parse(c.input);
    EXPECT_EQ(client._to_sdk_filters(input), parse(c.expected));
    EXPECT_EQ(input, parse(c.input));  // the caller's tree is never changed
  }
  // Absent filters stay absent instead of turning into an empty object, so the two remain
  // distinguishable to the caller.
  EXPECT_EQ(client._to_sdk_filters(std::nullopt), std::nullopt);
  EXPECT_EQ(client._to_sdk_filters(Json::object()), Json::object());
  EXPECT_EQ(client._to_sdk_filters(Json::array()), Json::array());  // empty: returned as it is
  // A list at the root is refused only when it has elements; the empty list above passes because
  // emptiness is decided before the shape matters.
  EXPECT_THROW(client._to_sdk_filters(Json::array({1})), host::AttributeError);  // not a tree
}

// Levels passed on untranslated ("$or", "$not", operands) count as well: whatever reads the
// tree next walks it recursively, so no level may slip past the cap.
TEST(Mem0SDKFilters, TranslationRefusesTreesDeeperThanLevelSixtyFour) {
  ShapingClient client;
  // "$or" and "$not" are in the list because translation doesn't interpret them, yet their nesting
  // must be counted just like that of AND, OR and metadata.
  for (const std::string key : {"AND", "metadata", "$or", "$not", "OR"}) {
    for (int deepest : {65, 3000}) {
      SCOPED_TRACE(key + " " + std::to_string(deepest));
      // Level 64 itself is allowed, which pins the cap as inclusive for each of the keys.
      EXPECT_NO_THROW(client._to_sdk_filters(nested(key, 64)));
      try {
        // The wrapping AND adds a level, so the innermost mappings end up at 66 and 3001. The deep
        // branch is the second operand, behind a shallow leaf, so a check that looked only at the
        // first operand would miss it.
        client._to_sdk_filters(Json{{"AND", Json::array({Json{{"user_id", "u1"}}, nested(key, deepest)})}});
        FAIL() << "expected the depth error";
      } catch (const host::ValueError& e) {
        EXPECT_STREQ(e.what(), DEPTH_ERROR);
      }
    }
  }
  // An operand mapping belongs to the level of its node.
  Json leaf_at_64 = nested("AND", 63);
  // The walk ends at the innermost empty mapping, at level 63. Assigning through the pointer
  // replaces that mapping in place, so both checks below reuse the same 63 outer levels.
  Json* deepest = &leaf_at_64;
  while (deepest->contains("AND")) deepest = &(*deepest)["AND"][0];
  *deepest = Json{{"AND", Json::array({Json{{"n", {{"gte", 1}}}}})}};
  // The new AND sits at level 63 and its element {"n": ...} at 64. The operand {"gte": 1} shares
  // level 64 with its node, so the tree just fits.
  EXPECT_NO_THROW(client._to_sdk_filters(leaf_at_64));
  *deepest = Json{{"AND", Json::array({Json{{"n", {{"gte", Json{{"x", 1}}}}}}})}};
  // Here the operand's value is itself a mapping, {"x": 1}, which opens level 65 and passes the
  // cap by one.
  EXPECT_THROW(client._to_sdk_filters(leaf_at_64), host::ValueError);
}

// The user scope passes the pair through, while the assistant scope swaps it: user u1 with agent
// a1 is looked up as user_id a1 and agent_id u1. An empty string counts as absent, and with
// nothing left the result is an empty object rather than an error.
TEST(Mem0SDKFilters, EachScopeNamesItsEngineIdentifiers) {
  struct Case {
    MemoryScope scope;
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    const char* expected;
  };
  const Case cases[] = {
      {MemoryScope::USER, "u1", "a1", R"({"user_id": "u1", "agent_id": "a1"})"},
      {MemoryScope::USER, "u1", std::nullopt, R"({"user_id": "u1"})"},
      {MemoryScope::USER, "", "a1", R"({"agent_id": "a1"})"},
      {MemoryScope::ASSISTANT, "u1", "a1", R"({"user_id": "a1", "agent_id": "u1"})"},
      {MemoryScope::ASSISTANT, "u1", "", R"({"agent_id": "u1"})"},
      {MemoryScope::ASSISTANT, std::nullopt, "a1", R"({"user_id": "a1"})"},
      {MemoryScope::ASSISTANT, "", std::nullopt, R"({})"},
  };
  ShapingClient client;
  for (const Case& c : cases) {
    const Json ids = client._build_sdk_query_params({.scope = c.scope, .user_id = c.user_id, .agent_id = c.agent_id});
    EXPECT_EQ(ids, parse(c.expected)) << c.expected;
  }
}

// With both bounds, each timestamp gets its own AND and the OR joins the two, so a single
// timestamp must lie inside the window. Were the bounds joined outside the OR, a row created
// before S and updated after E would match, although neither timestamp falls in the window.
TEST(Mem0SDKFilters, TheTimeWindowMatchesEitherTimestamp) {
  struct Case {
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<const char*> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {"S", std::nullopt, R"({"OR": [{"created_at": {"gte": "S"}}, {"updated_at": {"gte": "S"}}]})"},
      {std::nullopt, "E", R"({"OR": [{"created_at": {"lte": "E"}}, {"updated_at": {"lte": "E"}}]})"},
      {"S", "E",
       R"({"OR": [{"AND": [{"created_at": {"gte": "S"}}, {"created_at": {"lte": "E"}}]},
                  {"AND": [{"updated_at": {"gte": "S"}}, {"updated_at": {"lte": "E"}}]}]})"},
  };
  for (const Case& c : cases) {
    // The bounds are used as given: "S" and "E" are no dates and still come back unchanged.
    // Parsing and normalizing belong to the scope filter, as the next tests show.
    const std::optional<Json> window = ShapingClient::_build_timestamp_range_filter(c.start, c.end);
    if (c.expected)
      EXPECT_EQ(window, parse(*c.expected));
    else
      EXPECT_EQ(window, std::nullopt);
  }
}

// Each condition becomes a leaf of one AND list, and the list order is part of the expectation.
// Source and target appear only when both identifiers are known, since a direction needs two ends.
// start_time and end_time are taken out of the metadata and become the window, with "2025-01-01"
// turning into "2025-01-01T00:00:00Z"; a null bound adds nothing.
TEST(Mem0SDKFilters, AScopeFilterCombinesIdentifiersRoleDirectionMetadataAndWindow) {
  struct Case {
    SDKScopeFilterArgs args;
    const char* expected;
  };
  const Case cases[] = {
      {{.scope = MemoryScope::ASSISTANT, .user_id = "u1", .agent_id = "a1",
        .metadata = Json{{"topic", "tea"}, {"start_time", "2025-01-01"}}},
       R"({"AND": [{"user_id": "a1"}, {"agent_id": "u1"}, {"role": "assistant"}, {"source": "a1"},
                   {"target": "u1"}, {"topic": "tea"},
                   {"OR": [{"created_at": {"gte": "2025-01-01T00:00:00Z"}},
                           {"updated_at": {"gte": "2025-01-01T00:00:00Z"}}]}]})"},
      {{.scope = MemoryScope::USER, .user_id = "u1"}, R"({"AND": [{"user_id": "u1"}, {"role": "user"}]})"},
      {{.scope = MemoryScope::USER, .user_id = "u1", .agent_id = "a1", .app_id = "app"},
       R"({"AND": [{"user_id": "u1"}, {"agent_id": "a1"}, {"role": "user"}, {"source": "u1"},
                   {"target": "a1"}, {"app_id": "app"}]})"},
      {{.scope = MemoryScope::USER, .user_id = "u1", .metadata = Json{{"end_time", nullptr}}},
       R"({"AND": [{"user_id": "u1"}, {"role": "user"}]})"},
      // A caller key named like an identifier becomes a plain leaf.
      {{.scope = MemoryScope::USER, .agent_id = "a1", .metadata = Json{{"user_id", "x"}}},
       R"({"AND": [{"agent_id": "a1"}, {"role": "user"}, {"user_id": "x"}]})"},
  };
  ShapingClient client;
  for (const Case& c : cases) EXPECT_EQ(client._build_sdk_scope_filters(c.args), parse(c.expected)) << c.expected;
}

// A bound that can't be parsed raises an error instead of being dropped, because dropping it would
// silently widen the read to all times. The message quotes the received text and lists the
// accepted formats.
TEST(Mem0SDKFilters, AnUnreadableTimeBoundFailsTheScopeFilter) {
  ShapingClient client;
  try {
    client._build_sdk_scope_filters(
        {.scope = MemoryScope::USER, .user_id = "u1", .metadata = Json{{"start_time", "yesterday"}}});
    FAIL() << "expected a value error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid start_time format: 'yesterday'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, "
              "YYYY-MM-DD");
  }
}

// The search goes through mappings, operands and lists within lists, and counts a key only if its
// value isn't empty: {"user_id": ""} names nobody. The bare string "user_id" is a value, not a
// key, so it doesn't count; numbers and null are simply false.
TEST(Mem0SDKFilters, IdentifiersAreFoundAnywhereInATree) {
  struct Case {
    Json tree;
    bool expected;
  };
  const Case cases[] = {
      {parse(R"({"AND": [{"role": "user"}, {"OR": [{"run_id": "r1"}]}]})"), true},
      {parse(R"({"metadata": {"agent_id": "a1"}})"), true},
      {parse(R"({"keywords": {"in": [[{"user_id": "deep"}]]}})"), true},
      {parse(R"({"user_id": ""})"), false},
      {parse(R"({"AND": [{"role": "user"}]})"), false},
      {Json("user_id"), false},
      {Json(3), false},
      {Json(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(_filter_tree_contains_scope_ids(c.tree), c.expected) << c.tree.dump();
}

// The filters-only contract needs a declared "filters" and no identifier parameters beside it. A
// catch-all proves nothing, so kwargs alone falls back to identifier arguments. The count goes by
// "top_k" where that name is declared and by "limit" otherwise, also when there is no signature at
// all.
TEST(Mem0SDKReadParams, TheContractAndCountParameterFollowTheDeclaredNames) {
  struct Case {
    std::string name;
    std::optional<mem0::Signature> declared;  // nothing: the declarations cannot be read
    bool filters_only;
    std::string count;
  };
  const Case cases[] = {
      {"filters-only", signature({"query", "filters", "top_k", "threshold"}, true), true, "top_k"},
      {"identifier arguments", signature({"query", "user_id", "agent_id", "run_id", "limit", "filters"}), false,
       "limit"},
      {"catch-all only", signature({}, true), false, "limit"},
      {"unreadable", std::nullopt, false, "limit"},
      {"engine 2.x search", mem0::engine_surface_2x().async_memory_search, true, "top_k"},
      {"engine 1.x search", mem0::engine_surface_1x().async_memory_search, false, "limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for declarations that cannot be read; both functions must accept it.
    const mem0::Signature* declared = c.declared ? &*c.declared : nullptr;
    EXPECT_EQ(_sdk_read_contract_uses_filters_only(declared), c.filters_only);
    EXPECT_EQ(_sdk_result_count_param_name(declared), c.count);
  }
}

// With identifier arguments, the ids are sent twice: as arguments and as leaves of the filter's
// AND. With filters-only, they move to the root of "filters" and leave the AND. Base entries are
// replaced only where the contract writes: agent_id "kept" survives because the scope has no
// agent, and a base user_id survives under filters-only because ids go into "filters" there.
TEST(Mem0SDKReadParams, OneScopesReadArgumentsFollowTheContract) {
  const mem0::Signature filters_only = signature({"query", "filters", "top_k", "threshold"}, true);
  const mem0::Signature identifier_args = signature({"query", "user_id", "agent_id", "run_id", "limit", "filters"});
  struct Case {
    std::string name;
    const mem0::Signature* declared;
    MemoryScope scope;
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    Json base;
    std::optional<const char*> expected;
  };
  const Case cases[] = {
      {"user lane, identifier arguments", &identifier_args, MemoryScope::USER, "u1", "a1", Json{{"query", "Q"}},
       R"({"query": "Q", "user_id": "u1", "agent_id": "a1",
           "filters": {"AND": [{"user_id": "u1"}, {"agent_id": "a1"}, {"role": "user"}, {"source": "u1"},
                               {"target": "a1"}]}})"},
      {"user lane, filters-only", &filters_only, MemoryScope::USER, "u1", "a1", Json{{"query", "Q"}},
       R"({"query": "Q", "filters": {"user_id": "u1", "agent_id": "a1",
                                     "AND": [{"role": "user"}, {"source": "u1"}, {"target": "a1"}]}})"},
      {"assistant lane, filters-only", &filters_only, MemoryScope::ASSISTANT, "u1", "a1", Json{{"query", "Q"}},
       R"({"query": "Q", "filters": {"user_id": "a1", "agent_id": "u1",
                                     "AND": [{"role": "assistant"}, {"source": "a1"}, {"target": "u1"}]}})"},
      {"assistant lane, user only, filters-only", &filters_only, MemoryScope::ASSISTANT, "u1", std::nullopt,
       Json::object(), R"({"filters": {"agent_id": "u1", "AND": [{"role": "assistant"}]}})"},
      {"base entries replaced, identifier arguments", &identifier_args, MemoryScope::USER, "u1", std::nullopt,
       Json{{"filters", "old"}, {"user_id", "old"}, {"agent_id", "kept"}},
       R"({"filters": {"AND": [{"user_id": "u1"}, {"role": "user"}]}, "user_id": "u1", "agent_id": "kept"})"},
      {"base user_id kept, filters-only", &filters_only, MemoryScope::USER, "u1", std::nullopt,
       Json{{"user_id", "old"}}, R"({"user_id": "old", "filters": {"user_id": "u1", "AND": [{"role": "user"}]}})"},
      {"no identifier", &filters_only, MemoryScope::USER, "", std::nullopt, Json{{"query", "Q"}}, std::nullopt},
  };
  ShapingClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A scope without an identifier yields no parameters at all, not the base ones, so the caller
    // has nothing with which to start an unscoped read.
    const std::optional<Json> params = client._build_sdk_scope_read_params(
        {.read_callable = c.declared, .scope = c.scope, .user_id = c.user_id, .agent_id = c.agent_id,
         .base_params = c.base});
    if (c.expected)
      EXPECT_EQ(params, parse(*c.expected));
    else
      EXPECT_EQ(params, std::nullopt);
  }
}

// A leaf is dropped from AND only if it is exactly the promoted pair: for u1, {"user_id": "u1"}
// goes, while {"user_id": "u2"} and {"user_id": "u1", "role": "user"} stay, as they still restrict
// the result. An AND left empty is removed, and one that isn't a list is left alone. A value
// already at the root wins over the promoted one, so "other" is kept.
TEST(Mem0SDKReadParams, PromotionMovesIdentifiersToTheRootAndDropsOnlyTheirExactLeaves) {
  struct Case {
    const char* filters;
    const char* ids;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"AND": [{"user_id": "u1"}]})", R"({"user_id": "u1"})", R"({"user_id": "u1"})"},
      {R"({"OR": [{"a": 1}]})", R"({"user_id": "u1"})", R"({"user_id": "u1", "OR": [{"a": 1}]})"},
      {R"({"user_id": "x", "AND": "y"})", R"({"user_id": "u1"})", R"({"user_id": "x", "AND": "y"})"},
      {R"({"AND": [{"user_id": "u2"}, {"user_id": "u1", "role": "user"}, {"run_id": "r1"}, {"user_id": "u1"}]})",
       R"({"user_id": "u1"})",
       R"({"user_id": "u1", "AND": [{"user_id": "u2"}, {"user_id": "u1", "role": "user"}, {"run_id": "r1"}]})"},
      {R"({"AND": [{"role": "user"}], "user_id": "other"})", R"({"user_id": "u1"})",
       R"({"user_id": "other", "AND": [{"role": "user"}]})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_filters_with_root_scope_ids(parse(c.filters), parse(c.ids)), parse(c.expected)) << c.filters;
}

}  // namespace
}  // namespace mem0_sdk_client_filters_test
}  // namespace vesk_memory::clients
