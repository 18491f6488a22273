// The Elasticsearch maintenance store's conditional retention delete.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "es_store_fixture.hpp"
#include "host/errors.hpp"
#include "host/time.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace es_retention_delete_test {
namespace {

using namespace std::chrono;
using test_support::ElasticsearchServer;
using test_support::HttpReply;
using Ids = std::set<std::string>;

const host::UtcTime CUTOFF{sys_days{year{2024} / 5 / 1} + hours(10)};

std::string at(int seconds) { return format_elasticsearch_utc_timestamp(CUTOFF + seconds * 1s); }

// Only the id is filled in, so whatever decides a row's fate has to come from the re-read.
std::vector<vesk_core::Chunk> candidates(const std::vector<std::string>& ids) {
  std::vector<vesk_core::Chunk> out;
  for (const auto& id : ids) out.push_back({.id = id});
  return out;
}

class EsRetentionDeleteTest : public EsStoreTest {
 protected:
  RetentionDeleteResult delete_(const std::vector<std::string>& ids) {
    auto scanner = make_scanner();
    return run_task(scanner->delete_retention_candidates(candidates(ids), CUTOFF));
  }

  // An empty string means nothing was thrown. Only ValueError is caught; another exception type
  // leaves the helper and fails the test.
  std::string delete_error(const std::vector<std::string>& ids) {
    try {
      delete_(ids);
    } catch (const host::ValueError& error) {
      return error.message();
    }
    return "";
  }

  bool stored(const std::string& id) const { return server.stored(MEMORY_INDEX, id).has_value(); }
};

struct RecheckCase {
  const char* id;
  Json metadata;  // null: no document
  // False means the id is expected among the skipped ones, which includes a row that no longer
  // exists.
  bool deleted;
};

TEST_F(EsRetentionDeleteTest, DeletesOnlyRowsStillStaleWhenReread) {
  const Json old_row = user_row("u1", "a1", at(-3600));
  // The cutoff is inclusive: a row stamped at(0) goes, one at(1) stays. A retrieved_at 10 s before
  // the cutoff does not save a row, one 5 s after it does. Importance, a missing partition and
  // missing timestamps each keep a row however old the rest looks.
  const RecheckCase cases[] = {
      {"stale", old_row, true},
      {"at-cutoff", user_row("u1", "a1", at(0)), true},
      {"stale-retrieved", user_row("u1", "a1", at(-3600), {{"retrieved_at", at(-10)}}), true},
      {"newer", user_row("u1", "a1", at(1)), false},
      {"gone", nullptr, false},
      {"important", user_row("u1", "a1", at(-3600), {{"is_important", true}}), false},
      {"no-partition", user_row("u1", "a1", at(-3600), {{"role", "system"}}), false},
      {"retrieved-after-cutoff", user_row("u1", "a1", at(-3600), {{"retrieved_at", at(5)}}), false},
      {"no-timestamps", Json{{"role", "user"}, {"source", "u1"}, {"target", "a1"}}, false},
  };
  std::vector<std::string> ids;
  Ids deleted, skipped;
  for (const auto& c : cases) {
    if (!c.metadata.is_null()) put_row(c.id, c.metadata);
    ids.push_back(c.id);
    (c.deleted ? deleted : skipped).insert(c.id);
  }
  ids.push_back("stale");  // a repeated candidate is read once
  ids.push_back("");       // a candidate without id takes no part

  const RetentionDeleteResult result = delete_(ids);

  EXPECT_EQ(result, (RetentionDeleteResult{.deleted_ids = deleted, .skipped_recheck_ids = skipped}));
  // A row remains exactly when it was put in and not deleted; "gone" was never put in, so it must
  // be absent without counting as deleted.
  for (const auto& c : cases) EXPECT_EQ(stored(c.id), !c.deleted && !c.metadata.is_null()) << c.id;
  const auto mget = server.requests("mget").at(0);
  // Eleven candidates go in, the nine cases plus the repeated and the empty id, and nine are asked
  // for.
  EXPECT_EQ(mget.body["ids"].size(), std::size(cases));
  EXPECT_EQ(mget.query, "_source_includes=metadata");
  const auto bulk = server.requests("bulk").at(0);
  EXPECT_EQ(bulk.query, "refresh=wait_for");
  // "stale" was the first row written, hence sequence number 0. Carrying that number and the
  // primary term makes the delete fail if the row has been written since the re-read.
  EXPECT_EQ(bulk.body.at(0), Json({{"delete", {{"_index", "memories"}, {"_id", "stale"}, {"if_seq_no", 0}, {"if_primary_term", 1}}}}));
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"memory_retention_delete_recheck_skipped count=" +
                                                    std::to_string(skipped.size())}));
}

