// The stand-in's points in time: snapshot isolation, search_after paging, keep-alive.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "standin_fixture.hpp"

namespace elasticsearch::testing {
namespace {

// The maintenance scan order: partition first, newest first, _shard_doc as tiebreaker.
const Json SCAN_SORT = Json::array({
    {{"metadata.role", {{"order", "asc"}, {"missing", "_last"}}}},
    {{"metadata.source", {{"order", "asc"}, {"missing", "_last"}}}},
    {{"metadata.target", {{"order", "asc"}, {"missing", "_last"}}}},
    {{"metadata.updated_at", {{"order", "desc"}, {"missing", "_last"}}}},
    {{"metadata.created_at", {{"order", "desc"}, {"missing", "_last"}}}},
    {{"_shard_doc", "desc"}},
});

// Twenty-five rows, m0 to m24, whose role, source and target follow from i modulo 2, 3 and 4, so a
// row's place in the scan order can be worked out by hand. A test opens a point in time and reads
// it through page, or through scan, which feeds the last hit's sort values into the next request
// until a page comes back empty.
class PointInTime : public StandInTest {
 protected:
  PointInTime() {
    for (int i = 0; i < 25; ++i) {
      // The zero is added while i + 1 has one digit: m8 gets 2024-05-09 and m9 gets 2024-05-10.
      // Every row has its own update time, and none has created_at, so that sort key ties
      // throughout.
      Json metadata = {{"role", i % 2 == 0 ? "user" : "assistant"},
                       {"source", i % 3 == 0 ? "u1" : "u2"},
                       {"updated_at", "2024-05-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T00:00:00Z"}};
      // Multiples of 4 are even, so the seven rows without a target (m0, m4, up to m24) are all
      // user rows.
      if (i % 4 != 0) metadata["target"] = "a1";
      server.put_document("memories", "m" + std::to_string(i), {{"metadata", metadata}});
    }
  }

  // The caller owns the returned id. Nothing here closes it, so each call adds one to the server's
  // open count.
  std::string open() const {
    return es.open_point_in_time({.index = "memories", .keep_alive = "1h"}).body["id"].get<std::string>();
  }

  // Names no index, because a search that carries a point in time is refused when it also names
  // one. Each page renews the keep-alive.
  ApiResponse page(const std::string& pit, int size, const Json& search_after) const {
    Json body = {{"query", {{"match_all", Json::object()}}},
                 {"sort", SCAN_SORT},
                 {"size", size},
                 {"pit", {{"id", pit}, {"keep_alive", "1h"}}},
                 {"_source", {{"includes", {"metadata"}}}}};
    // A null cursor means the first page. It is left out of the body, not sent as null.
    if (!search_after.is_null()) body["search_after"] = search_after;
    return es.search({.body = body});
  }

