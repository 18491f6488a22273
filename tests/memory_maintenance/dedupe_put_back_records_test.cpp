// The dedupe job's put-back records, as the maintenance store keeps them (in an index beside the
// Elasticsearch memory index, in a table beside the embedded store in memory or in a file) and
// as the owner's deletes through the in-process client reach them: records an earlier version
// wrote in Elasticsearch are still read (unmarked) and the index's mapping is brought up to
// date; on every store, a scope or query delete (through the client, or the knowledge
// orchestrator over it) voids the records of its owner and scope only, and only when it removed
// a row; a delete by id voids the records of the duplicates it names, and leaves the others.
// Before it lists, a scope or query delete holds the records of its scope: a put-back reads a
// held record as held (and one read before the hold fails its drop) until the hold is released,
// voided or its bound passes; an Elasticsearch record's hold as a process left it (past, to come,
// released) is read by its bound alone.
//
// Holds are conditional writes on Elasticsearch. Its reference, "Optimistic concurrency control"
// (https://www.elastic.co/guide/en/elasticsearch/reference/current/optimistic-concurrency-control.html):
// a write carrying if_seq_no and if_primary_term succeeds only when the document's last change
// was assigned them, and otherwise fails with a version conflict (409); each write that succeeds
// assigns the document a new sequence number.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "memory_maintenance/runtime_fakes.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/maintenance_store_roads.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/embedded/embedded_put_back_records.hpp"
#include "vesk_memory/clients/mem0/sdk/embedded/maintenance_side_file.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"
#include "vesk_memory/clients/mem0/sdk/put_back_records.hpp"
#include "vesk_memory/clients/owner_delete.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/put_back_document.hpp"

namespace vesk_memory::memory_maintenance::put_back_records_test {
namespace {

using host::Json;

constexpr int DIMS = 256;
const std::string INDEX = "memories";

// A record of `duplicate`, owned by `user` and the agent "bot" in `scope`, kept in favour of `kept`.
DuplicatePutBack record_of(const std::string& duplicate, const std::string& user, MemoryScope scope,
                           const std::string& kept = "k1") {
  const bool user_scope = scope == MemoryScope::USER;
  return {.duplicate = {.id = duplicate,
                        .payload = {{"data", "tea"},
                                    {"user_id", user},
                                    {"agent_id", "bot"},
                                    {"role", user_scope ? "user" : "assistant"},
                                    {"source", user_scope ? user : "bot"},
                                    {"target", user_scope ? "bot" : user}},
                        .vector = {0.5F, 0.25F}},
          .kept = {.id = kept, .content = "tea", .metadata = Json::object()}};
}

using test_support::StoreRoad;

// The records on one store road, and the owner's client over the same store.
class PutBackRecordsOn {
 public:
  explicit PutBackRecordsOn(StoreRoad road) : _road(road, es, INDEX) {}

  // The owner's client, started by one memory of its own, and the maintenance store beside it.
  void start() {
    client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{
        .config = test_support::engine_config(
            {.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = _road.vector_store(DIMS)})});
    loop.run_until_complete([&]() -> host::Task<void> {
      (void)co_await client->add({.user_id = "someone",
                                  .agent_id = "bot",
                                  .messages = std::vector{vesk_inference::Message::user("likes chess")},
                                  .infer = false});
    }());
    scanner = _road.scanner(*client, DIMS);
    maintenance = std::dynamic_pointer_cast<DuplicatePutBackStore>(scanner);
    ASSERT_NE(maintenance, nullptr) << "the store keeps no put-back records";
  }

  // The duplicates whose records are kept, as the store holds them.
  std::set<std::string> kept_ids() {
    std::set<std::string> ids;
    if (!_road.embedded()) {
      for (const std::string& id : es.document_ids(duplicate_put_back_index_name(INDEX))) ids.insert(id);
      return ids;
    }
    loop.run_until_complete([&]() -> host::Task<void> {
      for (const DuplicatePutBack& record : co_await maintenance->load_duplicate_put_backs(1000))
        ids.insert(record.duplicate.id);
    }());
    return ids;
  }

  // Whether memory `id` is stored.
  bool stored(const std::string& id) const { return _road.stored_payload(*client, id).has_value(); }

