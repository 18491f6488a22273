// The Elasticsearch maintenance store's point-in-time paged scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "es_store_fixture.hpp"
#include "host/errors.hpp"
#include "host/time.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace {

using namespace std::chrono;

// "2024-05-01T10:00:00Z" plus `seconds`.
std::string at(int seconds) {
  // The sum is plain instant arithmetic, so any offset works: at(-100) is 09:58:20 on the same day
  // and at(20001) is 15:33:21. A larger argument is therefore a newer row.
  return format_elasticsearch_utc_timestamp(host::UtcTime{sys_days{year{2024} / 5 / 1} + hours(10) + seconds * 1s});
}

// The order of the rows is kept, so comparing the result with a list checks the scan order as well
// as which rows came back.
std::vector<std::string> ids(const std::vector<vesk_core::Chunk>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

// Runs one page request that is expected to be refused and hands back the refusal's text. The
// scanner is taken by reference, so whatever the refusal did to its state shows in the test's next
// call.
std::string scan_error(ElasticsearchMemoryMaintenanceScanner& scanner, ScanPageArgs args) {
  try {
    // Only host::ValueError is turned into text. An exception of another type leaves this helper
    // and fails the test, instead of passing for a refusal.
    run_task(scanner.scan_page(args));
  } catch (const host::ValueError& error) {
    return error.message();
  }
  return "";
}

class EsScanTest : public EsStoreTest {
 protected:
  // The base creates the index and must run before the rows go in. All three rows share one role,
  // source and target, so only their times order them: newest first gives m3, m2, m1.
  void SetUp() override {
    EsStoreTest::SetUp();
    put_row("m1", user_row("u1", "a1", at(1)));
    put_row("m2", user_row("u1", "a1", at(2)));
    put_row("m3", user_row("u1", "a1", at(3)));
  }
};

TEST_F(EsScanTest, SendsPointInTimePagesInPartitionOrder) {
  // Three rows at two per page give a full first page and a short second one, so the second
  // request has to continue from the first.
  auto scanner = make_scanner();
  EXPECT_EQ(ids(run_task(scanner->scan_page({.page = 1, .page_size = 2}))), (std::vector<std::string>{"m3", "m2"}));
  EXPECT_EQ(ids(run_task(scanner->scan_page({.page = 2, .page_size = 2}))), (std::vector<std::string>{"m1"}));

  // One open for two pages: the second page reuses the view that page 1 opened.
  const auto open = server.requests("open_point_in_time");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].path, "/memories/_pit");
  EXPECT_EQ(open[0].query, "keep_alive=1h");
  const auto searches = server.requests("search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].path, "/_search");  // the point in time names the index
  // The id is made up by the server, so the expected bodies below borrow it from the first
  // request.
  const std::string pit = searches[0].body["pit"]["id"];
  // The three ascending keys keep the rows of one role, source and target together, and the two
  // times then put the newest first. _shard_doc breaks ties: without it, rows with equal times
  // would have no fixed order and search_after could skip or repeat one.
  const Json sort = Json::parse(R"([
      {"metadata.role": {"order": "asc", "missing": "_last"}},
      {"metadata.source": {"order": "asc", "missing": "_last"}},
      {"metadata.target": {"order": "asc", "missing": "_last"}},
      {"metadata.updated_at": {"order": "desc", "missing": "_last"}},
      {"metadata.created_at": {"order": "desc", "missing": "_last"}},
      {"_shard_doc": "desc"}])");
  const Json page_one{{"query", {{"match_all", Json::object()}}},
                      {"sort", sort},
                      {"size", 2},
                      {"pit", {{"id", pit}, {"keep_alive", "1h"}}},
                      {"_source", {{"includes", {"metadata"}}}}};
  EXPECT_EQ(searches[0].body.dump(), page_one.dump());

  // Page 2 is page 1 continued after the last row's sort values.
  Json page_two = searches[1].body;
  ASSERT_TRUE(page_two.contains("search_after"));
  const Json search_after = page_two["search_after"];
  // With the cursor taken out, the rest must equal page 1. A changed query, sort, size or point in
  // time between pages would make the cursor meaningless.
  page_two.erase("search_after");
  EXPECT_EQ(page_two.dump(), page_one.dump());
  ASSERT_EQ(search_after.size(), 6u);
  // Elasticsearch reports the sort value of a date as epoch milliseconds: at(2) is 10:00:02 UTC,
  // so 1714557602000. Both times expect it because user_row writes created_at into updated_at too.
  // The sixth value is the server's own tiebreaker, so only its presence is checked, through the
  // size of 6.
  const auto m2_millis = duration_cast<milliseconds>(host::parse_iso8601(at(2))->to_utc().time_since_epoch()).count();
  EXPECT_EQ(search_after[0], "user");
  EXPECT_EQ(search_after[1], "u1");
  EXPECT_EQ(search_after[2], "a1");
  EXPECT_EQ(search_after[3], m2_millis);
  EXPECT_EQ(search_after[4], m2_millis);
}

