// The Elasticsearch maintenance store's durable retry index.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "es_store_fixture.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace es_retry_index_test {
namespace {

using namespace std::chrono;
using test_support::ElasticsearchServer;
using test_support::HttpReply;
using Retries = std::vector<MemoryMaintenanceMutationRetry>;

// Checks how the maintenance scanner keeps failed memory mutations in an Elasticsearch index so
// that they can be tried again. Persisting writes records keyed by memory id in one bulk request,
// loading searches for the front batch and then stamps it with a new order time through another
// bulk request, and resolving deletes records by id. The tests run these steps against a test
// server, read the requests it recorded and inject answers of their own. They share a clock that
// is moved by hand, because the order of the queue rests on the time of each write.
const host::UtcTime T0{sys_days{year{2024} / 5 / 1} + hours(10)};
const std::string RETRY_INDEX = "memories-vesk-memory-maintenance-retry";
const Json RETRY_MAPPING = Json::parse(R"({"properties": {
    "action": {"type": "keyword"}, "memory_id": {"type": "keyword"}, "content": {"type": "text"},
    "metadata": {"type": "object", "enabled": false}, "retry_order_at": {"type": "date"}}})");

// The note repeats the id, so a record that picked up another row's metadata would not compare
// equal. The score is set to show that it is dropped on the way through the index.
vesk_core::Chunk row(const std::string& id, const std::string& content = "text") {
  return {.id = id, .content = content, .metadata = {{"role", "user"}, {"note", id}}, .score = 0.5};
}

// Builds what a load should give back for a memory persisted under this action. Storing normalizes
// the row, so absent content becomes an empty string and metadata that is not an object becomes an
// empty one.
MemoryMaintenanceMutationRetry record(const std::string& action, const vesk_core::Chunk& memory) {
  vesk_core::Chunk loaded = memory;
  loaded.score.reset();  // the score is not kept
  if (!loaded.content) loaded.content = "";
  if (!loaded.metadata.is_object()) loaded.metadata = Json::object();
  return {.record_id = memory.id, .action = action, .memory = loaded};
}

std::vector<std::string> record_ids(const Retries& retries) {
  std::vector<std::string> out;
  for (const auto& retry : retries) out.push_back(retry.record_id);
  return out;
}

class EsRetryIndexTest : public EsStoreTest {
 protected:
  EsRetryIndexTest() : clock(T0) {}
  void SetUp() override {
    EsStoreTest::SetUp();
    // The scanner holds a pointer to the fixture's clock, so a clock.set in a test changes the
    // time that the next persist or load stamps.
    scanner = make_scanner({}, &clock);
  }

  void persist(MemoryMaintenanceMutationResult result) {
    run_task(scanner->persist_maintenance_mutation_failures(std::move(result)));
  }
  Retries load(int limit) { return run_task(scanner->load_maintenance_mutation_retries(limit)); }
  void resolve(std::vector<std::string> ids) { run_task(scanner->resolve_maintenance_mutation_retries(std::move(ids))); }

  // Gives the message of a ValueError, or an empty string when the call ends without one.
  // Exceptions of unrelated types pass through and fail the test.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const host::ValueError& error) {
      return error.message();
    }
    return "";
  }

  // Declared ahead of the scanner that points to it: members are destroyed in reverse order, and
  // the clock must outlive the scanner.
  host::FixedClock clock;
  std::unique_ptr<ElasticsearchMemoryMaintenanceScanner> scanner;
};

