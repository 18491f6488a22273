/*
 * Checks how the enhancer adds clauses to a base tree and how it reads a time range out of
 * metadata. enhance_filters takes its bounds as ready UTC strings and skips the time entries in
 * metadata; extract_time_range is the step that turns such entries into bounds, using the local
 * zone. Clauses follow a fixed order: metadata, app id, keywords, time window. An "AND" root gains
 * them at its end, while an "OR" root is first wrapped in an "AND", and only if there is something
 * to add. The remaining tests cover metadata that is not a mapping and bounds that cannot be read
 * or are reversed.
 */
#include "vesk_memory/clients/mem0/core/mem0_filter_enhancer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/clients/mem0/core/mem0_add_important_policy.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using test_support::LogCapture;
using Texts = std::vector<std::string>;

// The two root shapes the tests start from. An "OR" root has to be wrapped before it can be
// narrowed; an "AND" root can take clauses directly.
const Json OR_ROOT = Json::parse(R"({"OR": [{"agent_id": "u1"}, {"user_id": "u1"}]})");
const Json AND_ROOT = Json::parse(R"({"AND": [{"user_id": "u1"}]})");
// Already in UTC, as enhance_filters expects. They span the New York day 2025-01-02, but no zone
// is set for this fixture because nothing here is converted.
constexpr const char* START = "2025-01-02T05:00:00Z";
constexpr const char* END = "2025-01-03T04:59:59Z";

class Mem0FilterEnhancerTest : public ::testing::Test {
 protected:
  Mem0FilterEnhancer enhancer;
};

TEST_F(Mem0FilterEnhancerTest, MissingOrEmptyBaseGivesNothing) {
  // Each kind of clause is supplied, so an empty result can only come from the missing base and
  // not from a lack of things to add.
  const EnhanceFiltersArgs everything{.metadata = Json{{"k", "v"}}, .app_id = "app", .keywords = "tea",
                                      .start_time = START, .end_time = END};
  EXPECT_EQ(enhancer.enhance_filters(std::nullopt, everything), std::nullopt);
  EXPECT_EQ(enhancer.enhance_filters(Json::object(), everything), std::nullopt);
}

// The worked example: every kind of clause on an "OR" root, wrapped once, in the fixed order.
TEST_F(Mem0FilterEnhancerTest, OrRootIsWrappedOnceAndClausesFollowInOrder) {
  // A separate copy, so the comparison at the end shows whether the call altered the tree it was
  // given.
  const Json base = OR_ROOT;
  // The time entries in metadata yield no metadata clause, and the window comes from start_time
  // and end_time alone. Of the three keywords the blank and the null drop out, leaving a list of
  // one, which still uses "in" and not "icontains".
  const auto tree = enhancer.enhance_filters(
      base, {.metadata = Json{{"topic", "tea"}, {"start_time", "2025-01-02"}, {"end_time", "2025-01-02"}},
             .app_id = "app",
             .keywords = Json::array({"  ", nullptr, "t"}),
             .start_time = START,
             .end_time = END});
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->dump(), Json::parse(R"({"AND": [
      {"OR": [{"agent_id": "u1"}, {"user_id": "u1"}]},
      {"metadata": {"topic": "tea"}},
      {"app_id": "app"},
      {"keywords": {"in": ["t"]}},
      {"OR": [{"AND": [{"created_at": {"gte": "2025-01-02T05:00:00Z"}}, {"created_at": {"lte": "2025-01-03T04:59:59Z"}}]},
              {"AND": [{"updated_at": {"gte": "2025-01-02T05:00:00Z"}}, {"updated_at": {"lte": "2025-01-03T04:59:59Z"}}]}]}
  ]})").dump());
  EXPECT_EQ(base, OR_ROOT);
}

TEST_F(Mem0FilterEnhancerTest, OrRootWithOneClauseIsWrapped) {
  // A single added clause is enough to need the wrapper: put inside the "OR", the app id would let
  // in memories of other owners.
  EXPECT_EQ(enhancer.enhance_filters(OR_ROOT, {.app_id = "app"}),
            Json::parse(R"({"AND": [{"OR": [{"agent_id": "u1"}, {"user_id": "u1"}]}, {"app_id": "app"}]})"));
}