TEST_F(EsScanTest, RowsCarryTheStoredMetadataUnchanged) {
  // A word where a flag might be expected and a nested object: both must come back as stored,
  // neither converted nor dropped.
  put_row("m4", user_row("u2", "a1", at(4), {{"is_important", "yes"}, {"custom", {{"k", 1}}}}));
  auto scanner = make_scanner();
  const auto rows = run_task(scanner->scan_page({.page = 1, .page_size = 10}));
  ASSERT_EQ(rows.size(), 4u);
  // m4 is the newest row and still comes last, because source u2 sorts after u1 before any time is
  // compared.
  EXPECT_EQ(rows[3].id, "m4");
  EXPECT_EQ(rows[3].content, "memory of u2");
  EXPECT_EQ(rows[3].metadata, user_row("u2", "a1", at(4), {{"is_important", "yes"}, {"custom", {{"k", 1}}}}));
}

TEST_F(EsScanTest, RefusesBadPageRequestsWithoutChangingTheScan) {
  auto scanner = make_scanner();
  // Both arguments are out of range here and the page is the one named, so the page number is
  // checked before the size.
  EXPECT_EQ(scan_error(*scanner, {.page = 0, .page_size = 0}), "page must be at least 1");
  EXPECT_EQ(scan_error(*scanner, {.page = 1, .page_size = 0}), "page_size must be at least 1");
  EXPECT_EQ(scan_error(*scanner, {.page = 2, .page_size = 2}),
            "Elasticsearch memory-maintenance scan requires sequential page access.");
  // The refusals came before any traffic: not even a point in time was opened.
  EXPECT_TRUE(server.requests().empty());

  EXPECT_EQ(run_task(scanner->scan_page({.page = 1, .page_size = 2})).size(), 2u);
  // Page 1 has been read, so page 2 is the only continuation. Page 3 would skip rows, and page 2
  // with another size is refused just below.
  EXPECT_EQ(scan_error(*scanner, {.page = 3, .page_size = 2}),
            "Elasticsearch memory-maintenance scan requires sequential page access.");
  EXPECT_EQ(scan_error(*scanner, {.page = 2, .page_size = 1}),
            "page_size must stay stable during one Elasticsearch memory-maintenance scan.");
  // Still the one search of page 1: neither refused request reached the server.
  EXPECT_EQ(server.requests("search").size(), 1u);
  // The scan goes on where it was.
  EXPECT_EQ(ids(run_task(scanner->scan_page({.page = 2, .page_size = 2}))), std::vector<std::string>{"m1"});
}

TEST_F(EsScanTest, PageOneRestartsAndClosesTheEarlierPointInTime) {
  auto scanner = make_scanner();
  const auto first = run_task(scanner->scan_page({.page = 1, .page_size = 2}));
  // Taken before the restart, so the close request can be matched to the first view rather than to
  // its successor.
  const std::string first_pit = server.requests("search").at(0).body["pit"]["id"];
  const auto again = run_task(scanner->scan_page({.page = 1, .page_size = 2}));
  EXPECT_EQ(again, first);
  const auto closes = server.requests("close_point_in_time");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].body, Json({{"id", first_pit}}));
  // Each start opened its own view and the first was closed, which leaves one open: 2 opened, 1
  // closed.
  EXPECT_EQ(server.requests("open_point_in_time").size(), 2u);
  EXPECT_EQ(server.open_point_in_time_count(), 1u);
}