  test_support::ElasticsearchServer es;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  host::EventLoop loop;
  std::shared_ptr<clients::Mem0SDKClient> client;
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner;
  std::shared_ptr<DuplicatePutBackStore> maintenance;

 private:
  test_support::MaintenanceStoreRoad _road;
};

class DedupePutBackRecords : public ::testing::Test {
 protected:
  host::Value vector_store() const { return test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS); }

  std::shared_ptr<ElasticsearchMemoryMaintenanceScanner> store() const {
    return std::make_shared<ElasticsearchMemoryMaintenanceScanner>(
        ElasticsearchMemoryMaintenanceScanner::Options{.vector_store = vector_store()});
  }

  test_support::ElasticsearchServer es;
  host::EventLoop loop;
};

// The one rule of what an owner's delete voids, which every road's delete is heard through.
TEST(OwnerDeleteRule, ADeleteVoidsOnlyWhatItRemovedOrNamed) {
  using clients::OwnerDelete;
  using clients::PutBacksVoided;
  const std::set<MemoryScope> user_scope{MemoryScope::USER};
  const struct {
    const char* name;
    OwnerDelete done;
    PutBacksVoided voided;
  } cases[] = {
      {"scope delete that removed a row", {.removed = {"m1"}, .user_id = "ana", .scopes = user_scope},
       PutBacksVoided::scope},
      {"scope delete of an agent that removed a row", {.removed = {"m1"}, .agent_id = "bot", .scopes = user_scope},
       PutBacksVoided::scope},
      {"scope or query delete that removed nothing", {.user_id = "ana", .agent_id = "bot", .scopes = user_scope},
       PutBacksVoided::none},
      {"scope delete naming nobody", {.removed = {"m1"}, .user_id = "", .scopes = user_scope}, PutBacksVoided::none},
      {"scope delete of no scope", {.removed = {"m1"}, .user_id = "ana"}, PutBacksVoided::none},
      {"delete by id of a duplicate gone already", {.named = std::vector<std::string>{"d1"}, .user_id = "ana"},
       PutBacksVoided::named},
      {"delete by id that removed a row", {.named = std::vector<std::string>{"k1"}, .removed = {"k1"}},
       PutBacksVoided::named},
      {"delete by id of no id", {.named = std::vector<std::string>{}, .user_id = "ana", .scopes = user_scope},
       PutBacksVoided::none},
  };
  for (const auto& c : cases) EXPECT_EQ(clients::put_backs_voided_by(c.done), c.voided) << c.name;
}

// Which deletes hold their scope's records before listing: those that void their scope once
// they remove a row, and no other (a delete by id, or one naming no owner or no scope, holds
// nothing, so that it never keeps a put-back waiting it will not void).
TEST(OwnerDeleteRule, ADeleteHoldsWhatItWouldVoidByScope) {
  using clients::OwnerDelete;
  const std::set<MemoryScope> user_scope{MemoryScope::USER};
  const struct {
    const char* name;
    OwnerDelete starting;
    bool holds;
  } cases[] = {
      {"scope or query delete of a user", {.user_id = "ana", .scopes = user_scope}, true},
      {"scope or query delete of an agent", {.agent_id = "bot", .scopes = user_scope}, true},
      {"scope delete naming nobody", {.user_id = "", .agent_id = "", .scopes = user_scope}, false},
      {"scope delete of no scope", {.user_id = "ana"}, false},
      {"delete by id", {.named = std::vector<std::string>{"d1"}, .user_id = "ana", .scopes = user_scope}, false},
      {"delete by id of no id", {.named = std::vector<std::string>{}, .user_id = "ana", .scopes = user_scope}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clients::holds_put_backs(c.starting), c.holds) << c.name;
    // What it holds is what it voids once it removed a row.
    OwnerDelete done = c.starting;
    done.removed = {"m1"};
    if (!done.named) EXPECT_EQ(clients::put_backs_voided_by(done) == clients::PutBacksVoided::scope, c.holds) << c.name;
  }
}

