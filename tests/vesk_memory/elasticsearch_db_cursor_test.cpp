// ElasticsearchDB's list cursor: a listing walked from one point in time with search_after,
// in the listing order, every row once, its point in time released at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "support/loop_turn_watch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/elasticsearch_db_fixture.hpp"

namespace vesk_memory::clients::testing {
namespace elasticsearch_db_cursor_test {
namespace {

using vesk_core::LogLevel;

std::vector<std::string> ids_of(const std::vector<mem0::OutputData>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

class ElasticsearchDBCursorTest : public ElasticsearchDBTest {
 protected:
  // 25 rows of owner "u" and 5 of "v". Most of u's rows tie on both sort fields, so only the
  // tiebreaker keeps their order apart.
  void seed(ElasticsearchDB& store) {
    std::vector<std::vector<float>> vectors;
    std::vector<Json> payloads;
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) {
      Json payload = {{"user_id", i < 25 ? "u" : "v"}, {"created_at", "2025-01-01T00:00:00Z"}};
      if (i % 5 == 0) payload["updated_at"] = "2025-02-0" + std::to_string(1 + i / 5) + "T00:00:00Z";
      vectors.push_back({1, 0});
      payloads.push_back(payload);
      ids.push_back("m" + std::to_string(i));
    }
    store.insert(vectors, payloads, ids);
  }

  // Polls until the stand-in holds no open point in time (a release from a worker thread may
  // still be on its way); false when ten seconds pass first.
  bool all_points_in_time_closed() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.open_point_in_time_count() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The owner u's rows as one in-window page gives them.
  std::vector<std::string> listed(ElasticsearchDB& store) {
    return ids_of(store.list({.filters = {{"user_id", "u"}}, .limit = 100}));
  }
};

TEST_F(ElasticsearchDBCursorTest, WalkReachesEveryRowOnceInTheListingOrder) {
  auto store = make_store();
  seed(*store);
  const std::vector<std::string> expected = listed(*store);
  ASSERT_EQ(expected.size(), 25u);
  server.clear_requests();

  const std::unique_ptr<mem0::ListCursor> cursor = store->open_list_cursor({{"user_id", "u"}});
  EXPECT_TRUE(server.requests().empty());  // nothing is sent before the first page
  std::vector<std::string> walked;
  for (;;) {
    const std::vector<mem0::OutputData> page = cursor->next(10);
    for (const auto& row : page) walked.push_back(row.id);
    if (page.size() < 10) break;
  }
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()).size(), 25u);
  EXPECT_TRUE(cursor->next(10).empty());