TEST_F(EsScanTest, AnEmptyPageEndsTheScanAndClosesItsPointInTime) {
  auto scanner = make_scanner();
  // The page size equals the row count, so page 1 is full and can't tell that nothing follows.
  // Only the empty page 2 ends the scan.
  EXPECT_EQ(run_task(scanner->scan_page({.page = 1, .page_size = 3})).size(), 3u);
  EXPECT_TRUE(run_task(scanner->scan_page({.page = 2, .page_size = 3})).empty());
  EXPECT_EQ(server.open_point_in_time_count(), 0u);
  EXPECT_EQ(scan_error(*scanner, {.page = 3, .page_size = 3}),
            "Elasticsearch memory-maintenance scan requires sequential page access.");
  // After the end, page 3 is refused but page 1 begins a new scan over the same rows.
  EXPECT_EQ(run_task(scanner->scan_page({.page = 1, .page_size = 3})).size(), 3u);
}

TEST_F(EsScanTest, AFailingSearchAndAFailingCloseRaiseTheSearchErrorAndWarnOnce) {
  auto scanner = make_scanner();
  // Both faults are set before the call: the search fails first, and the close made while cleaning
  // up then fails as well.
  server.inject_fault({.api = "search", .reply = test_support::ElasticsearchServer::error_reply(503, "unavailable", "busy")});
  server.inject_fault({.api = "close_point_in_time",
                       .reply = test_support::ElasticsearchServer::error_reply(404, "search_context_missing_exception", "gone")});
  try {
    run_task(scanner->scan_page({.page = 1, .page_size = 2}));
    // ADD_FAILURE records the failure without throwing, so the handler below isn't involved when
    // no error comes.
    ADD_FAILURE() << "no error";
  } catch (const elasticsearch::ApiError& error) {
    // 503 belongs to the search. The 404 of the close must not replace it, and shows only as the
    // error type in the warning.
    EXPECT_EQ(error.status_code(), 503);
  }
  EXPECT_EQ(logs.texts(), std::vector<std::string>{
                              "memory_maintenance_scan_reset_failed collection=memories error_type=NotFoundError"});
}

TEST_F(EsScanTest, AFailingSearchResetsTheScan) {
  auto scanner = make_scanner();
  run_task(scanner->scan_page({.page = 1, .page_size = 2}));
  server.inject_fault({.api = "search", .reply = test_support::ElasticsearchServer::error_reply(500, "boom", "boom")});
  EXPECT_THROW(run_task(scanner->scan_page({.page = 2, .page_size = 2})), elasticsearch::ApiError);
  EXPECT_EQ(server.open_point_in_time_count(), 0u);
  // The close succeeded this time, so there is nothing to warn about; the warning is for a cleanup
  // that itself fails.
  EXPECT_TRUE(logs.texts().empty());
  EXPECT_EQ(scan_error(*scanner, {.page = 3, .page_size = 2}),
            "Elasticsearch memory-maintenance scan requires sequential page access.");
}

TEST_F(EsScanTest, AHitWithoutSortValuesEndsTheScanWithAnError) {
  // Left as it was, the cursor would be cleared and the next page would restart the view: a
  // pass asking for pages until an empty one would loop for ever.
  auto scanner = make_scanner();
  run_task(scanner->scan_page({.page = 1, .page_size = 1}));
  const std::string pit = server.requests("search").at(0).body["pit"]["id"];
  // The hit is complete except for its "sort" array, and the answer repeats the current point in
  // time, so the missing sort values are the only thing wrong with it.
  server.inject_fault({.api = "search",
                       .reply = test_support::HttpReply::json(
                           {{"pit_id", pit}, {"hits", {{"hits", {{{"_id", "m2"}, {"_source", {{"metadata", Json::object()}}}}}}}}})});
  EXPECT_EQ(scan_error(*scanner, {.page = 2, .page_size = 1}),
            "Elasticsearch memory-maintenance scan returned a hit without sort values.");
  EXPECT_EQ(server.requests("close_point_in_time").size(), 1u);
  EXPECT_EQ(scan_error(*scanner, {.page = 3, .page_size = 1}),
            "Elasticsearch memory-maintenance scan requires sequential page access.");
}

