// The engine's delete_all over the library's Elasticsearch store: Elasticsearch answers ten
// rows to a search that asks for no size, so deleting "everything of an owner" must read the
// owner's rows to the end, across several pages, before it reports a count.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/vector_stores/list_all.hpp"
#include "mem0_sdk_compat_fixture.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/mem0_engine.hpp"

namespace {

using namespace compat_test;
using host::Json;
using host::Value;
using test_support::mem0_engine::run;

using EngineDeleteAllOnElasticsearch = CompatPatchesTest;

// `count` memories of one owner, stored straight into the store (no model, no embedder).
void seed(mem0::VectorStoreBase& store, const std::string& user_id, const std::string& agent_id, int count) {
  std::vector<std::vector<float>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string text = user_id + " " + agent_id + " fact " + std::to_string(i);
    vectors.push_back({1.0f, 0.0f});
    payloads.push_back({{"data", text},
                        {"hash", "h" + std::to_string(i)},
                        {"user_id", user_id},
                        {"agent_id", agent_id},
                        {"created_at", "2026-01-01T00:00:00+00:00"}});
    ids.push_back(user_id + "-" + agent_id + "-" + std::to_string(i));
  }
  store.insert(vectors, payloads, ids);
}

std::set<std::string> ids_of(mem0::VectorStoreBase& store, const Json& filters) {
  std::set<std::string> ids;
  for (const mem0::OutputData& row : mem0::list_all(store, filters)) ids.insert(row.id);
  return ids;
}

TEST_F(EngineDeleteAllOnElasticsearch, DeletesEveryRowOfTheOwnerAcrossPagesAndNoOtherOwners) {
  test_support::mem0_engine::EngineHarness h;
  test_support::ElasticsearchServer server;
  Value config = h.config();
  config["vector_store"] = Value::map(
      {{"provider", "elasticsearch"},
       {"config", Value::map({{"host", server.base_url()}, {"collection_name", "memories"}, {"embedding_model_dims", 2}})}});
  config["embedder"] = Value::map(
      {{"provider", "vesk_inference"},
       {"config", Value::map({{"em_invoker", Value(std::make_shared<test_support::FakeEMInvoker>())}})}});
  install_sdk_compat_patches(config, std::nullopt);
  auto memory = mem0::AsyncMemory::from_config(config);
  mem0::VectorStoreBase& store = *memory->vector_store();

  // Well past the ten rows of a default page and past one page of any walk.
  constexpr int OWNED = 253;
  seed(store, "u1", "a1", OWNED);
  seed(store, "u2", "a1", 4);   // another user of the same agent
  seed(store, "u10", "a1", 2);  // an identifier that merely starts like the owner's
  const std::set<std::string> others = ids_of(store, {{"user_id", "u2"}});
  ASSERT_EQ(ids_of(store, {{"user_id", "u1"}}).size(), static_cast<std::size_t>(OWNED));

  const Json answer = run(memory->delete_all(Value::map({{"user_id", "u1"}})));

  EXPECT_EQ(answer, (Json{{"message", "Memories deleted"}, {"deleted_count", OWNED}}));
  EXPECT_TRUE(ids_of(store, {{"user_id", "u1"}}).empty());
  EXPECT_EQ(ids_of(store, {{"user_id", "u2"}}), others);
  EXPECT_EQ(ids_of(store, {{"user_id", "u10"}}).size(), 2u);
  // Each deletion is recorded, the last page's too.
  const Json history = run(memory->history("u1-a1-" + std::to_string(OWNED - 1)));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.at(0).at("event"), "DELETE");
}

}  // namespace