// Only failed rows become records, so s1 is not written, and the row with an empty id is dropped.
// Updates are taken before deletions and the last entry for an id wins: u1 ends with the content
// "second", and "both" ends as a delete.
TEST_F(EsRetryIndexTest, PersistsOneRecordPerFailedRowLatestWinning) {
  persist({.synchronized_updated_memories = {row("s1")},
           .failed_updated_memories = {row("u1"), row("both", "updated"), row("u1", "second"), row(""), },
           .failed_deleted_memories = {row("d1"), row("both", "deleted")}});
  EXPECT_EQ(server.requests("indices.create").at(0).body, Json({{"mappings", RETRY_MAPPING}}));
  const auto bulk = server.requests("bulk").at(0);
  EXPECT_EQ(bulk.query, "refresh=false");
  // A record takes two entries in the bulk body, the index action and then its source. With the
  // memory id as _id, persisting the same memory again replaces its record instead of adding
  // another.
  auto line = [](const char* id, const char* action, const char* content) {
    return std::vector<Json>{
        {{"index", {{"_index", RETRY_INDEX}, {"_id", id}}}},
        {{"action", action}, {"memory_id", id}, {"content", content}, {"metadata", {{"role", "user"}, {"note", id}}},
         {"retry_order_at", "2024-05-01T10:00:00Z"}}};
  };
  std::vector<Json> expected;
  // An id keeps the place where it was first seen even when a later entry replaces its value,
  // which gives u1, both, d1.
  for (auto part : {line("u1", "replace", "second"), line("both", "delete", "deleted"), line("d1", "delete", "text")}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(bulk.body, Json(expected));
  // One order time for the whole request: loaded in memory_id order.
  EXPECT_EQ(load(10), (Retries{record("delete", row("both", "deleted")), record("delete", row("d1")),
                               record("replace", row("u1", "second"))}));
}

// Rows are filtered before the first request, so a result without a usable failed row does not
// even create the index.
TEST_F(EsRetryIndexTest, NothingToPersistSendsNothing) {
  persist({});
  persist({.failed_updated_memories = {row("")}, .synchronized_deleted_memories = {row("s1")}});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(server.index_exists(RETRY_INDEX));
}

// The defaults are filled in while writing, because a load skips a record that lacks content or
// has null metadata, and the pending deletion would then not be retried.
TEST_F(EsRetryIndexTest, AbsentContentAndNullMetadataStayReadable) {
  // A null content would make the stored record unreadable for every later load.
  persist({.failed_deleted_memories = {vesk_core::Chunk{.id = "m1", .content = std::nullopt, .metadata = nullptr}}});
  EXPECT_EQ(load(5), (Retries{{.record_id = "m1", .action = "delete", .memory = {.id = "m1", .content = "", .metadata = Json::object()}}}));
}

// A load restamps the batch it returns with the current time, which turns the index into a
// rotating queue. Records that keep failing therefore cannot hold back the ones behind them.
TEST_F(EsRetryIndexTest, LoadsInOrderAndMovesEachBatchToTheBack) {
  // Records without an order time come first; equal times in memory_id order.
  server.create_index(RETRY_INDEX, {{"mappings", RETRY_MAPPING}});
  // Stored with b before a, so that the expected order can only come from the tie-break on
  // memory_id and not from the order of insertion.
  for (const char* id : {"b-unordered", "a-unordered"}) {
    server.put_document(RETRY_INDEX, id,
                        {{"action", "replace"}, {"memory_id", id}, {"content", ""}, {"metadata", Json::object()}});
  }
  clock.set(T0 + 1s);
  persist({.failed_updated_memories = {row("r3"), row("r1"), row("r2")}});
  clock.set(T0 + 2s);
  persist({.failed_deleted_memories = {row("r0")}});

  clock.set(T0 + 10s);
  // Both unordered records go first, then r1, the lowest id among the three stamped T0+1s. All
  // three now carry T0+10s.
  EXPECT_EQ(record_ids(load(3)), (std::vector<std::string>{"a-unordered", "b-unordered", "r1"}));
  const auto order_update = server.requests("bulk").back();
  // The stamp is a partial update of one field, so the rest of the record stays as it is. With
  // retry_on_conflict Elasticsearch repeats the update up to three times if another write changes
  // the document meanwhile.
  EXPECT_EQ(order_update.body.at(0),
            Json({{"update", {{"_index", RETRY_INDEX}, {"_id", "a-unordered"}, {"retry_on_conflict", 3}}}}));
  EXPECT_EQ(order_update.body.at(1), Json({{"doc", {{"retry_order_at", "2024-05-01T10:00:10Z"}}}}));
  const auto search = server.requests("search").back().body;
  // The "_first" setting puts records without an order time ahead of the others, and unmapped_type
  // keeps the sort from failing where the index does not map the field.
  EXPECT_EQ(search["sort"], Json::parse(R"([{"retry_order_at": {"order": "asc", "missing": "_first", "unmapped_type": "date"}},
                                            {"memory_id": "asc"}])"));
  EXPECT_EQ(search["_source"], Json::parse(R"({"includes": ["action", "memory_id", "content", "metadata"]})"));

  clock.set(T0 + 11s);
  // What is left from T0+1s comes before r0 from T0+2s. This batch moves to T0+11s, behind the
  // first one at T0+10s, so the next load returns the first batch again.
  EXPECT_EQ(record_ids(load(3)), (std::vector<std::string>{"r2", "r3", "r0"}));
  clock.set(T0 + 12s);
  EXPECT_EQ(record_ids(load(3)), (std::vector<std::string>{"a-unordered", "b-unordered", "r1"}));

  // A re-persisted record goes behind all others.
  clock.set(T0 + 13s);
  persist({.failed_updated_memories = {row("r2")}});
  clock.set(T0 + 14s);
  // By now r0 and r3 carry T0+11s, the first batch T0+12s from its second load, and r2 T0+13s from
  // being persisted again.
  EXPECT_EQ(record_ids(load(6)), (std::vector<std::string>{"r0", "r3", "a-unordered", "b-unordered", "r1", "r2"}));
}

// The memory id is stored a second time as a keyword field because the sort needs a tie-break that
// Elasticsearch accepts.
TEST_F(EsRetryIndexTest, LoadsAlthoughElasticsearchRefusesToSortOnId) {
  persist({.failed_updated_memories = {row("m2"), row("m1")}});
  elasticsearch::Elasticsearch admin({.hosts = {server.base_url()}});
  // A tie-break on _id would fail every load.
  EXPECT_THROW(admin.search({.index = RETRY_INDEX, .body = {{"sort", {{{"_id", "asc"}}}}}}), elasticsearch::BadRequestError);
  EXPECT_EQ(record_ids(load(5)), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(EsRetryIndexTest, AMalformedRecordIsSkippedAndNeverBlocksTheQueue) {
  server.create_index(RETRY_INDEX, {{"mappings", RETRY_MAPPING}});
  // Each source breaks one rule: an action other than replace or delete, null metadata, and no
  // content at all. None has an order time, so they stand at the front of the queue.
  const Json malformed[] = {
      {{"action", "update"}, {"memory_id", "bad-action"}, {"content", ""}, {"metadata", Json::object()}},
      {{"action", "delete"}, {"memory_id", "bad-metadata"}, {"content", ""}, {"metadata", nullptr}},
      {{"action", "delete"}, {"memory_id", "bad-content"}, {"metadata", Json::object()}},
  };
  for (const Json& source : malformed) server.put_document(RETRY_INDEX, source["memory_id"], source);
  clock.set(T0 + 1s);
  persist({.failed_updated_memories = {row("good1"), row("good2")}});

  clock.set(T0 + 2s);
  // The limit counts the hits fetched, not the valid records: four hits are three malformed ones
  // and good1, so a single record comes back and good2 has to wait.
  EXPECT_EQ(load(4), (Retries{record("replace", row("good1"))}));
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"memory_maintenance_retry_invalid_records_skipped count=3"});
  // The skipped records moved back with their batch: the next load reaches what was behind.
  clock.set(T0 + 3s);
  EXPECT_EQ(record_ids(load(1)), std::vector<std::string>{"good2"});
  EXPECT_EQ(server.stored(RETRY_INDEX, "bad-action")->source["retry_order_at"], "2024-05-01T10:00:02Z");
}

// The limit is checked before any request is sent. An index that is not there is created by the
// load, which then finds it empty.
TEST_F(EsRetryIndexTest, LoadRefusesABadLimitAndToleratesAMissingIndex) {
  EXPECT_EQ(error_of([&] { load(0); }), "limit must be at least 1");
  EXPECT_TRUE(server.requests().empty());

  EXPECT_TRUE(load(5).empty());
  EXPECT_EQ(apis(), (std::vector<std::string>{"indices.create", "search"}));

  server.clear_requests();
  // The index can vanish between the create call and the search, and a 404 at that point also
  // counts as an empty queue.
  server.inject_fault({.api = "search", .reply = ElasticsearchServer::error_reply(404, "index_not_found_exception", "gone")});
  EXPECT_TRUE(load(5).empty());
  // There already: its mapping is read, and holds every field.
  EXPECT_EQ(apis(), (std::vector<std::string>{"indices.create", "indices.get_mapping", "search"}));
}

// An index there already (another maintenance run made it first, or an earlier version did)
// gets the fields it lacks; one mapping a field under another type is refused by name, before
// a record is read or written.
TEST_F(EsRetryIndexTest, AnIndexThereAlreadyGetsWhatItLacksAndOneMappedOtherwiseIsRefused) {
  const struct {
    const char* name;
    Json properties;
    Json added;  // the put_mapping body's properties; null: none sent
    std::string error;
  } cases[] = {
      {"before records were ordered",
       Json::parse(R"({"action": {"type": "keyword"}, "memory_id": {"type": "keyword"}, "content": {"type": "text"},
                       "metadata": {"type": "object", "enabled": false}})"),
       Json::parse(R"({"retry_order_at": {"type": "date"}})"), ""},
      {"empty", Json::object(),
       Json::parse(R"({"action": {"type": "keyword"}, "memory_id": {"type": "keyword"}, "content": {"type": "text"},
                       "metadata": {"type": "object", "enabled": false}, "retry_order_at": {"type": "date"}})"),
       ""},
      {"order field a text", Json::parse(R"({"retry_order_at": {"type": "text"}})"), nullptr,
       "Elasticsearch index '" + RETRY_INDEX + "' maps 'retry_order_at' as 'text', not 'date'"},
  };
  // Each case has a server of its own, so neither an index nor a recorded request carries over
  // from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ElasticsearchServer fresh;
    auto over = std::make_unique<ElasticsearchMemoryMaintenanceScanner>(ElasticsearchMemoryMaintenanceScanner::Options{
        .vector_store = vector_store_section(fresh.base_url(), {}), .clock = &clock});
    fresh.create_index(RETRY_INDEX, {{"mappings", {{"properties", c.properties}}}});
    std::string error;
    try {
      run_task(over->load_maintenance_mutation_retries(5));
    } catch (const host::ValueError& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error);
    const auto puts = fresh.requests("indices.put_mapping");
    // The index in this case also lacks the other four fields, yet no mapping is sent: the type
    // conflict is found before anything is added, so a refused index stays unchanged.
    if (c.added.is_null()) {
      EXPECT_TRUE(puts.empty());
      EXPECT_TRUE(fresh.requests("search").empty());
    } else {
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0].body, (Json{{"properties", c.added}}));
    }
  }
}