  const auto searches = server.requests("search");
  ASSERT_EQ(searches.size(), 3u);
  Json sort = store->memories_sort();
  sort.push_back({{"_shard_doc", "asc"}});
  for (std::size_t i = 0; i < searches.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& body = searches[i].body;
    EXPECT_EQ(searches[i].path, "/_search");  // the point in time names the index
    EXPECT_EQ(body["sort"], sort);
    EXPECT_EQ(body["size"], 10);
    EXPECT_FALSE(body.contains("from"));
    EXPECT_TRUE(body["pit"].contains("id"));
    EXPECT_EQ(body.contains("search_after"), i > 0);
  }
  // The short page ended the walk and released its point in time.
  EXPECT_EQ(server.requests("open_point_in_time").size(), 1u);
  EXPECT_EQ(server.requests("close_point_in_time").size(), 1u);
  EXPECT_EQ(server.open_point_in_time_count(), 0u);
}

TEST_F(ElasticsearchDBCursorTest, SkipPassesRowsWithoutReadingThem) {
  auto store = make_store();
  seed(*store);
  const std::vector<std::string> expected = listed(*store);
  server.clear_requests();

  const std::unique_ptr<mem0::ListCursor> cursor = store->open_list_cursor({{"user_id", "u"}});
  EXPECT_EQ(cursor->skip(12), 12);
  const auto skipping = server.requests("search");
  ASSERT_EQ(skipping.size(), 1u);
  EXPECT_EQ(skipping[0].body["_source"], false);
  EXPECT_EQ(ids_of(cursor->next(5)), std::vector<std::string>(expected.begin() + 12, expected.begin() + 17));
  // Past the end: only the rows that are left.
  EXPECT_EQ(cursor->skip(100), 8);
  EXPECT_EQ(server.open_point_in_time_count(), 0u);
}

TEST_F(ElasticsearchDBCursorTest, CloseReleasesThePointInTimeAndEndsTheWalk) {
  auto store = make_store();
  seed(*store);
  const std::unique_ptr<mem0::ListCursor> cursor = store->open_list_cursor({{"user_id", "u"}});
  ASSERT_EQ(cursor->next(3).size(), 3u);
  EXPECT_EQ(server.open_point_in_time_count(), 1u);
  cursor->close();
  EXPECT_EQ(server.open_point_in_time_count(), 0u);
  EXPECT_TRUE(cursor->next(3).empty());
  cursor->close();
  EXPECT_EQ(server.requests("close_point_in_time").size(), 1u);

  // A walk dropped half way releases its point in time too, from a worker thread.
  store->open_list_cursor({{"user_id", "u"}})->next(3);
  EXPECT_TRUE(all_points_in_time_closed());
}

// Dropping an open walk sends nothing from the dropping thread, here an event loop's: while
// Elasticsearch keeps the release waiting, the loop goes on turning.
TEST_F(ElasticsearchDBCursorTest, WalkDroppedOnALoopLeavesTheReleaseToAWorker) {
  auto store = make_store();
  seed(*store);
  std::unique_ptr<mem0::ListCursor> cursor = store->open_list_cursor({{"user_id", "u"}});
  ASSERT_EQ(cursor->next(3).size(), 3u);

  test_support::LoopTurnWatch watch(test_support::held(server.hold("close_point_in_time")));
  host::EventLoop loop;
  auto drop = [](std::unique_ptr<mem0::ListCursor> walk) -> host::Task<void> {
    walk.reset();
    co_return;
  };
  loop.run_until_complete(watch.around(drop(std::move(cursor))));
  loop.close();

  EXPECT_TRUE(watch.held());
  EXPECT_GE(watch.ticks_while_held(), test_support::LoopTurnWatch::TICKS);
  EXPECT_TRUE(all_points_in_time_closed());
  EXPECT_EQ(server.requests("close_point_in_time").size(), 1u);
}

TEST_F(ElasticsearchDBCursorTest, FailedCloseIsLoggedNotRaised) {
  auto store = make_store();
  seed(*store);
  const std::unique_ptr<mem0::ListCursor> cursor = store->open_list_cursor({});
  ASSERT_EQ(cursor->next(3).size(), 3u);
  server.inject_fault({.api = "close_point_in_time",
                       .reply = test_support::ElasticsearchServer::error_reply(503, "unavailable", "busy")});
  cursor->close();
  EXPECT_EQ(logs.level_lines(), (std::vector<test_support::LogLine>{
                                    {LogLevel::warning, "mem0_sdk_elasticsearch_list_cursor_close_failed error_type=ApiError"}}));
}

// A server that ignores search_after (the same page again) or the size (more than a page) would
// keep a walk reading without end: the walk stops with an error, its point in time released.
TEST_F(ElasticsearchDBCursorTest, AWalkThatDoesNotAdvanceOrOverrunsItsPageEnds) {
  auto store = make_store();
  seed(*store);
  const auto page = [](std::vector<int> sort_keys) {
    Json hits = Json::array();
    for (int key : sort_keys) hits.push_back({{"_id", "x" + std::to_string(key)}, {"sort", {key}}});
    return test_support::HttpReply::json({{"hits", {{"hits", hits}}}});
  };
  struct Case {
    const char* name;
    test_support::HttpReply second_page;
    const char* message;
    const char* warning;
  };
  const Case cases[] = {
      {"the same page again", page({1, 2}), "Elasticsearch listing did not advance past its previous page",
       "mem0_sdk_elasticsearch_list_walk_stalled index=memories"},
      {"three hits for a page of two", page({3, 4, 5}), "Elasticsearch listing returned 3 hits for a page of 2",
       "mem0_sdk_elasticsearch_list_page_refused hits=3 page_size=2"},
      {"a hit without sort values", test_support::HttpReply::json({{"hits", {{"hits", {{{"_id", "x"}}}}}}}),
       "Elasticsearch listing hit has no 'sort'", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const std::unique_ptr<mem0::ListCursor> cursor = store->open_list_cursor({});
    server.inject_fault({.api = "search", .reply = page({1, 2})});
    ASSERT_EQ(cursor->next(2).size(), 2u);
    server.inject_fault({.api = "search", .reply = c.second_page});
    try {
      cursor->next(2);
      ADD_FAILURE() << "no error raised";
    } catch (const host::Exception& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(logs.texts(LogLevel::warning), c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    cursor->close();
    EXPECT_EQ(server.open_point_in_time_count(), 0u);
  }
}

TEST_F(ElasticsearchDBCursorTest, TheSortIsMadeTotalOnce) {
  struct Case {
    const char* name;
    Json list_sort;  // null: the default sort
    Json sent;       // null: the default sort with the tiebreaker
  };
  Json default_total = DEFAULT_MEMORIES_SORT();
  default_total.push_back({{"_shard_doc", "asc"}});
  const Case cases[] = {
      {"default", nullptr, default_total},
      {"custom", Json::array({{{"metadata.created_at", "asc"}}}),
       Json::array({{{"metadata.created_at", "asc"}}, {{"_shard_doc", "asc"}}})},
      {"custom with its own tiebreaker", Json::array({{{"metadata.created_at", "asc"}}, {{"_shard_doc", "desc"}}}),
       Json::array({{{"metadata.created_at", "asc"}}, {{"_shard_doc", "desc"}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = c.list_sort.is_null() ? make_store() : make_store({{"vesk_list_sort", Value::from_json(c.list_sort)}});
    seed(*store);
    server.clear_requests();
    store->open_list_cursor({})->next(2);
    ASSERT_EQ(server.requests("search").size(), 1u);
    EXPECT_EQ(server.requests("search")[0].body["sort"], c.sent);
  }
}

// Elasticsearch refuses from + size past 10,000; such pages are read by walking.
TEST_F(ElasticsearchDBTest, ListPagesPastTheWindowFollowTheWalk) {
  auto store = make_store();
  constexpr int ROWS = 10'005;
  for (int i = 0; i < ROWS; ++i) {
    server.put_document("memories", "m" + std::to_string(i),
                        {{"metadata", {{"user_id", "u"}, {"created_at", "2025-01-0" + std::to_string(1 + i % 3) + "T00:00:00Z"}}}});
  }
  const std::vector<std::string> walk = ids_of(store->open_list_cursor({{"user_id", "u"}})->next(ROWS));
  ASSERT_EQ(walk.size(), static_cast<std::size_t>(ROWS));
  struct Case {
    const char* name;
    mem0::VectorListArgs args;
    std::size_t first, count;  // the page's rows in the walk
  };
  const Case cases[] = {
      {"all at once", {.filters = {{"user_id", "u"}}, .limit = ROWS}, 0, ROWS},
      {"across the window's edge", {.filters = {{"user_id", "u"}}, .limit = 10, .offset = 9'998}, 9'998, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    const auto first = walk.begin() + static_cast<std::ptrdiff_t>(c.first);
    EXPECT_EQ(ids_of(store->list(c.args)), std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(c.count)));
    for (const auto& search : server.requests("search")) {
      EXPECT_FALSE(search.body.contains("from"));
      EXPECT_LE(search.body["size"].get<int>(), 10'000);
    }
    EXPECT_EQ(server.open_point_in_time_count(), 0u);
  }
}

}  // namespace
}  // namespace elasticsearch_db_cursor_test
}  // namespace vesk_memory::clients::testing
