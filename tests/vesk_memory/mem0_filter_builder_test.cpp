/*
 * Checks the filter builder from arguments to finished tree: scopes and identifiers give a base
 * tree, to which metadata, app id, keywords and a time window are then added as further clauses.
 * The fixture pins the time zone, so date-only bounds turn into fixed UTC instants. Without a base
 * tree the builder returns nothing and the later steps never run. The last test shares one builder
 * between threads to show that calls leave no state behind.
 */
#include "vesk_memory/clients/mem0/core/mem0_filter_builder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {
namespace mem0_filter_builder_test {
namespace {

using host::Json;
using test_support::LogCapture;

const std::set<MemoryScope> USER_ONLY{MemoryScope::USER};
const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

class Mem0FilterBuilderTest : public ::testing::Test {
 protected:
  // Declared before the builder, so the zone is already set when the builder is constructed. New
  // York is five hours behind UTC in January, which is where the 05:00:00Z in the expected trees
  // comes from.
  test_support::ScopedEnv env{{"TZ", "America/New_York"}};
  Mem0FilterBuilder builder;
};

TEST_F(Mem0FilterBuilderTest, BaseClausesThenMetadataAppAndKeyword) {
  // The padded id must come out as "u1", so it is stripped before it enters the tree.
  const auto tree = builder.build_search_filters({.user_id = "  u1 ",
                                                  .scopes = USER_ONLY,
                                                  .metadata = Json{{"topic", "tea"}},
                                                  .app_id = "app",
                                                  .keywords = "green"});
  ASSERT_TRUE(tree.has_value());
  // Comparing the dumped texts makes the order of keys and clauses part of the check.
  EXPECT_EQ(tree->dump(), Json::parse(R"({"AND": [{"user_id": "u1"}, {"metadata": {"topic": "tea"}},
                                                 {"app_id": "app"}, {"keywords": {"icontains": "green"}}]})")
                              .dump());
}

TEST_F(Mem0FilterBuilderTest, OrRootIsWrappedOnce) {
  // Two scopes give an "OR" root. Appending the app id to that list would widen the match, so the
  // whole group becomes the first item of a new "AND". The number 7 turns into the text "7".
  const auto tree = builder.build_search_filters(
      {.user_id = "u1", .scopes = BOTH, .app_id = "app", .keywords = Json::array({"tea", 7})});
  EXPECT_EQ(tree, Json::parse(R"({"AND": [{"OR": [{"agent_id": "u1"}, {"user_id": "u1"}]}, {"app_id": "app"},
                                          {"keywords": {"in": ["tea", "7"]}}]})"));
}

TEST_F(Mem0FilterBuilderTest, TimeEntriesSelectAWindowNotAMetadataMatch) {
  // One date serves as both bounds: the start is local midnight, the end 23:59:59 of the same day,
  // which in UTC already falls on January 3.
  const Json metadata = Json{{"start_time", "2025-01-02"}, {"end_time", "2025-01-02"}};
  const auto tree = builder.build_search_filters({.user_id = "u1", .scopes = USER_ONLY, .metadata = metadata});
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->dump(), Json::parse(R"({"AND": [{"user_id": "u1"},
      {"OR": [{"AND": [{"created_at": {"gte": "2025-01-02T05:00:00Z"}}, {"created_at": {"lte": "2025-01-03T04:59:59Z"}}]},
              {"AND": [{"updated_at": {"gte": "2025-01-02T05:00:00Z"}}, {"updated_at": {"lte": "2025-01-03T04:59:59Z"}}]}]}]})")
                              .dump());
}

// Without a base tree the metadata is never read, so a bad window raises nothing.
TEST_F(Mem0FilterBuilderTest, NoBaseTreeShortCircuitsBeforeTheTimeWindow) {
  LogCapture logs;
  const Json bad_window = Json{{"start_time", "not a time"}, {"end_time", "2025-01-01"}};
  struct Case {
    const char* name;
    BuildSearchFiltersArgs args;
  };
  // Each case carries the unreadable start time, so parsing it would throw instead of returning
  // nothing.
  const Case cases[] = {
      {"no identifiers", {.scopes = USER_ONLY, .metadata = bad_window, .app_id = "app", .keywords = "tea"}},
      {"no scopes", {.user_id = "u1", .agent_id = "a1", .metadata = bad_window, .app_id = "app", .keywords = "tea"}},
      {"empty scopes", {.user_id = "u1", .agent_id = "a1", .scopes = std::set<MemoryScope>{}, .metadata = bad_window}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(builder.build_search_filters(c.args), std::nullopt);
  }
  EXPECT_TRUE(logs.texts().empty());

  try {
    // The counterpart: with a usable base tree the same window does raise, which proves the cases
    // above passed by stopping early.
    builder.build_search_filters({.user_id = "u1", .scopes = USER_ONLY, .metadata = bad_window});
    FAIL() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(),
              "Invalid start_time format: 'not a time'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, "
              "YYYY-MM-DD");
  }
}

TEST_F(Mem0FilterBuilderTest, CallersMetadataIsNeverModified) {
  const Json original = Json{{"topic", "tea"}, {"start_time", "2025-01-02"}, {"end_time", "2025-01-03"}};
  BuildSearchFiltersArgs args{.user_id = "u1", .agent_id = "a1", .scopes = BOTH, .metadata = original};
  // Two calls with the same arguments, so an entry removed by the first would be missing from the
  // comparison below.
  ASSERT_TRUE(builder.build_search_filters(args).has_value());
  ASSERT_TRUE(builder.build_search_filters(args).has_value());
  EXPECT_EQ(args.metadata, original);  // compared in order
}

TEST_F(Mem0FilterBuilderTest, ExtractTimeRangeForwardsToTheEnhancer) {
  const TimeRange none{std::nullopt, std::nullopt};
  EXPECT_EQ(builder.extract_time_range(std::nullopt), none);
  EXPECT_EQ(builder.extract_time_range(Json::object()), none);
  EXPECT_EQ(builder.extract_time_range(Json{{"start_time", "2025-01-02 00:00:00"}}),
            TimeRange("2025-01-02T05:00:00Z", std::nullopt));
  EXPECT_THROW(builder.extract_time_range(Json{{"end_time", "soon"}}), host::ValueError);
}

TEST_F(Mem0FilterBuilderTest, OneBuilderServesSeveralThreads) {
  const BuildSearchFiltersArgs args{.user_id = "u1", .agent_id = "a1", .scopes = BOTH,
                                    .metadata = Json{{"k", "v"}}, .app_id = "app", .keywords = "tea"};
  const auto expected = builder.build_search_filters(args);
  ASSERT_TRUE(expected.has_value());
  // One counter per thread, so no lock is needed; the vector must not be resized while they run.
  std::vector<int> mismatches(4, 0);
  {
    // jthread joins when destroyed, so leaving this block waits for all four threads before the
    // counters are read.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          if (builder.build_search_filters(args) != expected) ++mismatches[t];
      });
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace mem0_filter_builder_test
}  // namespace vesk_memory::clients