// The memory index maps retrieved_at as a date, so only a store with another mapping can
// return an unreadable one: a scripted answer stands for it.
TEST_F(EsRetentionDeleteTest, AnUnreadableRetrievalMarkerKeepsTheRowAndIsCounted) {
  // Each answer is found and carries a proper version, so a missing guard cannot be what keeps
  // these rows.
  auto document = [](const char* id, Json metadata) {
    return Json{{"_id", id}, {"found", true}, {"_seq_no", 4}, {"_primary_term", 1}, {"_source", {{"metadata", metadata}}}};
  };
  const Json docs = Json::array({
      document("malformed", user_row("u1", "a1", at(-3600), {{"retrieved_at", "yesterday"}})),
      document("malformed-number", user_row("u1", "a1", at(-3600), {{"retrieved_at", 5}})),
      // Importance and partition come first: not counted.
      document("important", user_row("u1", "a1", at(-3600), {{"is_important", true}, {"retrieved_at", "x"}})),
      document("no-partition", user_row("u1", "a1", at(-3600), {{"source", " "}, {"retrieved_at", "x"}})),
  });
  server.inject_fault({.api = "mget", .reply = HttpReply::json({{"docs", docs}})});
  // A marker that cannot be read counts in the row's favour: its last retrieval is unknown, so the
  // row is kept.
  EXPECT_EQ(delete_({"malformed", "malformed-number", "important", "no-partition"}),
            (RetentionDeleteResult{.skipped_recheck_ids = {"malformed", "malformed-number", "important", "no-partition"}}));
  EXPECT_EQ(apis(), std::vector<std::string>{"mget"});
  // Two of the four skipped rows reached the marker check and failed it; the second line counts
  // all four.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"memory_retention_recheck_skipped_invalid_retrieved_at count=2",
                                                    "memory_retention_delete_recheck_skipped count=4"}));
}

TEST_F(EsRetentionDeleteTest, SendsNothingWithoutCandidateIdsAndNoBulkWhenAllAreSkipped) {
  EXPECT_EQ(delete_({}), RetentionDeleteResult{});
  // Ids are filtered before anything is sent, so a list of empty ids ends like an empty list, with
  // no request at all.
  EXPECT_EQ(delete_({"", ""}), RetentionDeleteResult{});
  EXPECT_TRUE(server.requests().empty());

  put_row("fresh", user_row("u1", "a1", at(10)));
  // The repeated "fresh" is one entry in the result and in the logged count: three candidates,
  // count=2.
  EXPECT_EQ(delete_({"fresh", "gone", "fresh"}), (RetentionDeleteResult{.skipped_recheck_ids = {"fresh", "gone"}}));
  EXPECT_EQ(apis(), std::vector<std::string>{"mget"});
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"memory_retention_delete_recheck_skipped count=2"});
}