TEST_F(EsScanTest, APageThatDoesNotAdvanceOrOverrunsItsSizeEndsTheScanWithAnError) {
  // A server that ignores search_after answers the same page for ever, and one that ignores
  // "size" answers more than a page: a pass reading until an empty page would never end, or
  // hold without bound. Either ends the scan, its point in time closed.
  const auto hit = [](const char* id, int seconds) {
    const auto millis = duration_cast<milliseconds>(host::parse_iso8601(at(seconds))->to_utc().time_since_epoch()).count();
    return Json{{"_id", id}, {"_source", {{"metadata", Json::object()}}}, {"sort", {"user", "u1", "a1", millis, millis, 1}}};
  };
  // page_two_hits is the faked answer to page 2. The message is the error the caller gets and the
  // warning the exact log line, which also names the page or the counts.
  struct Case {
    const char* name;
    Json page_two_hits;
    const char* message;
    const char* warning;
  };
  // In the first case page 2 ends on the same sort values as page 1, so the cursor would stand
  // still. In the second, m2 and m1 do move on, and only their number, 2 for a size of 1, is
  // refused.
  const Case cases[] = {
      {"the same last hit again", Json::array({hit("m3", 3)}),
       "Elasticsearch memory-maintenance scan did not advance past its previous page.",
       "memory_maintenance_scan_stalled collection=memories page=2"},
      {"two hits for a page of one", Json::array({hit("m2", 2), hit("m1", 1)}),
       "Elasticsearch memory-maintenance scan returned more hits than its page size.",
       "memory_maintenance_scan_page_refused collection=memories hits=2 page_size=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and one log capture, so what the previous case left is cleared;
    // each case also gets a scanner of its own.
    logs.clear();
    server.clear_requests();
    auto scanner = make_scanner();
    // Page 1 is faked too, so that its last sort values are known exactly and the repeated hit can
    // match them in full.
    server.inject_fault(
        {.api = "search", .reply = test_support::HttpReply::json({{"hits", {{"hits", Json::array({hit("m3", 3)})}}}})});
    EXPECT_EQ(ids(run_task(scanner->scan_page({.page = 1, .page_size = 1}))), std::vector<std::string>{"m3"});
    server.inject_fault({.api = "search", .reply = test_support::HttpReply::json({{"hits", {{"hits", c.page_two_hits}}}})});
    EXPECT_EQ(scan_error(*scanner, {.page = 2, .page_size = 1}), c.message);
    EXPECT_EQ(logs.texts(), std::vector<std::string>{c.warning});
    EXPECT_EQ(server.open_point_in_time_count(), 0u);
    EXPECT_EQ(scan_error(*scanner, {.page = 3, .page_size = 1}),
              "Elasticsearch memory-maintenance scan requires sequential page access.");
    run_task(scanner->close());
  }
}

TEST_F(EsScanTest, ABlankPitIdInAnAnswerKeepsTheStoredOne) {
  auto scanner = make_scanner();
  run_task(scanner->scan_page({.page = 1, .page_size = 1}));
  const std::string pit = server.requests("search").at(0).body["pit"]["id"];
  const auto millis = duration_cast<milliseconds>(host::parse_iso8601(at(2))->to_utc().time_since_epoch()).count();
  // The faked page 2 needs usable sort values, or the scan would end there and page 3 could not be
  // asked for.
  const Json sort_values{"user", "u1", "a1", millis, millis, 1};
  server.inject_fault({.api = "search",
                       .reply = test_support::HttpReply::json(
                           {{"pit_id", "  "},
                            {"hits", {{"hits", {{{"_id", "m2"}, {"_source", {{"metadata", Json::object()}}}, {"sort", sort_values}}}}}}})});
  run_task(scanner->scan_page({.page = 2, .page_size = 1}));
  run_task(scanner->scan_page({.page = 3, .page_size = 1}));
  // Index 2 is the search of page 3, the first one sent after the blank id arrived. It still
  // carries the id of page 1.
  EXPECT_EQ(server.requests("search").at(2).body["pit"]["id"], pit);
}

// One search hit and the whole row it must become. All fields of the row are compared, so a case
// also pins what is left unset.
struct HitCase {
  const char* name;
  Json hit;
  vesk_core::Chunk row;
};

TEST(EsScanRows, TurnsHitsIntoRows) {
  // The content comes from the metadata's "data" only when that is text: the number 5 stays in the
  // metadata and isn't converted. Metadata that is absent or a list becomes an empty object, and a
  // null score counts as none.
  const HitCase cases[] = {
      {"whole", {{"_id", "m1"}, {"_score", 1.5}, {"_source", {{"metadata", {{"data", "tea"}, {"role", "user"}}}}}},
       {.id = "m1", .content = "tea", .metadata = {{"data", "tea"}, {"role", "user"}}, .score = 1.5}},
      {"no source", {{"_id", "m1"}, {"_score", nullptr}}, {.id = "m1", .content = "", .metadata = Json::object()}},
      {"data not text", {{"_id", "m1"}, {"_source", {{"metadata", {{"data", 5}}}}}},
       {.id = "m1", .content = "", .metadata = {{"data", 5}}}},
      {"metadata a list", {{"_id", "m1"}, {"_source", {{"metadata", {1}}}}}, {.id = "m1", .content = "", .metadata = Json::object()}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_from_elasticsearch_hit(c.hit), c.row) << c.name;
}

TEST_F(EsScanTest, LookbackKeepsRowsCreatedOrUpdatedSinceTheBound) {
  // Created at 09:58:20 but updated at 10:00:50, so it passes on its update alone. The next row
  // has both times before the bound, and the one after has no times, so neither range matches it.
  put_row("old-updated", user_row("u2", "a1", at(-100), {{"updated_at", at(50)}}));
  put_row("old", user_row("u2", "a1", at(-100)));
  put_row("timeless", Json{{"role", "user"}, {"source", "u2"}, {"target", "a1"}});
  auto scanner = make_scanner();
  // A bound without zone is UTC: the bound is at(2) written with an offset and read back.
  const host::UtcTime bound = host::parse_iso8601("2024-05-01T12:00:02+02:00")->to_utc();
  const auto rows = run_task(scanner->scan_page({.page = 1, .page_size = 10, .lookback_since = bound}));
  // m2 lies exactly on the bound and is kept, since the range is inclusive, while m1 is one second
  // too early. old-updated comes last because of its source u2, not its time.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"m3", "m2", "old-updated"}));
  const Json query = server.requests("search").at(0).body["query"];
  const Json expected = Json::parse(R"({"bool": {"should": [
      {"range": {"metadata.created_at": {"gte": "2024-05-01T10:00:02Z"}}},
      {"range": {"metadata.updated_at": {"gte": "2024-05-01T10:00:02Z"}}}], "minimum_should_match": 1}})");
  EXPECT_EQ(query.dump(), expected.dump());
}