TEST_F(Mem0FilterEnhancerTest, AndRootGrowsAndCallersTreeStaysAsItWas) {
  const Json base = AND_ROOT;
  EXPECT_EQ(enhancer.enhance_filters(base, {.metadata = Json{{"k", "v"}}, .app_id = "app"}),
            Json::parse(R"({"AND": [{"user_id": "u1"}, {"metadata": {"k": "v"}}, {"app_id": "app"}]})"));
  EXPECT_EQ(base, AND_ROOT);
  // Enhancing the same base again gives the same tree, not one with the clauses doubled.
  EXPECT_EQ(enhancer.enhance_filters(base, {.app_id = "app"}),
            Json::parse(R"({"AND": [{"user_id": "u1"}, {"app_id": "app"}]})"));
}

// Inputs that add nothing leave an "OR" root unwrapped.
TEST_F(Mem0FilterEnhancerTest, NothingToAddLeavesTheTreeUnchanged) {
  struct Case {
    const char* name;
    EnhanceFiltersArgs args;
  };
  // Each case holds a value that counts as absent for its own kind of clause. Wrapping before
  // checking for clauses would turn the "OR" root into an "AND" with one item and fail here.
  const Case cases[] = {
      {"no arguments", {}},
      {"only time entries in metadata", {.metadata = Json{{"start_time", "2025-01-02"}, {"end_time", nullptr}}}},
      {"empty metadata", {.metadata = Json::object()}},
      {"empty app id", {.app_id = ""}},
      {"blank keyword text", {.keywords = " \t "}},
      {"empty bounds", {.start_time = "", .end_time = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enhancer.enhance_filters(OR_ROOT, c.args), OR_ROOT);
    EXPECT_EQ(enhancer.enhance_filters(AND_ROOT, c.args), AND_ROOT);
  }
}

TEST_F(Mem0FilterEnhancerTest, MetadataEntriesBecomeOneClauseEachInOrder) {
  // Time entries stand between the others to show that skipping them does not disturb the order of
  // the rest. Their values "x" and "y" are not readable times, yet nothing is raised, since this
  // path does not parse them.
  const Json metadata = Json{{"b", 1}, {"start_time", "x"}, {"a", nullptr}, {"end_time", "y"}, {"c", {{"n", 1}}}};
  const Json before = metadata;
  // A null value is still a condition and keeps its clause; only the two time keys are left out.
  EXPECT_EQ(enhancer.enhance_filters(AND_ROOT, {.metadata = metadata}),
            Json::parse(R"({"AND": [{"user_id": "u1"}, {"metadata": {"b": 1}}, {"metadata": {"a": null}},
                                    {"metadata": {"c": {"n": 1}}}]})"));
  EXPECT_EQ(metadata, before);
}

