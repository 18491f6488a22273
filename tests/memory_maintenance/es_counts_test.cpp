// The Elasticsearch maintenance store's partition counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "es_store_fixture.hpp"
#include "host/errors.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace {

using test_support::HttpReply;

// Builds one page of a composite aggregation. Without a cursor the after_key field is left out
// altogether, which marks the last page.
Json answer(Json buckets, Json after_key = nullptr) {
  Json counts{{"buckets", std::move(buckets)}};
  if (!after_key.is_null()) counts["after_key"] = std::move(after_key);
  return Json{{"aggregations", {{"partition_counts", counts}}}};
}

// Every part is Json, so a case can put in a null target or a count of the wrong type.
Json bucket(Json role, Json source, Json target, Json count) {
  return Json{{"key", {{"role", role}, {"source", source}, {"target", target}}}, {"doc_count", count}};
}

// Only the source varies, so two cursors are equal exactly when their sources are.
Json cursor(const std::string& source) { return Json{{"role", "user"}, {"source", source}, {"target", "a"}}; }

class EsCountsTest : public EsStoreTest {
 protected:
  // Makes a new scanner for each count, so no cursor is carried from one scripted case to the
  // next.
  MemoryPartitionSizes count() {
    auto scanner = make_scanner();
    return *run_task(scanner->count_partition_sizes({}));
  }

  // Joins class and message so that one comparison checks both; an empty string means the count
  // succeeded.
  std::string count_error() {
    try {
      count();
    } catch (const host::Exception& error) {
      return error.class_name() + ": " + error.message();
    }
    return "";
  }

  // Each body stands in for the reply to one search, in the order given.
  void script(std::vector<Json> answers) {
    for (auto& body : answers) server.inject_fault({.api = "search", .reply = HttpReply::json(body)});
  }
};

TEST_F(EsCountsTest, PagesThroughEveryPartition) {
  // One row per user makes 2500 partitions, more than two pages of 1000 can hold.
  for (int i = 0; i < 2500; ++i) put_row("m" + std::to_string(i), user_row("u" + std::to_string(i), "a1", "2024-05-01T10:00:00Z"));
  put_row("extra-1", user_row("u7", "a1", "2024-05-01T10:00:00Z"));
  put_row("assistant", Json{{"role", "assistant"}, {"source", "a1"}, {"target", "u7"}});
  put_row("no-target", Json{{"role", "user"}, {"source", "u7"}});

  const MemoryPartitionSizes sizes = count();

  // The 2500 users and the assistant row make 2501. The second row of u7 raises a count instead of
  // adding a key, and the row without a target is dropped.
  EXPECT_EQ(sizes.size(), 2501u);
  EXPECT_EQ(sizes.at("user:u7:a1"), 2);
  EXPECT_EQ(sizes.at("user:u2499:a1"), 1);
  EXPECT_EQ(sizes.at("assistant:a1:u7"), 1);
  const auto searches = server.requests("search");
  // The server groups 2502 buckets, since missing_bucket also yields one for the row without a
  // target. They fill pages of 1000, 1000 and 502; the third still carries a cursor, so a fourth,
  // empty page ends the paging.
  ASSERT_EQ(searches.size(), 4u);
  EXPECT_EQ(searches[0].path, "/memories/_search");
  EXPECT_EQ(searches[0].body.dump(), Json::parse(R"({"size": 0, "query": {"match_all": {}}, "aggs": {"partition_counts":
      {"composite": {"size": 1000, "sources": [
        {"role": {"terms": {"field": "metadata.role", "missing_bucket": true}}},
        {"source": {"terms": {"field": "metadata.source", "missing_bucket": true}}},
        {"target": {"terms": {"field": "metadata.target", "missing_bucket": true}}}]}}}, "_source": false})")
                                         .dump());
  // Starts at 1 because the first request has no cursor to go on from.
  for (std::size_t i = 1; i < searches.size(); ++i) {
    EXPECT_TRUE(searches[i].body["aggs"]["partition_counts"]["composite"].contains("after")) << i;
  }
}

struct BucketCase {
  const char* name;
  Json bucket;
  std::optional<std::pair<std::string, std::int64_t>> entry;
};

