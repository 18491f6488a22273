/*
 * Checks how the search and listing request records are built and turned into JSON. Compile-time
 * asserts pin which constructor calls are rejected, and the tests then compare dumps with literal
 * JSON and with the names in the static field tables. Those tables are also read by position, so
 * field order is part of what is checked. Filters that are not a JSON object must make
 * construction itself throw.
 */
#include "vesk_memory/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "support/keys.hpp"

namespace vesk_memory {
namespace {

using test_support::field_names;
using test_support::keys_of;

// The required fields are constructor parameters: a record without them does not compile.
static_assert(!std::is_default_constructible_v<SearchParams>);
static_assert(!std::is_constructible_v<SearchParams, std::string, std::string>);
static_assert(!std::is_default_constructible_v<GetMemoryParams>);
// Filters alone are not enough: the version has to be given too.
static_assert(!std::is_constructible_v<GetMemoryParams, host::Json>);

const host::Json kFilters = {{"AND", host::Json::array({{{"user_id", "u"}}})}};

TEST(SearchParams, DumpHoldsEveryFieldInOrderWithDefaults) {
  const SearchParams params("likes tea", "v2", kFilters);
  // Comparing the dumped text pins key order as well, and shows that unset optionals appear as
  // null instead of being left out.
  EXPECT_EQ(params.model_dump().dump(),
            R"({"query":"likes tea","version":"v2","top_k":null,"threshold":null,)"
            R"("filters":{"AND":[{"user_id":"u"}]},"rerank":false})");
  // Ties the field table to the dump, so a field added to or reordered in just one of them fails
  // here.
  EXPECT_EQ(keys_of(params.model_dump()), field_names(SearchParams::model_fields()));
}

TEST(SearchParams, DumpCarriesTheGivenOptionalFields) {
  // An empty object is still a mapping, so it is accepted as filters.
  const SearchParams params("q", "v2", host::Json::object(),
                            {.top_k = 10, .threshold = 0.3, .rerank = true});
  EXPECT_EQ(params.model_dump(), host::Json::parse(R"({"query":"q","version":"v2","top_k":10,)"
                                                   R"("threshold":0.3,"filters":{},"rerank":true})"));
}

TEST(GetMemoryParams, DumpHoldsEveryFieldInOrderWithDefaults) {
  const GetMemoryParams params(kFilters, "v2");
  EXPECT_EQ(params.model_dump().dump(),
            R"({"page":null,"page_size":null,"filters":{"AND":[{"user_id":"u"}]},"version":"v2"})");
  EXPECT_EQ(keys_of(params.model_dump()), field_names(GetMemoryParams::model_fields()));

  // Paging is passed last but dumped first: the output follows the field order, not the argument
  // order.
  const GetMemoryParams paged(host::Json::object(), "v2", {.page = 2, .page_size = 50});
  EXPECT_EQ(paged.model_dump().dump(),
            R"({"page":2,"page_size":50,"filters":{},"version":"v2"})");
}

TEST(RequestModels, ARecordGivenUpDumpsAsAKeptOneDoes) {
  const SearchParams search("q", "v2", kFilters, {.top_k = 3, .threshold = 0.5, .rerank = true});
  // The dump below may consume this copy, leaving the original whole to compare with.
  SearchParams search_given_up = search;
  EXPECT_EQ(std::move(search_given_up).model_dump().dump(), search.model_dump().dump());
  const GetMemoryParams listing(kFilters, "v2", {.page = 2, .page_size = 50});
  GetMemoryParams listing_given_up = listing;
  EXPECT_EQ(std::move(listing_given_up).model_dump().dump(), listing.model_dump().dump());
}

TEST(RequestModels, FiltersThatAreNotAMappingFailConstruction) {
  for (const host::Json& filters :
       {host::Json(nullptr), host::Json::array({1}), host::Json("user_id")}) {
    SCOPED_TRACE(filters.dump());
    try {
      SearchParams("q", "v2", filters);
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << "search record built";
    } catch (const host::ValidationError& e) {
      EXPECT_EQ(e.message(),
                "1 validation error for SearchParams\nfilters\n  Input should be a valid dictionary");
    }
    EXPECT_THROW(GetMemoryParams(filters, "v2"), host::ValidationError);
  }
}

TEST(RequestModels, FieldDescriptions) {
  // Positions follow the dump order: query 0, version 1, top_k 2, threshold 3, filters 4, rerank
  // 5. Inserting a field earlier shifts these indexes.
  EXPECT_EQ(SearchParams::model_fields()[4].description, "Filter conditions for the search");
  EXPECT_EQ(GetMemoryParams::model_fields()[2].description, "Filter conditions for the search");
  EXPECT_EQ(SearchParams::model_fields()[5].description,
            "Whether to apply re-ranking to search results");
  EXPECT_EQ(GetMemoryParams::model_fields()[0].description, "Page number for pagination");
}

}  // namespace
}  // namespace vesk_memory