struct SearchAnswerCase {
  const char* name;
  Json answer;
  std::string error;  // empty: an empty batch
};

// Absent or null hits mean that nothing was found, while hits of the wrong JSON type raise.
// Reading the latter as empty would hide a broken answer behind an idle queue.
TEST_F(EsRetryIndexTest, ReadsSearchAnswersStrictlyAboutTheirShape) {
  const SearchAnswerCase cases[] = {
      {"no hits", Json::object(), ""},
      {"hits null", {{"hits", nullptr}}, ""},
      {"inner hits empty", {{"hits", {{"hits", Json::array()}}}}, ""},
      {"inner hits a mapping", {{"hits", {{"hits", {{"a", 1}}}}}}, "Elasticsearch maintenance retry search returned invalid hits"},
      {"hits a list", {{"hits", {1}}}, "Elasticsearch maintenance retry search returned invalid hits"},
  };
  for (const auto& c : cases) {
    server.inject_fault({.api = "search", .reply = HttpReply::json(c.answer)});
    EXPECT_EQ(error_of([&] { EXPECT_TRUE(load(5).empty()); }), c.error) << c.name;
  }
}

struct BulkAnswerCase {
  const char* name;
  Json items;
  bool accepted;
};

// A write counts only if the answer has exactly one item per operation, under the action that was
// sent, with a numeric status of 200 or 201.
TEST_F(EsRetryIndexTest, ChecksEveryBulkItem) {
  const BulkAnswerCase cases[] = {
      {"created", {{{"index", {{"status", 201}}}}}, true},
      {"replaced", {{{"index", {{"status", 200}}}}}, true},
      {"conflict", {{{"index", {{"status", 409}}}}}, false},
      {"status as text", {{{"index", {{"status", "200"}}}}}, false},
      {"other action", {{{"create", {{"status", 201}}}}}, false},
      {"no items", nullptr, false},
      {"too many items", {{{"index", {{"status", 201}}}}, {{"index", {{"status", 201}}}}}, false},
  };
  for (const auto& c : cases) {
    // The errors flag is false in every case, so the rejected ones show that the items themselves
    // are checked.
    Json answer{{"errors", false}};
    // A null in the table leaves the key out of the answer altogether instead of sending a null.
    if (!c.items.is_null()) answer["items"] = c.items;
    server.inject_fault({.api = "bulk", .reply = HttpReply::json(answer)});
    const std::string error = error_of([&] { persist({.failed_updated_memories = {row("m1")}}); });
    if (c.accepted) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      // Either message will do, since the table only fixes whether an answer is refused, not which
      // check refuses it.
      EXPECT_TRUE(error == "Elasticsearch maintenance retry bulk response contained a failed item" ||
                  error == "Elasticsearch maintenance retry bulk response was incomplete")
          << c.name << ": " << error;
    }
  }
}