  // Every id of a scan in pages of `size`, calling `between` after each page.
  std::vector<std::string> scan(const std::string& pit, int size, const std::function<void(int)>& between) const {
    std::vector<std::string> all;
    Json after;
    // Only an empty page ends the loop: 25 rows in pages of 10 take four requests (10, 10, 5, 0),
    // and between runs after the first three. This ends because _shard_doc makes each cursor
    // unique, so every page moves forward.
    for (int n = 1;; ++n) {
      const ApiResponse response = page(pit, size, after);
      EXPECT_EQ(response.body["pit_id"], pit);
      const Json& hits = response.body["hits"]["hits"];
      if (hits.empty()) return all;
      for (const auto& hit : hits) {
        all.push_back(hit["_id"].get<std::string>());
        // One value for each key of SCAN_SORT, with _shard_doc as the sixth. The whole list has to
        // go back as search_after.
        EXPECT_EQ(hit["sort"].size(), 6u);
      }
      after = hits.back()["sort"];
      between(n);
    }
  }
};

TEST_F(PointInTime, PagesComeFromTheSnapshotWhateverIsWrittenMeanwhile) {
  const std::vector<std::string> baseline = scan(open(), 100, [](int) {});
  // An assertion that stops the test, since baseline[20] and baseline.back() are read below.
  ASSERT_EQ(baseline.size(), 25u);

  const std::string pit = open();
  // Page 1 has handed out baseline[0] to baseline[9] when the callback writes. baseline.back() is
  // m4 and baseline[20] is m2, both still to come.
  const std::vector<std::string> paged = scan(pit, 10, [&](int page) {
    if (page != 1) return;
    // Writes after page 1: a delete of a row not yet returned, an update that would move a
    // row, a new row that would sort first.
    es.delete_({.index = "memories", .id = baseline.back()});
    // "aaa" sorts before "assistant", so in the live index this row would jump to the front,
    // behind the cursor, and the walk would miss it.
    es.index({.index = "memories", .id = baseline[20], .document = {{"metadata", {{"role", "aaa"}}}}});
    es.index({.index = "memories", .id = "new", .document = {{"metadata", {{"role", "aaa"}}}}});
  });
  EXPECT_EQ(paged, baseline);

  // A search without the point in time sees the writes.
  const ApiResponse live = search({{"size", 100}, {"query", {{"term", {{"metadata.role", "aaa"}}}}}});
  EXPECT_EQ(ids(live), (std::vector<std::string>{baseline[20], "new"}));
  // 25 rows less the deleted one plus "new"; rewriting baseline[20] leaves the count alone.
  EXPECT_EQ(search({{"size", 100}}).body["hits"]["total"]["value"], 25);
}

// Walks of different bodies over one point in time, page by page in turn: each page answers its
// own body (query, sort, _source), never the ranking the other walk asked for last.
TEST_F(PointInTime, InterleavedWalksOfDifferentBodiesEachGetTheirOwnPages) {
  const std::string pit = open();
  const std::vector<std::string> all = scan(pit, 100, [](int) {});
  // Orders by _shard_doc and not by the id text, under which "m10" would come before "m2".
  const Json by_id = Json::array({{{"_shard_doc", "asc"}}});
  auto body = [&](const Json& query, const Json& sort, const Json& after) {
    Json out = {{"query", query}, {"sort", sort}, {"size", 4}, {"pit", {{"id", pit}}}, {"_source", false}};
    if (!after.is_null()) out["search_after"] = after;
    return out;
  };
  const Json users = {{"term", {{"metadata.role", "user"}}}};
  const Json everyone = {{"match_all", Json::object()}};
  std::vector<std::string> user_walk;
  std::vector<std::string> doc_walk;
  Json user_after;
  Json doc_after;
  // The 13 user rows take five requests in fours, the 25 rows of the other walk take eight. The
  // two alternate for five rounds, then the second finishes alone.
  for (bool users_done = false, docs_done = false; !users_done || !docs_done;) {
    if (!users_done) {
      const Json hits = es.search({.body = body(users, SCAN_SORT, user_after)}).body["hits"]["hits"];
      for (const auto& hit : hits) {
        user_walk.push_back(hit["_id"].get<std::string>());
        EXPECT_FALSE(hit.contains("_source"));
      }
      users_done = hits.empty();
      // The cursor is taken only from a page with hits, as an empty array has no last element.
      if (!users_done) user_after = hits.back()["sort"];
    }
    if (!docs_done) {
      const Json hits = es.search({.body = body(everyone, by_id, doc_after)}).body["hits"]["hits"];
      for (const auto& hit : hits) doc_walk.push_back(hit["_id"].get<std::string>());
      docs_done = hits.empty();
      if (!docs_done) doc_after = hits.back()["sort"];
    }
  }
  std::vector<std::string> expected_users(all.begin() + 12, all.end());  // the scan order puts users last
  EXPECT_EQ(user_walk, expected_users);
  std::vector<std::string> in_write_order;
  for (int i = 0; i < 25; ++i) in_write_order.push_back("m" + std::to_string(i));
  EXPECT_EQ(doc_walk, in_write_order);
}

TEST_F(PointInTime, TheScanOrderIsPartitionFirstThenNewestWithMissingValuesLast) {
  // m21 shows how a row is placed: 21 is odd (assistant), divisible by 3 (u1) and not by 4 (a1),
  // and it is the newest of that group. Update times all differ, so _shard_doc decides nothing
  // here.
  const std::vector<std::string> order = scan(open(), 100, [](int) {});
  // assistant before user; within one role "u1" before "u2"; target "a1" before none; then
  // the newest update first.
  const std::vector<std::string> expected = {
      "m21", "m15", "m9", "m3",                                     // assistant u1 a1
      "m23", "m19", "m17", "m13", "m11", "m7", "m5", "m1",          // assistant u2 a1
      "m18", "m6",                                                  // user u1 a1
      "m24", "m12", "m0",                                           // user u1 -
      "m22", "m14", "m10", "m2",                                    // user u2 a1
      "m20", "m16", "m8", "m4",                                     // user u2 -
  };
  EXPECT_EQ(order, expected);
}

TEST_F(PointInTime, ShardDocNeedsAPointInTimeAndAPointInTimeNamesNoIndex) {
  EXPECT_THROW(search({{"sort", Json::array({"_shard_doc"})}}), BadRequestError);
  const std::string pit = open();
  try {
    es.search({.index = "memories", .body = {{"pit", {{"id", pit}}}}});
    // The failure is recorded only if the call returns. An exception of another type passes the
    // handler and fails the test by itself.
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "action_request_validation_exception");
  }
  try {
    es.open_point_in_time({.index = "missing", .keep_alive = "1h"});
    ADD_FAILURE() << "no error raised";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "index_not_found_exception");
  }
}

