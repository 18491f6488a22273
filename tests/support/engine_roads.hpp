// The in-process engine behind a MemoryManager, over its two vector stores: the embedded
// "memory" store and the library's Elasticsearch store against the stand-in, or against a real
// cluster on the live road (support/elasticsearch_target.hpp).
//
//   test_support::EngineRoadServers servers;
//   vesk_memory::MemoryManager manager(test_support::engine_road_options(servers, "elasticsearch"));
//
//   test_support::EngineRoadServers live(test_support::ElasticsearchRoad::live);
//   if (const auto why = live.elasticsearch_target.unavailable()) GTEST_SKIP() << *why;
//
// The embedder is the local hashing one; the language model points at the stand-in
// OpenAI-compatible server (asked only by tests that add with inference on and script its
// answers).
// Header-only: include it only in test binaries that link the memory library.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/elasticsearch_target.hpp"
#include "support/memory_server.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace test_support {

inline constexpr int ENGINE_ROAD_DIMS = 64;
inline constexpr const char* ENGINE_ROAD_COLLECTION = "roads";

// What a road needs running while its manager lives. The Elasticsearch store goes to
// `elasticsearch_target`: the stand-in `elasticsearch`, or live a cluster (the stand-in then
// runs idle).
struct EngineRoadServers {
  explicit EngineRoadServers(ElasticsearchRoad road = ElasticsearchRoad::stand_in)
      : elasticsearch_target(elasticsearch, road) {}

  MemoryServer memory{{.api_key = "server-key"}};
  ElasticsearchServer elasticsearch;
  OpenAIServer openai{{.dimensions = ENGINE_ROAD_DIMS, .api_key = "sk-test"}};
  ElasticsearchTarget elasticsearch_target;
};

// The options of a road's memory store `store` ("memory" or "elasticsearch"), its vectors of
// ENGINE_ROAD_DIMS: what the engine's store gets, and what a test's own store of the same
// collection (another process's writer, say) must get too, or the index it makes refuses the
// engine's vectors.
inline host::Value::Map engine_road_store_options(EngineRoadServers& servers, const std::string& store) {
  host::Value::Map section{{"collection_name", ENGINE_ROAD_COLLECTION}, {"embedding_model_dims", ENGINE_ROAD_DIMS}};
  if (store == "elasticsearch") {
    for (auto& [key, value] : servers.elasticsearch_target.store_options(ENGINE_ROAD_COLLECTION))
      section.insert_or_assign(key, value);
  }
  return section;
}

// An engine configuration with the memory-store section `section` of the store `store`
// ("memory" or "elasticsearch"; engine_road_store_options, changed as a test needs), its
// history in memory or in the SQLite file `history_db_path`.
inline vesk_memory::builder::MemoryManagerConfig engine_road_config_with_section(
    EngineRoadServers& servers, const std::string& store, const host::Value::Map& section,
    const std::optional<std::string>& history_db_path = std::nullopt) {
  vesk_memory::builder::MemoryManagerConfigBuilder builder;
  if (history_db_path) builder.conversation_store_path(*history_db_path);
  builder.memory_store.register_(store, section);
  builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                  vesk_inference::HashingEMInvoker::Options{.dimensions = ENGINE_ROAD_DIMS}),
                              {.embedding_dims = ENGINE_ROAD_DIMS});
  builder.llm.register_(std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
      .model_name = "gpt-test", .api_key = "sk-test", .base_url = servers.openai.base_url()}));
  return builder.build();
}

// An engine configuration whose embedder and language model are both the OpenAI-compatible
// service at `models_base_url` (a road's stand-in, or a proxy in front of it, with "/v1"), each
// request of theirs limited to `model_timeout`, its memory store `store` with the section
// `section` (engine_road_store_options).
inline vesk_memory::builder::MemoryManagerConfig engine_road_config_with_models(
    const std::string& store, const host::Value::Map& section, const std::string& models_base_url,
    std::chrono::milliseconds model_timeout = std::chrono::minutes(10)) {
  vesk_memory::builder::MemoryManagerConfigBuilder builder;
  builder.memory_store.register_(store, section);
  builder.embedding.register_(
      std::make_shared<vesk_inference::OpenAIEMInvoker>(vesk_inference::OpenAIEMInvoker::Options{
          .model_name = "embed-test", .api_key = "sk-test", .base_url = models_base_url, .timeout = model_timeout}),
      {.embedding_dims = ENGINE_ROAD_DIMS});
  builder.llm.register_(std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
      .model_name = "gpt-test", .api_key = "sk-test", .base_url = models_base_url, .timeout = model_timeout}));
  return builder.build();
}

// The same with the road's own section, the "memory" store in memory or in the file
// `memory_store_path`.
inline vesk_memory::builder::MemoryManagerConfig engine_road_config(
    EngineRoadServers& servers, const std::string& store,
    const std::optional<std::string>& history_db_path = std::nullopt,
    const std::optional<std::string>& memory_store_path = std::nullopt) {
  host::Value::Map section = engine_road_store_options(servers, store);
  if (memory_store_path) section.insert_or_assign("path", *memory_store_path);
  return engine_road_config_with_section(servers, store, section, history_db_path);
}

inline vesk_memory::MemoryManager::Options engine_road_options(
    EngineRoadServers& servers, const std::string& store,
    const std::optional<std::string>& history_db_path = std::nullopt,
    const std::optional<std::string>& memory_store_path = std::nullopt) {
  return {.config = engine_road_config(servers, store, history_db_path, memory_store_path)};
}

// The rows' texts, sorted: what a road answered, whatever order the store ranked it in.
inline std::vector<std::string> sorted_contents(const std::vector<vesk_core::Chunk>& rows) {
  std::vector<std::string> texts;
  for (const vesk_core::Chunk& row : rows) texts.push_back(row.content.value_or("<none>"));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The memories of `user_id` and `agent_id` as a fresh manager on `options` lists them, id to
// text: what the store holds, whatever the manager under test answered or kept.
inline std::map<std::string, std::string> listed_by_fresh_manager(const vesk_memory::MemoryManager::Options& options,
                                                                  const std::string& user_id,
                                                                  const std::string& agent_id) {
  vesk_memory::MemoryManager fresh(options);
  const auto rows = run_task(fresh.list_memories({.user_id = user_id, .agent_id = agent_id}));
  run_task(fresh.aclose());
  std::map<std::string, std::string> texts;
  for (const auto& row : rows) texts[row.id] = row.content.value_or("");
  return texts;
}

}  // namespace test_support