// A record as an owner's process left it on Elasticsearch, its hold's bound as written: read by
// that bound alone, so that a hold left by an owner whose process died ends with it.
TEST_F(DedupePutBackRecords, AHoldLeftInTheIndexHoldsOnlyUntilItsBound) {
  const std::string index = duplicate_put_back_index_name(INDEX);
  auto maintenance = store();
  loop.run_until_complete([&]() -> host::Task<void> {
    co_await maintenance->record_duplicate_put_back(record_of("d1", "ana", MemoryScope::USER));
  }());
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t hour_ms = 3600 * 1000;
  const struct {
    const char* name;
    std::optional<Json> held_until;  // absent: no field, as an earlier version wrote it
    PutBackStanding standing;
  } cases[] = {
      {"no hold (an earlier version's record)", std::nullopt, PutBackStanding::claimed},
      {"hold released", Json(nullptr), PutBackStanding::claimed},
      {"hold of a process that died an hour ago", Json(now_ms - hour_ms), PutBackStanding::claimed},
      {"hold to come", Json(now_ms + hour_ms), PutBackStanding::held},
  };
  const std::optional<test_support::StoredDocument> written = es.stored(index, "d1");
  ASSERT_TRUE(written.has_value());
  const Json stored = written->source;
  for (const auto& c : cases) {
    Json document = stored;
    if (c.held_until) document[put_back_fields::HELD_UNTIL] = *c.held_until;
    es.put_document(index, "d1", document);
    loop.run_until_complete([&]() -> host::Task<void> {
      const PutBackClaim claim = co_await maintenance->claim_duplicate_put_back("d1");
      EXPECT_EQ(claim.standing, c.standing) << c.name;
      // Held or not, the record is still there to settle.
      EXPECT_TRUE((co_await maintenance->load_duplicate_put_back("d1")).has_value()) << c.name;
    }());
  }
}

TEST_F(DedupePutBackRecords, ARecordAnEarlierVersionWroteIsReadUnmarkedAndTheIndexMappingGrows) {
  const std::string index = duplicate_put_back_index_name(INDEX);
  // The layout of the earlier version: the duplicate's id and the record, nothing else.
  es.create_index(index, {{"mappings",
                           {{"properties",
                             {{"duplicate_id", {{"type", "keyword"}}},
                              {"record", {{"type", "object"}, {"enabled", false}}}}}}}});
  es.put_document(index, "d0",
                  {{"duplicate_id", "d0"},
                   {"record",
                    {{"payload", {{"data", "tea"}}},
                     {"vector", {0.5, 0.25}},
                     {"kept", {{"id", "k0"}, {"content", "tea"}, {"metadata", Json::object()}}}}}});
  auto maintenance = store();

  loop.run_until_complete([&]() -> host::Task<void> {
    std::optional<DuplicatePutBack> old = co_await maintenance->load_duplicate_put_back("d0");
    EXPECT_TRUE(old.has_value());
    if (old) {
      EXPECT_EQ(old->kept.id, "k0");
      EXPECT_FALSE(old->kept_deleted_while_standing);
    }
    co_await maintenance->record_duplicate_put_back(record_of("d1", "ana", MemoryScope::USER));
    EXPECT_EQ((co_await maintenance->load_duplicate_put_backs(10)).size(), 2u);
    EXPECT_FALSE((co_await maintenance->load_duplicate_put_back("nobody")).has_value());
  }());
  const Json properties = es.mappings(index).at("properties");
  for (const char* field : {"kept_id", "user_id", "agent_id", "scopes"}) {
    EXPECT_EQ(properties.at(field).at("type"), "keyword") << field;
  }
  EXPECT_EQ(properties.at("kept_deleted_while_standing").at("type"), "boolean");
  EXPECT_EQ(properties.at("held_until").at("type"), "long");
}

// The owner's deletes through the client, or through the knowledge orchestrator over it (which
// deletes a captured scope by id, and tells the client it was the owner's scope).
enum class Road { client, orchestrator };

class OwnerDeleteRoads : public ::testing::TestWithParam<std::tuple<StoreRoad, Road>> {
 protected:
  PutBackRecordsOn on{std::get<0>(GetParam())};
};

