#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace mem0 {
namespace {

// Five rows of two owners with fields of every kind the filters read.
std::shared_ptr<MemoryVectorStore> filled_store() {
  auto store = std::make_shared<MemoryVectorStore>(MemoryVectorStore::Options{.embedding_model_dims = 2});
  const std::vector<std::pair<std::string, host::Json>> rows{
      {"r1", {{"user_id", "u1"}, {"data", "Likes Green Tea"}, {"topic", "drinks"}, {"score", 5},
              {"created_at", "2025-01-01T10:00:00+00:00"}, {"tags", {"a", "b"}}}},
      {"r2", {{"user_id", "u1"}, {"data", "walks the dog"}, {"topic", "pets"}, {"score", 2},
              {"created_at", "2025-03-01T10:00:00+02:00"}}},
      {"r3", {{"user_id", "u1"}, {"data", "plays chess"}, {"score", 9.5}, {"role", "assistant"},
              {"created_at", "2025-06-01T00:00:00Z"}}},
      {"r4", {{"user_id", "u2"}, {"data", "likes coffee"}, {"topic", "drinks"}, {"score", 5}}},
      {"r5", {{"user_id", "u1"}, {"agent_id", "a1"}, {"data", "reads books"}, {"topic", "hobbies"},
              {"tags", {"b"}}}},
  };
  for (const auto& [id, payload] : rows) store->insert({{1.0f, 0.5f}}, {payload}, {id});
  return store;
}

std::set<std::string> ids_of(const std::vector<OutputData>& rows) {
  std::set<std::string> ids;
  for (const OutputData& row : rows) ids.insert(row.id);
  return ids;
}

struct FilterCase {
  const char* name;
  host::Json filters;
  std::set<std::string> expected;
};

class MemoryVectorStoreFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(MemoryVectorStoreFilters, ListAndSearchKeepExactlyTheMatchingRows) {
  auto store = filled_store();
  EXPECT_EQ(ids_of(store->list({.filters = GetParam().filters})), GetParam().expected);
  EXPECT_EQ(ids_of(store->search({.vectors = {1.0f, 0.5f}, .filters = GetParam().filters, .top_k = 10})),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryVectorStoreFilters,
    ::testing::Values(
        FilterCase{"Owner", {{"user_id", "u1"}}, {"r1", "r2", "r3", "r5"}},
        FilterCase{"OwnerAndField", {{"user_id", "u2"}, {"topic", "drinks"}}, {"r4"}},
        FilterCase{"Eq", {{"topic", {{"eq", "drinks"}}}}, {"r1", "r4"}},
        FilterCase{"NeHoldsForAbsentField", {{"topic", {{"ne", "drinks"}}}}, {"r2", "r3", "r5"}},
        FilterCase{"Gt", {{"score", {{"gt", 5}}}}, {"r3"}},
        FilterCase{"Gte", {{"score", {{"gte", 5.0}}}}, {"r1", "r3", "r4"}},
        FilterCase{"Lt", {{"score", {{"lt", 5}}}}, {"r2"}},
        FilterCase{"Lte", {{"score", {{"lte", 5}}}}, {"r1", "r2", "r4"}},
        FilterCase{"RangeOfTwoOperators", {{"score", {{"gt", 1}, {"lt", 6}}}}, {"r1", "r2", "r4"}},
        FilterCase{"TimesCompareAsInstants", {{"created_at", {{"gte", "2025-03-01T09:00:00Z"}}}}, {"r3"}},
        FilterCase{"In", {{"topic", {{"in", {"pets", "hobbies"}}}}}, {"r2", "r5"}},
        FilterCase{"NinHoldsForAbsentField", {{"topic", {{"nin", {"drinks"}}}}}, {"r2", "r3", "r5"}},
        FilterCase{"ContainsIsCaseSensitive", {{"data", {{"contains", "Tea"}}}}, {"r1"}},
        FilterCase{"ContainsMissesOtherCase", {{"data", {{"contains", "tea"}}}}, {}},
        FilterCase{"Icontains", {{"data", {{"icontains", "TEA"}}}}, {"r1"}},
        FilterCase{"IcontainsNeedsEveryItem", {{"data", {{"icontains", {"likes", "tea"}}}}}, {"r1"}},
        FilterCase{"KeywordsSearchTheText", {{"keywords", {{"icontains", "DOG"}}}}, {"r2"}},
        FilterCase{"ListValueIsAnyOf", {{"topic", {"pets", "drinks"}}}, {"r1", "r2", "r4"}},
        FilterCase{"ListFieldMatchesAnItem", {{"tags", "b"}}, {"r1", "r5"}},
        FilterCase{"NullMatchesAbsentField", {{"agent_id", nullptr}}, {"r1", "r2", "r3", "r4"}},
        FilterCase{"And", {{"AND", {{{"user_id", "u1"}}, {{"topic", "drinks"}}}}}, {"r1"}},
        FilterCase{"EmptyAndAddsNothing", {{"user_id", "u2"}, {"AND", host::Json::array()}}, {"r4"}},
        FilterCase{"Or", {{"OR", {{{"topic", "pets"}}, {{"score", {{"gt", 9}}}}}}}, {"r2", "r3"}},
        FilterCase{"DollarOr", {{"$or", {{{"topic", "pets"}}, {{"score", {{"gt", 9}}}}}}}, {"r2", "r3"}},
        FilterCase{"Not", {{"user_id", "u1"}, {"NOT", {{{"topic", "drinks"}}}}}, {"r2", "r3", "r5"}},
        FilterCase{"DollarNotOfSeveral", {{"$not", {{{"topic", "drinks"}}, {{"user_id", "u1"}}}}}, {}},
        FilterCase{"MetadataGroup", {{"metadata", {{"topic", "hobbies"}}}}, {"r5"}},
        FilterCase{"Nested",
                   {{"user_id", "u1"},
                    {"OR", {{{"AND", {{{"topic", "drinks"}}, {{"score", {{"gte", 5}}}}}}}, {{"role", "assistant"}}}}},
                   {"r1", "r3"}},
        FilterCase{"UnknownOwnerMatchesNothing", {{"user_id", "nobody"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  host::Json filters;
  std::string message;
};

class MemoryVectorStoreRefusedFilters : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MemoryVectorStoreRefusedFilters, RaiseValueErrorInsteadOfWideningTheResult) {
  auto store = filled_store();
  try {
    store->list({.filters = GetParam().filters});
    FAIL() << "no error";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), GetParam().message);
  }
}

host::Json nested_ands(int levels) {
  host::Json filter = {{"user_id", "u1"}};
  for (int i = 0; i < levels; ++i) filter = {{"AND", host::Json::array({filter})}};
  return filter;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryVectorStoreRefusedFilters,
    ::testing::Values(
        RefusedCase{"UnknownOperator", {{"score", {{"between", {1, 2}}}}}, "Unsupported filter operator: between"},
        RefusedCase{"DollarOperator", {{"score", {{"$gte", 1}}}}, "Unsupported filter operator: $gte"},
        RefusedCase{"EmptyOperatorMapping", {{"user_id", host::Json::object()}},
                    "Empty operator mapping for filter field 'user_id'"},
        RefusedCase{"EmptyOr", {{"OR", host::Json::array()}}, "OR requires a non-empty list of filter mappings"},
        RefusedCase{"NotIsNotAList", {{"NOT", {{"topic", "pets"}}}}, "NOT requires a list of filter mappings"},
        RefusedCase{"BranchIsNotAMapping", {{"AND", {"u1"}}}, "A filter must be a mapping"},
        RefusedCase{"InWithoutList", {{"topic", {{"in", "pets"}}}}, "'in' takes a list of values"},
        RefusedCase{"TooDeep", nested_ands(65), "Filter nesting exceeds 64 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryVectorStoreFilters, SixtyFourLevelsAreAccepted) {
  auto store = filled_store();
  EXPECT_EQ(store->list({.filters = nested_ands(64)}).size(), 4u);
}

}  // namespace
}  // namespace mem0