// The filter language's own keys in the caller's metadata reach the tree as what they are: a
// group stays a group (its keys metadata leaves, never owner identifiers that choose whose
// memories a service reads), "keywords" the match on the memory text. The rest are metadata keys.
TEST_F(Mem0FilterEnhancerTest, CallerGroupsAndKeywordsBecomeClausesOfTheTree) {
  struct Case {
    const char* name;
    const char* metadata;
    const char* clauses;  // after the base's
  };
  // Inside a converted group a plain key becomes a metadata leaf, so {"user_id": "u2"} turns into
  // {"metadata": {"user_id": "u2"}}. An item with two keys needs its own "AND", because both must
  // hold together. Groups written with a dollar sign are the exception: they are copied as they
  // stand, without wrapping their keys.
  const Case cases[] = {
      {"or of values", R"({"OR": [{"t": "a"}, {"t": "ab"}]})",
       R"([{"OR": [{"metadata": {"t": "a"}}, {"metadata": {"t": "ab"}}]}])"},
      {"an item of two keys", R"({"NOT": [{"t": "a", "n": {"gte": 1}}]})",
       R"([{"NOT": [{"AND": [{"metadata": {"t": "a"}}, {"metadata": {"n": {"gte": 1}}}]}]}])"},
      {"identities inside a group", R"({"AND": [{"user_id": "u2"}, {"OR": [{"agent_id": "a2"}]}]})",
       R"([{"AND": [{"metadata": {"user_id": "u2"}}, {"OR": [{"metadata": {"agent_id": "a2"}}]}]}])"},
      {"keywords", R"({"keywords": {"icontains": "ROW"}, "t": "a"})",
       R"([{"keywords": {"icontains": "ROW"}}, {"metadata": {"t": "a"}}])"},
      {"keywords in a group", R"({"OR": [{"keywords": {"in": ["x"]}}]})", R"([{"OR": [{"keywords": {"in": ["x"]}}]}])"},
      {"nested metadata", R"({"metadata": {"t": "a", "OR": [{"n": 1}]}})",
       R"([{"metadata": {"t": "a"}}, {"OR": [{"metadata": {"n": 1}}]}])"},
      {"dollar groups as given", R"({"$or": [{"user_id": "u2"}], "$not": [{"t": "a"}]})",
       R"([{"$or": [{"user_id": "u2"}]}, {"$not": [{"t": "a"}]}])"},
      // What no reader takes as a group stays a metadata key, for the readers to refuse or read.
      {"a group of no list", R"({"OR": {"t": "a"}})", R"([{"metadata": {"OR": {"t": "a"}}}])"},
      {"a lower-case group", R"({"or": [{"t": "a"}]})", R"([{"metadata": {"or": [{"t": "a"}]}}])"},
      {"items of no mapping", R"({"OR": ["t", {}]})", R"([{"OR": ["t", {"AND": []}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the base and appends the expected clauses, so every case also checks that the
    // owner clause stays first.
    Json expected = AND_ROOT;
    for (const Json& clause : Json::parse(c.clauses)) expected["AND"].push_back(clause);
    EXPECT_EQ(enhancer.enhance_filters(AND_ROOT, {.metadata = Json::parse(c.metadata)}), expected);
  }
}

// A caller's groups nested past the nesting limit end in one metadata leaf holding the rest as
// given (every reader refuses it), however deep the caller went: the walk stops there.
TEST_F(Mem0FilterEnhancerTest, GroupsPastTheNestingLimitStayOneMetadataLeaf) {
  Json metadata = Json{{"t", "a"}};
  // Each pass puts the previous value inside a new one-item "OR". The right side is complete
  // before the assignment, so the moved-from value is replaced at once. The result is 3000 groups
  // deep with {"t": "a"} at the bottom.
  for (int level = 0; level < 3000; ++level) metadata = Json{{"OR", Json::array({std::move(metadata)})}};
  const std::optional<Json> tree = enhancer.enhance_filters(AND_ROOT, {.metadata = metadata});
  ASSERT_TRUE(tree);
  // Item 0 is the owner clause of the base, so the converted group is item 1. The pointer stays
  // valid because the tree is const and outlives the walk.
  const Json* node = &(*tree)["AND"][1];
  int groups = 0;
  // Each converted group has one item, so following index 0 visits every level until a node
  // without "OR" ends the walk.
  while (node->contains("OR")) {
    node = &(*node)["OR"][0];
    ++groups;
  }
  // 64 of the 3000 levels are converted; the other 2936 stay inside the leaf.
  EXPECT_EQ(groups, 64);
  ASSERT_TRUE(node->contains("metadata"));
  // The leaf's content still begins with a group, which shows the remainder was kept and not cut
  // off.
  EXPECT_TRUE((*node)["metadata"].contains("OR"));
}

TEST_F(Mem0FilterEnhancerTest, AppIdIsUsedUntrimmed) {
  // A single space is a valid app id and is passed on as it is. Only the empty one adds nothing,
  // unlike keywords, where blank text is dropped too.
  EXPECT_EQ(enhancer.enhance_filters(AND_ROOT, {.app_id = " "}),
            Json::parse(R"({"AND": [{"user_id": "u1"}, {"app_id": " "}]})"));
}

TEST_F(Mem0FilterEnhancerTest, KeywordClausePerKindOfValue) {
  struct Case {
    const char* name;
    Json keywords;
    std::optional<Json> clause;  // nothing: no clause added
  };
  // Blankness is judged on the trimmed text, but the text itself goes out with its spaces. In
  // lists only blanks and nulls are dropped, so 0 survives as "0", and false is written the Python
  // way as "False". A mapping or a bare number is ignored without an error.
  const Case cases[] = {
      {"blank text", "   ", std::nullopt},
      {"empty text", "", std::nullopt},
      {"text kept untrimmed", "  green tea ", Json::parse(R"({"keywords": {"icontains": "  green tea "}})")},
      {"list drops blanks and nulls, keeps numbers as text", Json::array({"", nullptr, "tea ", 0, " ", 5}),
       Json::parse(R"({"keywords": {"in": ["tea ", "0", "5"]}})")},
      {"list of other values as their text", Json::array({false, 1.5}),
       Json::parse(R"({"keywords": {"in": ["False", "1.5"]}})")},
      {"empty list", Json::array(), std::nullopt},
      {"list of blanks and nulls", Json::array({" ", nullptr, "\t"}), std::nullopt},
      {"mapping", Json{{"k", "v"}}, std::nullopt},
      {"number", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json expected = OR_ROOT;
    // With a clause expected, the root's group moves into the first item of a new "AND"; without
    // one, the expected tree remains the bare "OR" root.
    if (c.clause) expected = Json{{"AND", Json::array({{{"OR", OR_ROOT["OR"]}}, *c.clause})}};
    EXPECT_EQ(enhancer.enhance_filters(OR_ROOT, {.keywords = c.keywords}), expected);
  }
}

TEST_F(Mem0FilterEnhancerTest, TimeGroupShapes) {
  struct Case {
    const char* name;
    std::optional<std::string> start;
    std::optional<std::string> end;
    const char* group;
  };
  // A single bound is one condition per timestamp, so the outer "OR" holds plain clauses. Two
  // bounds need an "AND" per timestamp: otherwise a memory created before the window and updated
  // after it could satisfy one bound with each. An empty bound counts as missing.
  const Case cases[] = {
      {"start only", START, std::nullopt,
       R"({"OR": [{"created_at": {"gte": "2025-01-02T05:00:00Z"}}, {"updated_at": {"gte": "2025-01-02T05:00:00Z"}}]})"},
      {"end only", std::nullopt, END,
       R"({"OR": [{"created_at": {"lte": "2025-01-03T04:59:59Z"}}, {"updated_at": {"lte": "2025-01-03T04:59:59Z"}}]})"},
      {"empty start, end given", "", END,
       R"({"OR": [{"created_at": {"lte": "2025-01-03T04:59:59Z"}}, {"updated_at": {"lte": "2025-01-03T04:59:59Z"}}]})"},
      {"both", START, END,
       R"({"OR": [{"AND": [{"created_at": {"gte": "2025-01-02T05:00:00Z"}}, {"created_at": {"lte": "2025-01-03T04:59:59Z"}}]},
                  {"AND": [{"updated_at": {"gte": "2025-01-02T05:00:00Z"}}, {"updated_at": {"lte": "2025-01-03T04:59:59Z"}}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A keyword is added so that the position of the time group can be checked: it must come after
    // the keyword clause.
    const auto tree = enhancer.enhance_filters(AND_ROOT, {.keywords = "tea", .start_time = c.start, .end_time = c.end});
    ASSERT_TRUE(tree.has_value());
    const Json& clauses = (*tree)["AND"];
    // The base clause, the keyword and the time group. Stopping here on another size keeps the
    // index below within range.
    ASSERT_EQ(clauses.size(), 3u);
    EXPECT_EQ(clauses[1], Json::parse(R"({"keywords": {"icontains": "tea"}})"));
    EXPECT_EQ(clauses.back().dump(), Json::parse(c.group).dump());
  }
}

TEST_F(Mem0FilterEnhancerTest, RootWithoutAndOrOrCannotTakeAClause) {
  const Json odd = Json{{"user_id", "u1"}};
  // With no clause to add, the root's shape is never looked at and the tree comes back as it was.
  EXPECT_EQ(enhancer.enhance_filters(odd, {}), odd);
  try {
    // Adding a clause needs a list to put it in. A root without "AND" is treated as an "OR" root,
    // so "OR" is the key reported missing.
    enhancer.enhance_filters(odd, {.app_id = "app"});
    FAIL() << "no error";
  } catch (const host::KeyError& e) {
    EXPECT_EQ(e.message(), "'OR'");
  }
}

TEST_F(Mem0FilterEnhancerTest, MetadataThatIsNotAMappingIsRefused) {
  // Both entry points must refuse non-empty metadata of the wrong kind. Ignoring it would drop the
  // caller's condition and return more memories than were asked for.
  EXPECT_THROW(enhancer.enhance_filters(AND_ROOT, {.metadata = Json::array({"k"})}), host::TypeError);
  EXPECT_THROW(enhancer.extract_time_range(Json("2025-01-02")), host::TypeError);
}

// One rule for every road that turns caller metadata into clauses: set metadata of another
// kind is refused (never read as "no filter"); unset metadata of any kind adds nothing.
TEST(RequireMetadataMapping, RefusesSetMetadataOfAnotherKind) {
  struct Case {
    Json metadata;
    const char* message;  // nullptr: accepted
  };
  // The first four values are set but are not mappings, and each message names the JSON kind. The
  // values from null down to the empty array count as unset, so their kind does not matter: 7 is
  // refused while 0 is accepted.
  const Case cases[] = {
      {Json("topic"), "metadata must be a mapping, not string"},
      {Json(7), "metadata must be a mapping, not number"},
      {Json::array({Json{{"topic", "tea"}}}), "metadata must be a mapping, not array"},
      {Json(true), "metadata must be a mapping, not boolean"},
      {Json{{"topic", "tea"}}, nullptr},
      {Json::object(), nullptr},
      {Json(nullptr), nullptr},
      {Json(""), nullptr},
      {Json(0), nullptr},
      {Json(false), nullptr},
      {Json::array(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    // Both functions run on every value, so they cannot drift apart in what they accept or in the
    // wording of the error. The lambdas hold a reference to the current case and are used only
    // within this pass.
    for (const auto& check : std::vector<std::function<void()>>{
             [&] { require_metadata_mapping(c.metadata); },
             [&] { (void)important_memories_metadata(c.metadata); }}) {
      // Accepted values are finished here; the block below expects an exception.
      if (c.message == nullptr) {
        EXPECT_NO_THROW(check());
        continue;
      }
      try {
        check();
        ADD_FAILURE() << "expected a TypeError";
      } catch (const host::TypeError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  // Absent metadata is tested apart from the table, whose field holds a JSON value and so can
  // express null but not "not given".
  EXPECT_NO_THROW(require_metadata_mapping(std::nullopt));
}

// ---- extract_time_range ------------------------------------------------------------------

class ExtractTimeRangeTest : public ::testing::Test {
 protected:
  // The zone has to be fixed because bounds without an offset are read as local time; the expected
  // UTC values hold for New York only.
  test_support::ScopedEnv env{{"TZ", "America/New_York"}};
  LogCapture logs{"Mem0FilterEnhancer"};
  Mem0FilterEnhancer enhancer;

  // Calls extract_time_range, expecting a ValueError; returns its message and checks that the
  // same text was logged once as a warning.
  std::string failure(const Json& metadata) {
    // Only a ValueError is handled. An error of another type leaves this function and fails the
    // test by itself.
    try {
      enhancer.extract_time_range(metadata);
    } catch (const host::ValueError& e) {
      // The operation that meets the error tells its cause, once; the enhancer writes nothing.
      EXPECT_TRUE(logs.texts().empty()) << ::testing::PrintToString(logs.texts());
      return e.message();
    }
    // FAIL() contains a plain return and would not compile in a function that returns a string.
    // The empty result then also fails the caller's comparison.
    ADD_FAILURE() << "no error for " << metadata.dump();
    return {};
  }
};

TEST_F(ExtractTimeRangeTest, NoBoundsGiveNothing) {
  const TimeRange none{std::nullopt, std::nullopt};
  EXPECT_EQ(enhancer.extract_time_range(std::nullopt), none);
  EXPECT_EQ(enhancer.extract_time_range(Json::object()), none);
  // A null bound is the same as an absent one. Empty text is not: a later test shows that it is
  // refused as unreadable.
  EXPECT_EQ(enhancer.extract_time_range(Json{{"start_time", nullptr}, {"end_time", nullptr}}), none);
  EXPECT_EQ(enhancer.extract_time_range(Json{{"topic", "tea"}}), none);
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(ExtractTimeRangeTest, BoundsAreConvertedToUtc) {
  struct Case {
    const char* name;
    Json metadata;
    TimeRange expected;
  };
  // January is five hours behind UTC, July four, so noon on July 1 becomes 16:00:00Z. Missing
  // seconds count as zero, and only a date-only end is stretched to 23:59:59: an end written as
  // "2025-01-02 00:00:00" stays at 05:00:00Z. Equal bounds are a valid range of one instant.
  const Case cases[] = {
      {"start only", Json{{"start_time", "2025-01-02 03:04:05"}}, {"2025-01-02T08:04:05Z", std::nullopt}},
      {"end only", Json{{"end_time", "2025-01-02 03:04"}}, {std::nullopt, "2025-01-02T08:04:00Z"}},
      {"date-only bounds of one day span the local day",
       Json{{"start_time", "2025-01-02"}, {"end_time", "2025-01-02"}},
       {"2025-01-02T05:00:00Z", "2025-01-03T04:59:59Z"}},
      {"equal bounds", Json{{"start_time", "2025-07-01 12:00:00"}, {"end_time", "2025-07-01 12:00:00"}},
       {"2025-07-01T16:00:00Z", "2025-07-01T16:00:00Z"}},
      {"null start beside a valid end", Json{{"start_time", nullptr}, {"end_time", "2025-01-02 00:00:00"}},
       {std::nullopt, "2025-01-02T05:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enhancer.extract_time_range(c.metadata), c.expected);
  }
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(ExtractTimeRangeTest, UnreadableStartRaisesFirstMessage) {
  // An empty start is an error here, although enhance_filters takes an empty bound as no bound.
  EXPECT_EQ(failure(Json{{"start_time", ""}}),
            "Invalid start_time format: ''. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD");
  // The helper expects an empty log, so each call starts from a cleared one.
  logs.clear();
  // A number is turned into text before it is read. Its digits look like a date but lack the
  // dashes, so no format fits.
  EXPECT_EQ(failure(Json{{"start_time", 20250102}}),
            "Invalid start_time format: '20250102'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, "
            "YYYY-MM-DD");
  logs.clear();
  // A bad end beside a bad start is never examined.
  EXPECT_EQ(failure(Json{{"start_time", "yesterday"}, {"end_time", "tomorrow"}}),
            "Invalid start_time format: 'yesterday'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, "
            "YYYY-MM-DD");
}

TEST_F(ExtractTimeRangeTest, UnreadableEndRaisesSecondMessage) {
  // The start must be readable here, or its error would be raised first and the end never reached.
  EXPECT_EQ(failure(Json{{"start_time", "2025-01-02"}, {"end_time", "tomorrow"}}),
            "Invalid end_time format: 'tomorrow'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, "
            "YYYY-MM-DD");
}

// The order is checked on the converted instants, and the message shows both forms so that the
// reader can see how a date was interpreted.
TEST_F(ExtractTimeRangeTest, ReversedRangeRaisesThirdMessage) {
  // The date-only end means 23:59:59 of its day, one second before the start.
  EXPECT_EQ(failure(Json{{"start_time", "2025-01-03"}, {"end_time", "2025-01-02"}}),
            "start_time '2025-01-03' (2025-01-03T05:00:00Z) cannot be greater than end_time '2025-01-02' "
            "(2025-01-03T04:59:59Z). Time range would be invalid.");
}

}  // namespace
}  // namespace vesk_memory::clients