// A store whose multi-get also answers a document nobody asked for: that document was never a
// candidate of the batch, so it is never deleted (nor would its graph contribution be
// detached); its id counts as a failure of the batch. A candidate answered twice is deleted
// once, by its first answer.
TEST_F(EsRetentionDeleteTest, AnAnswerForAnIdNotAskedForIsNeverDeleted) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    const char* extra;  // the id every multi-get also answers
    // A stray id is expected under failed_ids, never under deleted or skipped.
    RetentionDeleteResult result;
    std::vector<std::string> bulk_ids;
    std::vector<std::string> log_lines;
  };
  // In the last case the extra id was itself asked for, so the repeated answer yields no failure
  // and no unrequested-ids line, only one delete.
  const Case cases[] = {
      {"beside a stale candidate", {"stale"}, "foreign",
       {.deleted_ids = {"stale"}, .failed_ids = {"foreign"}}, {"stale"},
       {"memory_retention_recheck_unrequested_ids count=1"}},
      {"beside a fresh candidate", {"fresh"}, "foreign",
       {.skipped_recheck_ids = {"fresh"}, .failed_ids = {"foreign"}}, {},
       {"memory_retention_delete_recheck_skipped count=1", "memory_retention_recheck_unrequested_ids count=1"}},
      {"a candidate answered twice", {"stale", "fresh"}, "stale",
       {.deleted_ids = {"stale"}, .skipped_recheck_ids = {"fresh"}}, {"stale"},
       {"memory_retention_delete_recheck_skipped count=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case, because answer_in_every_mget applies to later multi-gets
    // too and the previous case has already deleted rows.
    test_support::ElasticsearchServer store;
    clients::ElasticsearchDB db({{"host", store.base_url()}, {"collection_name", MEMORY_INDEX}, {"embedding_model_dims", 2}});
    auto put = [&](const char* id, const Json& metadata) {
      store.put_document(MEMORY_INDEX, id, Json{{"metadata", metadata}, {"vector", {0.5, 0.5}}});
    };
    put("stale", user_row("u1", "a1", at(-3600)));
    put("fresh", user_row("u1", "a1", at(60)));
    put("foreign", user_row("u2", "a1", at(-3600)));  // as stale as can be, and someone else's
    store.answer_in_every_mget(MEMORY_INDEX, c.extra);
    store.clear_requests();
    // The log capture belongs to the fixture and outlives the case, unlike the store, so it is
    // emptied by hand.
    logs.clear();

    ElasticsearchMemoryMaintenanceScanner scanner({.vector_store = vector_store_section(store.base_url())});
    EXPECT_EQ(run_task(scanner.delete_retention_candidates(candidates(c.candidates), CUTOFF)), c.result);

    std::vector<std::string> bulk_ids;
    // Each line of the body can be read as a delete action, since bulk deletes have no source line
    // following them.
    for (const auto& bulk : store.requests("bulk"))
      for (const Json& line : bulk.body) bulk_ids.push_back(line.at("delete").at("_id").get<std::string>());
    // Looking at what was sent shows that the foreign id was left out of the request, not merely
    // refused by the store.
    EXPECT_EQ(bulk_ids, c.bulk_ids);
    EXPECT_TRUE(store.stored(MEMORY_INDEX, "foreign").has_value());
    EXPECT_EQ(logs.texts(), c.log_lines);
  }
}

struct ScriptedMgetCase {
  const char* name;
  Json docs;
};

TEST_F(EsRetentionDeleteTest, NeverSendsAnUnguardedDelete) {
  // Stale by a minute, so the row would qualify for deletion; what holds it back is the defect in
  // each scripted answer.
  const Json metadata = user_row("u1", "a1", at(-60));
  const ScriptedMgetCase cases[] = {
      {"doc not a mapping", Json::array({nullptr})},
      {"no seq_no", Json::array({{{"_id", "m1"}, {"found", true}, {"_primary_term", 1}, {"_source", {{"metadata", metadata}}}}})},
      {"text seq_no",
       Json::array({{{"_id", "m1"}, {"found", true}, {"_seq_no", "3"}, {"_primary_term", 1}, {"_source", {{"metadata", metadata}}}}})},
      {"no id", Json::array({{{"found", true}, {"_seq_no", 3}, {"_primary_term", 1}, {"_source", {{"metadata", metadata}}}}})},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.inject_fault({.api = "mget", .reply = HttpReply::json({{"docs", c.docs}})});
    // The id is reported as skipped even where the answer names no id, so no candidate drops out
    // of the result.
    EXPECT_EQ(delete_({"m1"}), (RetentionDeleteResult{.skipped_recheck_ids = {"m1"}})) << c.name;
    EXPECT_EQ(apis(), std::vector<std::string>{"mget"}) << c.name;
  }
}

struct ErrorCase {
  const char* name;
  // The call whose answer is replaced. For "bulk" the multi-get before it is answered normally.
  std::string api;
  Json answer;
  std::string message;
};

TEST_F(EsRetentionDeleteTest, RefusesMalformedAnswers) {
  // Both rows have to be stale, or the run would end after the multi-get and the bulk cases would
  // never be reached.
  put_row("m1", user_row("u1", "a1", at(-60)));
  put_row("m2", user_row("u1", "a1", at(-60)));
  const std::string mget = "Elasticsearch retention recheck returned an invalid mget response";
  auto item = [](const char* id, int status) { return Json{{"delete", {{"_id", id}, {"status", status}}}}; };
  // Two deletes are requested, so one item is incomplete. The last two cases have the right number
  // of items but still fail: m3 was not requested, and m1 twice leaves m2 without an answer.
  const ErrorCase cases[] = {
      {"no docs", "mget", Json::object(), mget},
      {"docs a mapping", "mget", {{"docs", Json::object()}}, mget},
      {"no items", "bulk", {{"errors", false}}, "Elasticsearch retention delete returned an invalid bulk response"},
      {"one item short", "bulk", {{"items", {item("m1", 200)}}},
       "Elasticsearch retention delete returned an incomplete bulk response"},
      {"item without id", "bulk", {{"items", {item("m1", 200), {{"delete", {{"status", 200}}}}}}},
       "Elasticsearch retention delete returned an invalid bulk item"},
      {"other ids", "bulk", {{"items", {item("m1", 200), item("m3", 200)}}},
       "Elasticsearch retention delete response identifiers do not match the request"},
      {"an id twice", "bulk", {{"items", {item("m1", 200), item("m1", 200)}}},
       "Elasticsearch retention delete response identifiers do not match the request"},
  };
  for (const auto& c : cases) {
    server.inject_fault({.api = c.api, .reply = HttpReply::json(c.answer)});
    EXPECT_EQ(delete_error({"m1", "m2"}), c.message) << c.name;
  }
}

TEST_F(EsRetentionDeleteTest, ClassifiesEachBulkItemByStatus) {
  for (const char* id : {"ok", "conflict", "missing", "no-status"}) put_row(id, user_row("u1", "a1", at(-60)));
  // The status alone decides: "ok" counts as deleted on its 200 although its result says
  // not_found. 409 is a conflict, while 404 and a missing status are failures.
  server.inject_fault(
      {.api = "bulk",
       .reply = HttpReply::json({{"items",
                                  {{{"delete", {{"_id", "ok"}, {"status", 200}, {"result", "not_found"}}}},
                                   {{"delete", {{"_id", "conflict"}, {"status", 409}}}},
                                   {{"delete", {{"_id", "missing"}, {"status", 404}}}},
                                   {{"delete", {{"_id", "no-status"}}}}}}})});
  EXPECT_EQ(delete_({"ok", "conflict", "missing", "no-status"}),
            (RetentionDeleteResult{.deleted_ids = {"ok"}, .conflict_ids = {"conflict"}, .failed_ids = {"missing", "no-status"}}));
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"memory_retention_delete_conflicted count=1",
                                                    "memory_retention_delete_failed count=2"}));
}

