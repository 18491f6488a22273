// A store records the embedder that wrote it (model, endpoint, width) with its data: the
// embedded store in its SQLite file (store_records), Elasticsearch in the index mapping's
// "_meta". Reopened by a manager whose embedder differs (same width), the first operation is
// refused with MemoryConfigurationError naming both embedders and what to do; by the same
// embedder, it is taken. A store an earlier version wrote (no record) is confirmed by embedding
// a few of its stored texts: its own embedder is served and recorded at once, another of the
// same width is refused before any answer. The record survives the Elasticsearch online
// migration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/vector_stores/store_records.hpp"
#include "sqlite/connection.hpp"
#include "support/embedder_roads.hpp"
#include "support/engine_config.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_migration.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace store_embedder_record_test {
namespace {

using host::Json;
using test_support::EngineRoadServers;
using test_support::ScriptedEMInvoker;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
constexpr const char* FIRST = "Alice drinks green tea";
constexpr const char* SECOND = "Alice plays chess on sundays";

struct Store {
  const char* name;
  const char* provider;
};

void PrintTo(const Store& store, std::ostream* out) { *out << store.name; }

const Store STORES[] = {{"EmbeddedInFile", "memory"}, {"Elasticsearch", "elasticsearch"}};

// Two models of one width: the same texts get other vectors.
struct Model {
  const char* name;
  std::size_t turn;
};
const Model EMBED_A{"embed-a", 0};
const Model EMBED_B{"embed-b", 3};

Json embedder_record(const Model& model) {
  return Json{{"provider", "vesk_inference"},
              {"model", model.name},
              {"dims", test_support::EMBEDDER_ROAD_DIMS},
              {"endpoint", ""}};
}

host::Task<std::vector<Chunk>> add(MemoryManager& manager, std::string text) {
  co_return co_await manager.add(
      {.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user(std::move(text))}, .infer = false});
}

// The texts a search of `text` finds, best first; the manager is closed after.
host::Task<std::vector<std::string>> found_then_close(MemoryManager& manager, std::string text) {
  std::vector<std::string> texts;
  for (const Chunk& row :
       co_await manager.search({.query = std::move(text), .user_id = USER, .agent_id = AGENT, .threshold = 0.0}))
    texts.push_back(row.content.value_or(""));
  co_await manager.aclose();
  co_return texts;
}

host::Task<std::size_t> add_then_close(MemoryManager& manager, std::string text) {
  const std::size_t added = (co_await add(manager, std::move(text))).size();
  co_await manager.aclose();
  co_return added;
}

// The first operation's refusal, if any; the manager is closed after.
host::Task<std::optional<std::string>> first_refusal(MemoryManager& manager) {
  std::optional<std::string> refused;
  try {
    (void)co_await manager.search({.query = FIRST, .user_id = USER, .agent_id = AGENT});
  } catch (const MemoryConfigurationError& e) {
    refused = e.message();
    EXPECT_EQ(e.debug_info().value("constraint", ""), "one_embedder_per_store");
  }
  co_await manager.aclose();
  co_return refused;
}

// The migration's lease when no other process runs maintenance.
class UncontestedLease final : public clients::IndexMigrationLease {
 public:
  host::Task<void> acquire() override { co_return; }
  host::Task<void> renew() override { co_return; }
  host::Task<void> release() override { co_return; }
};

class StoreEmbedderRecord : public ::testing::TestWithParam<Store> {
 protected:
  bool elasticsearch() const { return std::string(GetParam().provider) == "elasticsearch"; }

  MemoryManager manager_with(const Model& model) {
    std::optional<std::string> path;
    if (!elasticsearch()) path = file.string();
    return MemoryManager({.config = test_support::embedder_road_config(
                              servers, GetParam().provider,
                              std::make_shared<ScriptedEMInvoker>(model.name, model.turn), path)});
  }

  // The record the store keeps, as stored; null when it has none.
  Json recorded() {
    if (elasticsearch()) return server_meta().value(EMBEDDER_META, Json());
    auto db = sqlite::connect(file.string(), std::chrono::seconds(5));
    const std::optional<std::string> text =
        mem0::store_records::read(*db, std::string("embedder.") + test_support::ENGINE_ROAD_COLLECTION);
    db->close();
    return text ? Json::parse(*text) : Json();
  }

  Json server_meta() {
    return servers.elasticsearch.mappings(test_support::ENGINE_ROAD_COLLECTION).value("_meta", Json::object());
  }

