// Listing pages far past an owner's rows, on both in-process stores behind MemoryManager: the
// page's offset is counted in 64 bits end to end, so a deep page is empty; it never wraps
// around into an early page's rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "filter_differential/filter_differential_fixture.hpp"

namespace vesk_memory::filter_differential {
namespace {

constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();

TEST(ListMemoriesDeepPage, PagesPastTheRowsAreEmptyOnBothStores) {
  TwoStores stores;
  struct Case {
    std::int64_t page;
    std::int64_t page_size;
  };
  const Case cases[] = {
      {42'949'674, 100},  // offset 2^32 + 4: read as 32 bits, the 5th row on
      {101, 100},         // the first page past Elasticsearch's result window
      {MOST, 100},        // an offset past what 64 bits count
      {2, MOST},          // the largest offset with the largest page
      {MOST, MOST},
  };
  for (Store store : {Store::memory, Store::elasticsearch}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(store)) + " page " + std::to_string(c.page) + " of " +
                   std::to_string(c.page_size));
      stores.elasticsearch_server().clear_requests();
      const Outcome page =
          stores.list_page(store, {.user_id = "alice", .agent_id = AGENT, .page = c.page, .page_size = c.page_size});
      EXPECT_EQ(page, Outcome{});
      // No page is asked for by an offset that is not the page's own.
      for (const test_support::ElasticsearchRequest& request : stores.elasticsearch_server().requests("search")) {
        EXPECT_FALSE(request.body.contains("from")) << request.text;
      }
    }
    // The first page still holds the owner's user-lane rows.
    const Outcome first = stores.list_page(store, {.user_id = "alice", .agent_id = AGENT, .page = 1, .page_size = 100});
    EXPECT_EQ(first.ids.size(), 8u);
  }
}

}  // namespace
}  // namespace vesk_memory::filter_differential