TEST_F(PointInTime, ClosingFreesItOnceAndLaterSearchesFindNoContext) {
  const std::string pit = open();
  EXPECT_EQ(server.open_point_in_time_count(), 1u);
  const ApiResponse closed = es.close_point_in_time({.id = pit});
  EXPECT_EQ(closed.body, (Json{{"succeeded", true}, {"num_freed", 1}}));
  const auto request = server.requests("close_point_in_time").at(0);
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.path, "/_pit");
  EXPECT_EQ(request.body, (Json{{"id", pit}}));
  EXPECT_EQ(server.open_point_in_time_count(), 0u);

  // The id is spent after the first close, so a second close is an error and not a success that
  // freed nothing.
  EXPECT_THROW(es.close_point_in_time({.id = pit}), NotFoundError);
  try {
    page(pit, 10, nullptr);
    ADD_FAILURE() << "no error raised";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "search_context_missing_exception");
  }
}

TEST(PointInTimeKeepAlive, ExpiresByTheInjectedClockAndEachSearchExtendsIt) {
  // Declared before the server, which holds a pointer to it, so that it is destroyed after the
  // server.
  host::FixedClock clock(host::UtcTime{std::chrono::seconds(1'700'000'000)});
  test_support::ElasticsearchServer server({.clock = &clock});
  server.put_document("memories", "m1", {{"n", 1}});
  Elasticsearch es({.hosts = {server.base_url()}});
  const std::string pit = es.open_point_in_time({.index = "memories", .keep_alive = "1m"}).body["id"].get<std::string>();
  const Json body = {{"pit", {{"id", pit}, {"keep_alive", "1m"}}}};

  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(es.search({.body = body}).body["hits"]["hits"].size(), 1u);  // now lives until 90 s
  clock.advance(std::chrono::seconds(59));
  // At 89 s the context is still alive. Without a keep_alive in the body the search leaves the end
  // at 90 s.
  EXPECT_EQ(es.search({.body = {{"pit", {{"id", pit}}}}}).body["hits"]["hits"].size(), 1u);  // no extension
  // Exactly 90 s: the end itself already counts as expired.
  clock.advance(std::chrono::seconds(1));
  EXPECT_THROW(es.search({.body = body}), NotFoundError);
  // Expiry removes the context from the count although nobody closed it.
  EXPECT_EQ(server.open_point_in_time_count(), 0u);
}

}  // namespace
}  // namespace elasticsearch::testing