TEST_P(OwnerDeleteRoads, AScopeOrQueryDeleteVoidsTheRecordsOfItsOwnerAndScopeOnlyWhenItRemovedARow) {
  ASSERT_NO_FATAL_FAILURE(on.start());
  auto& loop = on.loop;
  auto& maintenance = on.maintenance;
  auto& client = on.client;
  runtime_testing::Calls graph_calls;
  std::shared_ptr<clients::BaseMemoryClient> deleter = client;
  if (std::get<1>(GetParam()) == Road::orchestrator) {
    deleter = std::make_shared<knowledge::MemoryKnowledgeOrchestrator>(knowledge::MemoryKnowledgeOrchestratorArgs{
        .memory_client = client,
        .knowledge_client = std::make_shared<runtime_testing::ClosableKnowledgeClient>(&graph_calls)});
  }
  loop.run_until_complete([&]() -> host::Task<void> {
    co_await maintenance->record_duplicate_put_back(record_of("ana-user", "ana", MemoryScope::USER));
    co_await maintenance->record_duplicate_put_back(record_of("ana-assistant", "ana", MemoryScope::ASSISTANT));
    co_await maintenance->record_duplicate_put_back(record_of("bo-user", "bo", MemoryScope::USER));
  }());
  const std::set<std::string> all{"ana-user", "ana-assistant", "bo-user"};
  const std::set<MemoryScope> user_scope{MemoryScope::USER};
  const Json nobodys_topic{{"topic", "none"}};
  struct Step {
    const char* name;
    std::function<host::Task<void>()> act;
    std::set<std::string> left;
  };
  // Each step in turn, over what the steps before it left. A delete that removed nothing
  // changed nothing the owner saw: a duplicate a stopped run deleted may be held by nothing but
  // its record.
  const Step steps[] = {
      {"scope delete, nothing stored",
       [&]() -> host::Task<void> {
         (void)co_await deleter->delete_({.user_id = "ana", .agent_id = "bot", .scopes = user_scope});
       },
       all},
      {"query delete, nothing stored",
       [&]() -> host::Task<void> {
         (void)co_await deleter->delete_by_user_query({.query = "likes tea", .user_id = "bo", .agent_id = "bot"});
       },
       all},
      {"ana and bo store a memory each",
       [&]() -> host::Task<void> {
         for (const char* user : {"ana", "bo"}) {
           (void)co_await client->add({.user_id = user,
                                       .agent_id = "bot",
                                       .messages = std::vector{vesk_inference::Message::user("likes tea")},
                                       .scopes = user_scope,
                                       .infer = false});
         }
       },
       all},
      {"scope delete narrowed by metadata that matches nothing",
       [&]() -> host::Task<void> {
         (void)co_await deleter->delete_(
             {.user_id = "ana", .agent_id = "bot", .scopes = user_scope, .metadata = nobodys_topic});
       },
       all},
      {"query delete narrowed by metadata that matches nothing",
       [&]() -> host::Task<void> {
         (void)co_await deleter->delete_by_user_query(
             {.query = "likes tea", .user_id = "bo", .agent_id = "bot", .metadata = nobodys_topic});
       },
       all},
      {"scope delete that removes ana's memory",
       [&]() -> host::Task<void> {
         (void)co_await deleter->delete_({.user_id = "ana", .agent_id = "bot", .scopes = user_scope});
       },
       {"ana-assistant", "bo-user"}},
      {"query delete that removes bo's memory",
       [&]() -> host::Task<void> {
         (void)co_await deleter->delete_by_user_query({.query = "likes tea", .user_id = "bo", .agent_id = "bot"});
       },
       {"ana-assistant"}},
  };
  for (const Step& step : steps) {
    loop.run_until_complete(step.act());
    EXPECT_EQ(on.kept_ids(), step.left) << step.name;
    // Nothing the delete held is left held: what it did not void is put back at once.
    loop.run_until_complete([&]() -> host::Task<void> {
      for (const std::string& id : step.left)
        EXPECT_EQ((co_await maintenance->claim_duplicate_put_back(id)).standing, PutBackStanding::claimed)
            << step.name << ": " << id;
    }());
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnerDeleteRoads,
                         ::testing::Combine(::testing::ValuesIn(test_support::ALL_STORE_ROADS),
                                            ::testing::Values(Road::client, Road::orchestrator)),
                         [](const ::testing::TestParamInfo<std::tuple<StoreRoad, Road>>& info) {
                           return std::string(test_support::store_road_name(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == Road::client ? "Client" : "Orchestrator");
                         });

class HoldRoads : public ::testing::TestWithParam<StoreRoad> {
 protected:
  PutBackRecordsOn on{GetParam()};

  std::shared_ptr<OwnerDeletesReachPutBacks> records() const {
    return put_back_records_beside(on.client->engine()->vector_store());
  }
};

// The owner's scope delete, as it holds before listing and settles after: held records are not
// put back meanwhile, and a put-back that read its record before the hold fails its drop; a
// delete that removed nothing releases what it held (only at the version its hold wrote), one
// that removed a row voids it; a hold whose bound passed holds nothing.
TEST_P(HoldRoads, AHeldRecordWaitsUntilTheOwnersDeleteVoidsOrReleasesIt) {
  ASSERT_NO_FATAL_FAILURE(on.start());
  auto& loop = on.loop;
  auto& maintenance = on.maintenance;
  const std::set<MemoryScope> user_scope{MemoryScope::USER};
  const clients::OwnerDelete anas{.user_id = "ana", .agent_id = "bot", .scopes = user_scope};
  const auto long_bound = std::chrono::minutes(10);
  PutBackClaim before_hold;
  loop.run_until_complete([&]() -> host::Task<void> {
    co_await maintenance->record_duplicate_put_back(record_of("ana-user", "ana", MemoryScope::USER));
    co_await maintenance->record_duplicate_put_back(record_of("ana-assistant", "ana", MemoryScope::ASSISTANT));
    co_await maintenance->record_duplicate_put_back(record_of("bo-user", "bo", MemoryScope::USER));
    before_hold = co_await maintenance->claim_duplicate_put_back("ana-user");
  }());
  ASSERT_EQ(before_hold.standing, PutBackStanding::claimed);
  auto records_beside = records();
  ASSERT_NE(records_beside, nullptr);

  // Held: ana's user-scope record only.
  std::vector<clients::HeldPutBack> held;
  records_beside->owner_deleting(anas, long_bound, held);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].duplicate_id, "ana-user");
  loop.run_until_complete([&]() -> host::Task<void> {
    EXPECT_EQ((co_await maintenance->claim_duplicate_put_back("ana-user")).standing, PutBackStanding::held);
    EXPECT_EQ((co_await maintenance->claim_duplicate_put_back("ana-assistant")).standing, PutBackStanding::claimed);
    EXPECT_EQ((co_await maintenance->claim_duplicate_put_back("bo-user")).standing, PutBackStanding::claimed);
    // Read before the hold: its drop fails, and the record stays.
    EXPECT_FALSE(co_await maintenance->drop_claimed_duplicate_put_back("ana-user", before_hold));
  }());
  EXPECT_EQ(on.kept_ids(), (std::set<std::string>{"ana-user", "ana-assistant", "bo-user"}));

  // Removed nothing: released, and the record is put back at once.
  clients::OwnerDelete removed_nothing = anas;
  removed_nothing.held = held;
  records_beside->owner_deleted(removed_nothing);
  loop.run_until_complete([&]() -> host::Task<void> {
    EXPECT_EQ((co_await maintenance->claim_duplicate_put_back("ana-user")).standing, PutBackStanding::claimed);
  }());

  // A release after the record was held again leaves the later hold.
  std::vector<clients::HeldPutBack> first;
  std::vector<clients::HeldPutBack> second;
  records_beside->owner_deleting(anas, long_bound, first);
  records_beside->owner_deleting(anas, long_bound, second);
  clients::OwnerDelete first_done = anas;
  first_done.held = first;
  records_beside->owner_deleted(first_done);
  loop.run_until_complete([&]() -> host::Task<void> {
    EXPECT_EQ((co_await maintenance->claim_duplicate_put_back("ana-user")).standing, PutBackStanding::held);
  }());

  // Removed a row: voided, the held record with the others of the scope.
  clients::OwnerDelete removed_one = anas;
  removed_one.removed = {"m1"};
  removed_one.held = second;
  records_beside->owner_deleted(removed_one);
  EXPECT_EQ(on.kept_ids(), (std::set<std::string>{"ana-assistant", "bo-user"}));

  // A hold whose bound passed (its owner's delete died) holds nothing.
  std::vector<clients::HeldPutBack> lapsed;
  records_beside->owner_deleting({.user_id = "bo", .agent_id = "bot", .scopes = user_scope},
                                 std::chrono::milliseconds(0), lapsed);
  ASSERT_EQ(lapsed.size(), 1u);
  loop.run_until_complete([&]() -> host::Task<void> {
    EXPECT_EQ((co_await maintenance->claim_duplicate_put_back("bo-user")).standing, PutBackStanding::claimed);
  }());
}