TEST_F(EsStoreTest, TimestampsInEitherUtcFormSortAsInstants) {
  // "Z" and "+00:00" name the same instant; rows missing a time come after those that have one.
  put_row("plus", user_row("u1", "a1", "2024-05-01T10:00:05+00:00"));
  // The rows of u1 are at 4, 5 and 6.5 seconds, in mixed notations, and must come out as 6.5, 5,
  // 4.
  put_row("zulu", user_row("u1", "a1", "2024-05-01T10:00:04Z"));
  put_row("later-zulu", user_row("u1", "a1", "2024-05-01T10:00:06.5Z"));
  put_row("undated", Json{{"role", "user"}, {"source", "u1"}, {"target", "a1"}});
  // The oldest time of all, yet first in the result: source u0 sorts before u1, and times only
  // count within one source.
  put_row("other-owner", user_row("u0", "a1", "2024-05-01T09:00:00Z"));
  auto scanner = make_scanner();
  EXPECT_EQ(ids(run_task(scanner->scan_page({.page = 1, .page_size = 10}))),
            (std::vector<std::string>{"other-owner", "later-zulu", "plus", "zulu", "undated"}));
}

TEST_F(EsScanTest, CloseEndsAnOpenScanOnly) {
  auto idle = make_scanner();
  // No page was read, so there is no point in time to close and no request is sent.
  run_task(idle->close());
  EXPECT_TRUE(server.requests().empty());

  auto scanning = make_scanner();
  run_task(scanning->scan_page({.page = 1, .page_size = 1}));
  run_task(scanning->close());
  EXPECT_EQ(server.requests("close_point_in_time").size(), 1u);
  EXPECT_EQ(server.open_point_in_time_count(), 0u);
}