  // The store as the previous version left it: its rows, and no record of its embedder (a file
  // without the store_records table; an index whose mapping has no "_meta"), written again in
  // place.
  void as_previous_version_wrote_it() {
    if (!elasticsearch()) {
      auto db = sqlite::connect(file.string(), std::chrono::seconds(5));
      db->execute("DROP TABLE store_records");
      db->close();
      return;
    }
    const std::string index = test_support::ENGINE_ROAD_COLLECTION;
    Json mappings = servers.elasticsearch.mappings(index);
    mappings.erase("_meta");
    std::vector<std::pair<std::string, Json>> documents;
    for (const std::string& id : servers.elasticsearch.document_ids(index))
      documents.emplace_back(id, servers.elasticsearch.stored(index, id)->source);
    ::elasticsearch::Elasticsearch client({.hosts = {servers.elasticsearch.base_url()}});
    client.indices().delete_({.index = index});
    servers.elasticsearch.create_index(index, Json{{"mappings", mappings}});
    for (const auto& [id, source] : documents) servers.elasticsearch.put_document(index, id, source);
  }

  static constexpr const char* EMBEDDER_META = "vesk_embedder";
  test_support::LoopbackManagerEnv env;
  EngineRoadServers servers;
  test_support::TempDir dir;
  std::filesystem::path file = dir.path() / "memories.db";
};

TEST_P(StoreEmbedderRecord, AnotherEmbedderIsRefusedNamedTheSameIsTaken) {
  {
    MemoryManager writer = manager_with(EMBED_A);
    EXPECT_EQ(run_task(add_then_close(writer, FIRST)), 1u);
  }
  EXPECT_EQ(recorded(), embedder_record(EMBED_A));

  {
    MemoryManager other = manager_with(EMBED_B);
    const std::optional<std::string> refused = run_task(first_refusal(other));
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("model 'embed-a'"), std::string::npos) << *refused;
    EXPECT_NE(refused->find("model 'embed-b'"), std::string::npos) << *refused;
    EXPECT_NE(refused->find("Configure the embedder that wrote it"), std::string::npos) << *refused;
  }
  // Refused before it wrote anything: the record and the rows are as they were.
  EXPECT_EQ(recorded(), embedder_record(EMBED_A));

  MemoryManager again = manager_with(EMBED_A);
  const std::vector<std::string> found = run_task(found_then_close(again, FIRST));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], FIRST);
}

TEST_P(StoreEmbedderRecord, AStoreOfThePreviousVersionIsConfirmedByItsTextsBeforeAnyAnswer) {
  {
    MemoryManager writer = manager_with(EMBED_A);
    EXPECT_EQ(run_task(add_then_close(writer, FIRST)), 1u);
    MemoryManager second = manager_with(EMBED_A);
    EXPECT_EQ(run_task(add_then_close(second, SECOND)), 1u);
  }
  as_previous_version_wrote_it();
  ASSERT_TRUE(recorded().is_null());

  {
    // Another model of the same width: refused by name, before any answer, recording nothing.
    MemoryManager other = manager_with(EMBED_B);
    const std::optional<std::string> refused = run_task(first_refusal(other));
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->find("model 'embed-b'"), std::string::npos) << *refused;
    EXPECT_NE(refused->find("keeps no record of its embedder, and its vectors are another embedder's"),
              std::string::npos)
        << *refused;
  }
  ASSERT_TRUE(recorded().is_null());

  {
    // Its own embedder: served, and recorded by the taking itself (a read writes no memory).
    MemoryManager reader = manager_with(EMBED_A);
    const std::vector<std::string> found = run_task(found_then_close(reader, FIRST));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], FIRST);
  }
  EXPECT_EQ(recorded(), embedder_record(EMBED_A));
  if (elasticsearch()) EXPECT_EQ(server_meta().size(), 1u) << server_meta().dump();

  MemoryManager other = manager_with(EMBED_B);
  EXPECT_TRUE(run_task(first_refusal(other)).has_value());
  MemoryManager same = manager_with(EMBED_A);
  const std::vector<std::string> found = run_task(found_then_close(same, SECOND));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], SECOND);
}

TEST_P(StoreEmbedderRecord, ANewStoreIsTakenByAnyEmbedderAndRecordsItWithItsFirstWrite) {
  {
    // Nothing to compare by: taken, and nothing written by a read.
    MemoryManager reader = manager_with(EMBED_B);
    EXPECT_TRUE(run_task(found_then_close(reader, FIRST)).empty());
  }
  EXPECT_TRUE(recorded().is_null());
  {
    MemoryManager writer = manager_with(EMBED_B);
    EXPECT_EQ(run_task(add_then_close(writer, FIRST)), 1u);
  }
  EXPECT_EQ(recorded(), embedder_record(EMBED_B));
}

