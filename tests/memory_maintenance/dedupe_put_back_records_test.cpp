// The dedupe job's put-back records, as the maintenance store keeps them (in an index beside the
// Elasticsearch memory index, in a table beside the embedded store in memory or in a file) and
// as the owner's deletes through the in-process client reach them: records an earlier version
// wrote in Elasticsearch are still read (unmarked) and the index's mapping is brought up to
// date; on every store, a scope or query delete (through the client, or the knowledge
// orchestrator over it) voids the records of its owner and scope only, and only when it removed
// a row; a delete by id voids the records of the duplicates it names, and leaves the others.
#include <gtest/gtest.h>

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
#include "memory_maintenance/runtime_fakes.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/maintenance_store_roads.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"
#include "vesk_memory/clients/owner_delete.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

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
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnerDeleteRoads,
                         ::testing::Combine(::testing::ValuesIn(test_support::ALL_STORE_ROADS),
                                            ::testing::Values(Road::client, Road::orchestrator)),
                         [](const ::testing::TestParamInfo<std::tuple<StoreRoad, Road>>& info) {
                           return std::string(test_support::store_road_name(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == Road::client ? "Client" : "Orchestrator");
                         });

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

INSTANTIATE_TEST_SUITE_P(Roads, DeleteByIdRoads, ::testing::ValuesIn(test_support::ALL_STORE_ROADS),
                         [](const ::testing::TestParamInfo<StoreRoad>& info) {
                           return test_support::store_road_name(info.param);
                         });

}  // namespace
}  // namespace vesk_memory::memory_maintenance::put_back_records_test