// The next run meets the holds: a record held by a delete still under way waits (its duplicate
// stays deleted), and comes back once that delete, having removed nothing, releases it; one held
// by a delete that never ended (its process died) comes back once the hold's bound has passed.
TEST_P(HoldRoads, TheNextRunPutsBackWhatNoHoldUnderWayHolds) {
  ASSERT_NO_FATAL_FAILURE(on.start());
  auto& loop = on.loop;
  auto& maintenance = on.maintenance;
  const std::set<MemoryScope> user_scope{MemoryScope::USER};
  const clients::OwnerDelete anas{.user_id = "ana", .agent_id = "bot", .scopes = user_scope};
  std::string kept_id;
  loop.run_until_complete([&]() -> host::Task<void> {
    const std::vector<vesk_core::Chunk> added = co_await on.client->add({.user_id = "ana",
                                                                         .agent_id = "bot",
                                                                         .messages = std::vector{vesk_inference::Message::user("ana likes tea")},
                                                                         .scopes = user_scope,
                                                                         .infer = false});
    if (added.size() == 1) kept_id = added[0].id;
  }());
  ASSERT_FALSE(kept_id.empty());
  // A duplicate deleted in favour of the kept memory, which changed since the run read it ("tea"):
  // its record brings it back.
  auto left_by_a_run = [&](const std::string& duplicate) {
    DuplicatePutBack record = record_of(duplicate, "ana", MemoryScope::USER, kept_id);
    // As the stores keep it: of their length, and of length 1 (the embedded store scales).
    record.duplicate.vector = std::vector<float>(DIMS, 0.0F);
    record.duplicate.vector[0] = 1.0F;
    loop.run_until_complete(maintenance->record_duplicate_put_back(std::move(record)));
  };
  auto run = [&] {
    dedupe::SemanticMemoryDedupeJob job({.memory_client = on.client, .scanner = on.scanner});
    loop.run_until_complete([&]() -> host::Task<void> { (void)co_await job.run({.lookback_days = 0}); }());
  };
  left_by_a_run("d-held");
  // Reached once a record is kept (an embedded store makes its keeper with the first).
  auto records_beside = records();
  ASSERT_NE(records_beside, nullptr);
  std::vector<clients::HeldPutBack> held;
  records_beside->owner_deleting(anas, std::chrono::minutes(10), held);
  run();
  EXPECT_FALSE(on.stored("d-held")) << "put back under a hold";
  EXPECT_EQ(on.kept_ids(), std::set<std::string>{"d-held"});
  clients::OwnerDelete removed_nothing = anas;
  removed_nothing.held = held;
  records_beside->owner_deleted(removed_nothing);
  run();
  EXPECT_TRUE(on.stored("d-held")) << "not put back once released";
  EXPECT_EQ(on.kept_ids(), std::set<std::string>{});

  left_by_a_run("d-lapsed");
  std::vector<clients::HeldPutBack> never_released;
  records_beside->owner_deleting(anas, std::chrono::milliseconds(0), never_released);
  run();
  EXPECT_TRUE(on.stored("d-lapsed")) << "not put back once the hold's bound passed";
  EXPECT_EQ(on.kept_ids(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Roads, HoldRoads, ::testing::ValuesIn(test_support::ALL_STORE_ROADS),
                         [](const ::testing::TestParamInfo<StoreRoad>& info) {
                           return test_support::store_road_name(info.param);
                         });

// Each keeper reads its records in pages in duplicate id order, each page after the last id of
// the one before: every record once, whatever was written first.
TEST_P(HoldRoads, RecordsAreReadPageAfterPage) {
  ASSERT_NO_FATAL_FAILURE(on.start());
  std::vector<std::string> read;
  on.loop.run_until_complete([&]() -> host::Task<void> {
    for (const char* id : {"d3", "d1", "d5", "d2", "d4"})
      co_await on.maintenance->record_duplicate_put_back(record_of(id, "ana", MemoryScope::USER));
    std::string after;
    for (;;) {
      const std::vector<DuplicatePutBack> page = co_await on.maintenance->load_duplicate_put_backs_after(2, after);
      if (page.empty()) break;
      EXPECT_LE(page.size(), 2u);
      for (const DuplicatePutBack& record : page) read.push_back(record.duplicate.id);
      after = page.back().duplicate.id;
    }
  }());
  EXPECT_EQ(read, (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5"}));
}

class DeleteByIdRoads : public ::testing::TestWithParam<StoreRoad> {
 protected:
  PutBackRecordsOn on{GetParam()};
};

TEST_P(DeleteByIdRoads, ADeleteByIdVoidsTheRecordsOfTheDuplicatesItNames) {
  ASSERT_NO_FATAL_FAILURE(on.start());
  auto& loop = on.loop;
  auto& maintenance = on.maintenance;
  auto& client = on.client;
  loop.run_until_complete([&]() -> host::Task<void> {
    co_await maintenance->record_duplicate_put_back(record_of("d1", "ana", MemoryScope::USER));
    co_await maintenance->record_duplicate_put_back(record_of("d2", "ana", MemoryScope::USER));
    // An empty list names nothing.
    (void)co_await client->delete_({.memory_ids = std::vector<std::string>{}, .user_id = "ana", .agent_id = "bot"});
  }());
  EXPECT_EQ(on.kept_ids(), (std::set<std::string>{"d1", "d2"}));

  loop.run_until_complete([&]() -> host::Task<void> {
    // d1 is gone already (deleted by the run): the owner's delete of it is final all the same.
    (void)co_await client->delete_({.memory_ids = std::vector<std::string>{"d1"}, .user_id = "ana", .agent_id = "bot"});
  }());
  EXPECT_EQ(on.kept_ids(), (std::set<std::string>{"d2"}));
}

// The owner deleted the kept memory by id: a duplicate still stored was there to see, so its
// record is marked (it comes back once gone); one gone already may have gone first, when the
// owner saw one memory and deleted it, so its record is void.
TEST_P(DeleteByIdRoads, ADeleteOfTheKeptMemoryMarksTheRecordOfADuplicateStoredAndVoidsOneGone) {
  ASSERT_NO_FATAL_FAILURE(on.start());
  auto& loop = on.loop;
  auto& maintenance = on.maintenance;
  auto& client = on.client;
  std::map<std::string, std::string> id_of;
  std::optional<DuplicatePutBack> standing;
  loop.run_until_complete([&]() -> host::Task<void> {
    for (const char* text : {"ana likes tea", "ana likes coffee", "ana likes green tea"}) {
      const std::vector<vesk_core::Chunk> added =
          co_await client->add({.user_id = "ana",
                                .agent_id = "bot",
                                .messages = std::vector{vesk_inference::Message::user(text)},
                                .scopes = std::set<MemoryScope>{MemoryScope::USER},
                                .infer = false});
      if (added.size() == 1) id_of[text] = added[0].id;
    }
  }());
  ASSERT_EQ(id_of.size(), 3u);
  const std::string stored_duplicate = id_of.at("ana likes green tea");
  loop.run_until_complete([&]() -> host::Task<void> {
    co_await maintenance->record_duplicate_put_back(
        record_of(stored_duplicate, "ana", MemoryScope::USER, id_of.at("ana likes tea")));
    co_await maintenance->record_duplicate_put_back(
        record_of("gone-duplicate", "ana", MemoryScope::USER, id_of.at("ana likes coffee")));
    (void)co_await client->delete_({.memory_ids = std::vector<std::string>{id_of.at("ana likes tea"),
                                                                           id_of.at("ana likes coffee")},
                                    .user_id = "ana",
                                    .agent_id = "bot"});
    standing = co_await maintenance->load_duplicate_put_back(stored_duplicate);
  }());
  EXPECT_EQ(on.kept_ids(), (std::set<std::string>{stored_duplicate}));
  ASSERT_TRUE(standing.has_value());
  EXPECT_TRUE(standing->kept_deleted_while_standing);
}

INSTANTIATE_TEST_SUITE_P(Roads, DeleteByIdRoads, ::testing::ValuesIn(test_support::ALL_STORE_ROADS),
                         [](const ::testing::TestParamInfo<StoreRoad>& info) {
                           return test_support::store_road_name(info.param);
                         });

// A delete by id hands the records' check to a worker only where a record may be: once a store's
// side file is found missing, the store's next deletes skip it until this process keeps a record
// for it, as no other process can write one while the store holds its file. A run of another
// process, between two lives of the client's store, makes the side file all the same: the next
// life's delete finds it and voids what it names.
TEST(DeleteByIdOnAStoreFile, ReachesRecordsMadeLaterInThisProcessAndBetweenTwoLivesByAnotherProcess) {
  test_support::ElasticsearchServer es;
  test_support::MaintenanceStoreRoad road(StoreRoad::embedded_in_file, es, INDEX);
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  host::EventLoop loop;
  auto client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{
      .config = test_support::engine_config(
          {.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = road.vector_store(DIMS)})});
  const auto delete_named = [&](std::string id) {
    loop.run_until_complete([&]() -> host::Task<void> {
      (void)co_await client->delete_({.memory_ids = std::vector<std::string>{id}, .user_id = "ana", .agent_id = "bot"});
    }());
  };
  loop.run_until_complete([&]() -> host::Task<void> {
    (void)co_await client->add({.user_id = "ana",
                                .agent_id = "bot",
                                .messages = std::vector{vesk_inference::Message::user("likes chess")},
                                .infer = false});
  }());
  const std::string side_file = embedded_maintenance_side_file(road.store_file());
  delete_named("not-stored");  // finds the side file missing
  ASSERT_FALSE(std::filesystem::exists(side_file));

  // A record this process keeps afterwards, through the store the client writes to.
  {
    const std::shared_ptr<mem0::MemoryVectorStore> live = test_support::MaintenanceStoreRoad::embedded_store_of(*client);
    EmbeddedPutBackRecords::of(live)->keep(put_back_document_of(record_of("d7", "ana", MemoryScope::USER)));
  }
  delete_named("d7");
  {
    const std::shared_ptr<mem0::MemoryVectorStore> live = test_support::MaintenanceStoreRoad::embedded_store_of(*client);
    EXPECT_FALSE(EmbeddedPutBackRecords::kept_for(live)->load_one("d7").has_value()) << "the record made later was missed";
  }

  // The client's store lets its file go; a run of another process takes it and keeps two records.
  loop.run_until_complete(client->_cleanup_runtime_resources());
  const host::Value store_options = *road.vector_store(DIMS).find("config");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Synchronous work alone: no connection, thread or loop of the parent crosses the fork.
    try {
      const std::shared_ptr<mem0::MemoryVectorStore> store = mem0::MemoryVectorStore::from_options(store_options);
      for (const char* duplicate : {"d8", "d9"})
        EmbeddedPutBackRecords::of(store)->keep(put_back_document_of(record_of(duplicate, "ana", MemoryScope::USER)));
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process kept no record";

  delete_named("d9");  // the client's next life opens the store again
  loop.run_until_complete(client->_cleanup_runtime_resources());
  const std::shared_ptr<mem0::MemoryVectorStore> reopened = mem0::MemoryVectorStore::from_options(store_options);
  const std::shared_ptr<EmbeddedPutBackRecords> records = EmbeddedPutBackRecords::kept_for(reopened);
  ASSERT_NE(records, nullptr);
  EXPECT_FALSE(records->load_one("d9").has_value()) << "the other process's record of the deleted memory stands";
  EXPECT_TRUE(records->load_one("d8").has_value());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance::put_back_records_test