// Empty text is a real value and gives "user::", whereas null marks a missing field and drops the
// bucket. A count must be an integer: "5" and 5.0 are both skipped without an error.
TEST_F(EsCountsTest, KeepsOnlyCompleteBuckets) {
  const BucketCase cases[] = {
      {"plain", bucket("user", "u1", "a1", 3), std::pair<std::string, std::int64_t>{"user:u1:a1", 3}},
      {"blank kept", bucket("user", " u1", "a1", 4), std::pair<std::string, std::int64_t>{"user: u1:a1", 4}},
      {"empty text counts", bucket("user", "", "", 1), std::pair<std::string, std::int64_t>{"user::", 1}},
      {"null target", bucket("user", "u1", nullptr, 5), std::nullopt},
      {"count as text", bucket("user", "u2", "a1", "5"), std::nullopt},
      {"count as float", bucket("user", "u3", "a1", 5.0), std::nullopt},
      {"key not a mapping", Json{{"key", "x"}, {"doc_count", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A single page without a cursor, so each case uses up exactly one search.
    script({answer(Json::array({c.bucket}))});
    MemoryPartitionSizes expected;
    if (c.entry) expected.insert(*c.entry);
    EXPECT_EQ(count(), expected) << c.name;
  }
  // Colliding keys: the later bucket's count stands.
  script({answer(Json::array({bucket("user", "a:b", "c", 1), bucket("user", "a", "b:c", 2)}))});
  // Both buckets join to "user:a:b:c". The result is 2, not the sum 3.
  EXPECT_EQ(count(), (MemoryPartitionSizes{{"user:a:b:c", 2}}));
}

TEST_F(EsCountsTest, EndsOnAnAnswerWithoutCursorOrAggregation) {
  // The first page promises more, but the second answer has no aggregation at all. That ends the
  // paging, and what was already counted is kept.
  script({answer(Json::array({bucket("user", "u1", "a1", 1)}), cursor("u1")), Json::object()});
  EXPECT_EQ(count(), (MemoryPartitionSizes{{"user:u1:a1", 1}}));
  EXPECT_EQ(server.requests("search").at(1).body["aggs"]["partition_counts"]["composite"]["after"], cursor("u1"));
}

TEST_F(EsCountsTest, RefusesCursorsThatRepeatOrCycle) {
  const std::string stuck =
      "ValueError: Elasticsearch partition-count pagination did not advance after_key.";
  // The second answer repeats the cursor just used; following it would ask for the same page
  // again.
  script({answer(Json::array(), cursor("a")), answer(Json::array(), cursor("a"))});
  EXPECT_EQ(count_error(), stuck);
  // The same cursor with its keys in another order is the same cursor.
  script({answer(Json::array(), cursor("a")), answer(Json::array(), cursor("b")),
          answer(Json::array(), Json{{"target", "a"}, {"source", "a"}, {"role", "user"}})});
  // The third cursor equals the first, not the one before it, so comparing neighbours alone would
  // miss the loop.
  EXPECT_EQ(count_error(), stuck);
}

// Answers every search with a cursor it never gave before, in process: the cap is ten thousand
// pages, which over loopback cost seconds of thread hand-offs, and the paging is the same.
class EndlessCursors : public elasticsearch::Elasticsearch {
 public:
  // The base class needs a host, but the overridden search answers without contacting it.
  explicit EndlessCursors(const std::string& url) : Elasticsearch({.hosts = {url}}) {}

  elasticsearch::ApiResponse search(elasticsearch::SearchArgs args) const override {
    const Json& composite = args.body["aggs"]["partition_counts"]["composite"];
    // Each request goes on from the cursor of the answer before it.
    if (searches == 0 ? composite.contains("after") : composite.value("after", Json()) != cursor(last_source)) {
      // Counted instead of thrown, so paging runs on and the test can check the total at the end.
      ++out_of_turn;
    }
    // The first answer gives "s0" and leaves searches at 1; the second request must then carry the
    // cursor for "s0".
    last_source = "s" + std::to_string(searches++);
    return {.meta = {.status = 200}, .body = answer(Json::array(), cursor(last_source))};
  }

  // Called one at a time, from the scanner's worker threads.
  mutable int searches = 0;
  // These fields are mutable because search is const in the base class.
  mutable int out_of_turn = 0;
  mutable std::string last_source;
};

TEST_F(EsCountsTest, StopsAtThePageCap) {
  auto client = std::make_shared<EndlessCursors>(server.base_url());
  // The client is handed in, so the scanner uses it in place of one built from the section.
  ElasticsearchMemoryMaintenanceScanner scanner({.vector_store = vector_store_section(server.base_url()), .client = client});
  try {
    run_task(scanner.count_partition_sizes({}));
    ADD_FAILURE() << "no error after " << client->searches << " pages";
  } catch (const host::Exception& error) {
    EXPECT_EQ(error.class_name() + ": " + error.message(),
              "RuntimeError: Elasticsearch partition-count pagination exceeded the maximum page limit.");
  }
  // Exactly ten thousand pages are read; the error comes in place of the next request.
  EXPECT_EQ(client->searches, 10000);
  EXPECT_EQ(client->out_of_turn, 0);
  // Shows that the searches went to the injected client and none reached the server.
  EXPECT_TRUE(server.requests("search").empty());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance::testing