TEST_P(StoreEmbedderRecord, AStoreWithoutARecordOrTextsToCompareByIsNamedInAWarningAndTaken) {
  if (!elasticsearch()) GTEST_SKIP() << "the stand-in index lets a test store rows without their text";
  {
    MemoryManager writer = manager_with(EMBED_A);
    EXPECT_EQ(run_task(add_then_close(writer, FIRST)), 1u);
  }
  as_previous_version_wrote_it();
  const std::string index = test_support::ENGINE_ROAD_COLLECTION;
  for (const std::string& id : servers.elasticsearch.document_ids(index)) {
    Json source = servers.elasticsearch.stored(index, id)->source;
    source["metadata"].erase("data");
    servers.elasticsearch.put_document(index, id, source);
  }

  test_support::LogCapture logs;
  {
    MemoryManager other = manager_with(EMBED_B);
    EXPECT_FALSE(run_task(first_refusal(other)).has_value());
  }
  const std::string named = "The Elasticsearch index '" + index +
                            "' keeps no record of its embedder and its memories hold no text to compare";
  const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                          [&](const std::string& text) { return text.find(named) != std::string::npos; }))
      << ::testing::PrintToString(warnings);
  EXPECT_TRUE(recorded().is_null());  // taken as before: recorded by its next write
}

TEST_P(StoreEmbedderRecord, TheOnlineMigrationOfAnIndexKeepsItsRecord) {
  if (!elasticsearch()) GTEST_SKIP() << "the online migration moves Elasticsearch indexes";
  // An index of an earlier layout (no date forms, no companions), written by embed-a.
  servers.elasticsearch.create_index(
      test_support::ENGINE_ROAD_COLLECTION,
      Json{{"mappings",
            {{"properties",
              {{"text", {{"type", "text"}}},
               {"vector",
                {{"type", "dense_vector"}, {"dims", test_support::EMBEDDER_ROAD_DIMS}, {"index", true}, {"similarity", "cosine"}}},
               {"metadata", {{"type", "object"}}}}}}}});
  {
    MemoryManager writer = manager_with(EMBED_A);
    EXPECT_EQ(run_task(add_then_close(writer, FIRST)), 1u);
  }
  ASSERT_EQ(recorded(), embedder_record(EMBED_A));

  host::Value::Map options = test_support::embedder_road_store_options(servers, "elasticsearch");
  options.insert_or_assign("auto_create_index", host::Value(false));
  auto store = std::make_shared<clients::ElasticsearchDB>(std::move(options));
  const clients::IndexMigrationReport report =
      run_task(clients::migrate_memory_index(store, std::make_shared<UncontestedLease>()));
  EXPECT_EQ(report.total, 1);
  // The name now stands for the new index.
  ASSERT_FALSE(servers.elasticsearch.document_ids(test_support::ENGINE_ROAD_COLLECTION +
                                                  std::string(clients::MIGRATED_INDEX_SUFFIX))
                   .empty());

  MemoryManager other = manager_with(EMBED_B);
  const std::optional<std::string> refused = run_task(first_refusal(other));
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("model 'embed-a'"), std::string::npos) << *refused;
  MemoryManager same = manager_with(EMBED_A);
  const std::vector<std::string> found = run_task(found_then_close(same, FIRST));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], FIRST);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreEmbedderRecord, ::testing::ValuesIn(STORES),
                         [](const ::testing::TestParamInfo<Store>& info) { return std::string(info.param.name); });

// One model at one endpoint is one embedder, whichever class calls it: the engine's own
// "openai" provider and a registered OpenAI invoker of the same model at the same endpoint
// (its base URL spelt otherwise) take each other's store; at another endpoint it is another.
TEST(EmbedderIdentity, OneModelAtOneEndpointIsOneEmbedderWhicheverClassCallsIt) {
  test_support::LoopbackManagerEnv env;
  EngineRoadServers servers;
  test_support::TempDir dir;
  host::Value::Map section = test_support::engine_road_store_options(servers, "memory");
  section.insert_or_assign("path", (dir.path() / "memories.db").string());
  const host::Value native = test_support::engine_config(
      {.openai_base_url = servers.openai.base_url(),
       .dims = test_support::ENGINE_ROAD_DIMS,
       .vector_store = host::Value::map({{"provider", "memory"}, {"config", host::Value(section)}})});
  {
    MemoryManager engine_route({.config = native});
    EXPECT_EQ(run_task(add_then_close(engine_route, FIRST)), 1u);
  }
  std::string spelt_otherwise = servers.openai.base_url() + "/";
  for (std::size_t i = 0; i < spelt_otherwise.find("://"); ++i)
    spelt_otherwise[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(spelt_otherwise[i])));
  {
    MemoryManager invoker_route(
        {.config = test_support::engine_road_config_with_models("memory", section, spelt_otherwise)});
    const std::vector<std::string> found = run_task(found_then_close(invoker_route, FIRST));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], FIRST);
  }
  MemoryManager elsewhere(
      {.config = test_support::engine_road_config_with_models("memory", section, "http://127.0.0.1:9/v1")});
  const std::optional<std::string> refused = run_task(first_refusal(elsewhere));
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("at 'http://127.0.0.1:9/v1'"), std::string::npos) << *refused;
}

}  // namespace
}  // namespace store_embedder_record_test
}  // namespace vesk_memory