// A retrieval touch that lands between the re-read and the delete wins: the delete answers
// 409 and the row stays. Across many rows: no touched row is deleted, and the four sets are
// disjoint and cover every distinct candidate.
TEST_F(EsRetentionDeleteTest, AWriterBetweenRereadAndDeleteKeepsItsRows) {
  clients::ElasticsearchDB writer({{"host", server.base_url()}, {"collection_name", MEMORY_INDEX}, {"embedding_model_dims", 2}});
  std::vector<std::string> ids;
  std::vector<std::string> touched;
  // Every fifth row is important and every third is touched. Of 40 rows 8 are important and 14
  // touched, with m0, m15 and m30 both, which leaves 11 touched rows that pass the re-read and
  // depend on the version guard.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "m" + std::to_string(i);
    Json metadata = user_row("u1", "a1", at(-3600));
    if (i % 5 == 0) metadata["is_important"] = true;
    put_row(id, metadata);
    ids.push_back(id);
    if (i % 3 == 0) touched.push_back(id);
  }
  ids.push_back("absent");
  server.clear_requests();
  auto hold = server.hold("bulk");
  auto scanner = make_scanner();
  // Run on another thread because the delete blocks at the held bulk request while this one does
  // the competing write.
  auto running = std::async(std::launch::async, [&] {
    return run_task(scanner->delete_retention_candidates(candidates(ids), CUTOFF));
  });
  // The multi-get is over once the bulk request is held, so the touch below cannot be seen by the
  // re-read.
  ASSERT_TRUE(hold->wait_held());
  // The engine's own retrieval-time write, between the multi-get and the bulk delete.
  writer.touch_retrieved_at_many(touched, at(-30));
  hold->release();
  const RetentionDeleteResult result = running.get();

  Ids all;
  std::size_t sizes = 0;
  for (const Ids* set : {&result.deleted_ids, &result.skipped_recheck_ids, &result.conflict_ids, &result.failed_ids}) {
    all.insert(set->begin(), set->end());
    sizes += set->size();
  }
  // The absent id is in the list too, so 41 ids must be accounted for.
  EXPECT_EQ(all, Ids(ids.begin(), ids.end()));
  // An id in two sets would be counted twice in sizes but once in the union.
  EXPECT_EQ(sizes, all.size());  // disjoint
  for (const auto& id : touched) {
    EXPECT_FALSE(result.deleted_ids.contains(id)) << id;
    EXPECT_TRUE(stored(id)) << id;
  }
  // m3 is touched and not important, so it passed the re-read and was refused at the delete. m0 is
  // touched as well, but the re-read had already dropped it and no delete was sent for it.
  EXPECT_TRUE(result.conflict_ids.contains("m3"));
  EXPECT_TRUE(result.skipped_recheck_ids.contains("m0"));  // important
  EXPECT_TRUE(result.deleted_ids.contains("m1"));
  for (const auto& id : result.deleted_ids) EXPECT_FALSE(stored(id)) << id;
}

}  // namespace
}  // namespace es_retention_delete_test
}  // namespace vesk_memory::memory_maintenance::testing