// Two owners, one past Elasticsearch's 10,000-hit window, read whole while rows are written
// and deleted between pages: every row of the view once, partition first, newest first.
TEST_F(EsStoreTest, ScansLargeOwnersWholeWhileTheStoreChanges) {
  struct Expected {
    std::string source;
    int seconds;
    std::string id;
  };
  std::vector<Expected> expected;
  // 10,250 rows a second apart, so no two rows of this source tie on time.
  for (int i = 0; i < 10250; ++i) expected.push_back({"u-big", i, "big-" + std::to_string(i)});
  // Seven seconds apart, from 0 to 343, which overlaps the times of u-big. A scan that sorted by
  // time first would mix the two sources.
  for (int i = 0; i < 50; ++i) expected.push_back({"u-small", i * 7, "small-" + std::to_string(i)});
  // Written in an order unrelated to the scan order.
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // 7919 is prime and doesn't divide the 10,300 rows, so the products reach each index exactly
    // once: k = 1 gives 7919, k = 2 gives 15838 - 10300 = 5538.
    const auto& row = expected[(k * 7919) % expected.size()];
    put_row(row.id, user_row(row.source, "a1", at(row.seconds)));
  }
  // The same order the scan must give: source ascending, then newest first. Times are unique
  // within a source, so std::sort being unstable can't change the result.
  std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
    return a.source != b.source ? a.source < b.source : a.seconds > b.seconds;
  });

  elasticsearch::Elasticsearch writer({.hosts = {server.base_url()}});
  auto scanner = make_scanner();
  std::vector<std::string> seen;
  // The loop has no limit of its own and relies on the empty page: 20 pages of 500, one of 300,
  // and page 22 empty.
  for (int page = 1;; ++page) {
    // Large pages keep the stand-in's work (a full sort per page) small.
    const auto rows = run_task(scanner->scan_page({.page = page, .page_size = 500}));
    // Must stay ahead of the delete below, which takes the front row of the page.
    if (rows.empty()) break;
    for (const auto& row : rows) seen.push_back(row.id);
    // A newer row and a deleted row change the index, not the scan's view.
    writer.index({.index = MEMORY_INDEX,
                  .id = "new-" + std::to_string(page),
                  .document = {{"metadata", user_row("u-big", "a1", at(20000 + page))}}});
    // The deleted row has already been recorded in seen. The row written just before is newer than
    // all of u-big's, whose latest is at(10249), so a leak into the view would break the
    // comparison below.
    writer.delete_({.index = MEMORY_INDEX, .id = rows.front().id});
  }
  std::vector<std::string> expected_ids;
  for (const auto& row : expected) expected_ids.push_back(row.id);
  // From coarse to exact: the count shows lost or extra rows, the set shows repeats, and the full
  // comparison shows a wrong order.
  EXPECT_EQ(seen.size(), expected_ids.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_EQ(seen, expected_ids);
  EXPECT_EQ(server.open_point_in_time_count(), 0u);
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance::testing