// Empty ids are dropped and repeated ones merged before the request, so a list of empty ids sends
// nothing. Deleting a record that is already gone counts as resolved, which makes a repeated
// resolve harmless.
TEST_F(EsRetryIndexTest, ResolvesDistinctIdsAndAcceptsGoneOnes) {
  resolve({});
  resolve({"", ""});
  EXPECT_TRUE(server.requests().empty());

  persist({.failed_updated_memories = {row("m1"), row("m2")}});
  server.clear_requests();
  resolve({"m1", "", "m1", "gone"});
  const auto bulk = server.requests("bulk").at(0);
  EXPECT_EQ(bulk.body, Json({{{"delete", {{"_index", RETRY_INDEX}, {"_id", "m1"}}}}, {{"delete", {{"_index", RETRY_INDEX}, {"_id", "gone"}}}}}));
  EXPECT_EQ(bulk.query, "refresh=false");
  EXPECT_EQ(record_ids(load(5)), std::vector<std::string>{"m2"});
}

// Another run may resolve a record after this load has found it but before it is restamped. The
// update then fails for that item, and the load raises instead of returning a record that no
// longer exists.
TEST_F(EsRetryIndexTest, ARecordGoneBeforeItsOrderUpdateFailsTheLoad) {
  persist({.failed_updated_memories = {row("m1")}});
  elasticsearch::Elasticsearch admin({.hosts = {server.base_url()}});
  // Set after the persist, whose own bulk request would otherwise be held. The load runs on
  // another thread because it blocks until the release.
  auto hold = server.hold("bulk");
  auto loading = std::async(std::launch::async, [&] { return error_of([&] { load(5); }); });
  // Once the bulk request is held, the search has already returned m1, so the deletion below falls
  // exactly between the two steps.
  ASSERT_TRUE(hold->wait_held());
  admin.delete_({.index = RETRY_INDEX, .id = "m1"});
  hold->release();
  EXPECT_EQ(loading.get(), "Elasticsearch maintenance retry bulk response contained a failed item");
  EXPECT_FALSE(server.stored(RETRY_INDEX, "m1").has_value());  // no upsert
}

// Elasticsearch answers status 400 for an index that already exists too, so the error type and not
// the status has to decide whether to go on. Here nothing may be written.
TEST_F(EsRetryIndexTest, AnIndexCreateFailureOtherThanExistingPropagates) {
  server.inject_fault({.api = "indices.create", .reply = ElasticsearchServer::error_reply(400, "mapper_parsing_exception", "bad")});
  EXPECT_THROW(persist({.failed_updated_memories = {row("m1")}}), elasticsearch::BadRequestError);
  EXPECT_TRUE(server.requests("bulk").empty());
}

}  // namespace
}  // namespace es_retry_index_test
}  // namespace vesk_memory::memory_maintenance::testing
