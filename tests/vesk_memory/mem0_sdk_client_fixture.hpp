// An in-process engine client over the loopback stand-ins: Elasticsearch for the memories (the
// library's own store, through the compatibility layer) and the OpenAI-compatible server for
// the model and the embeddings. Memories are seeded straight into the index, so each test says
// exactly what is stored.
//
//   SdkClientEnv env;
//   env.seed("m1", "likes tea", env.user_lane());
//   auto rows = test_support::run_task(env.client->list_memories({.user_id = "u1"}));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::clients::testing {

using host::Json;
using host::Value;

// A client leaves the compatibility patches installed when it closes (other live clients may
// rely on them), so a test that builds one changes the engine's process-wide extension points.
// Every test of this binary ends by removing them, through the patches' own full removal: the
// next test, whichever it is, starts from the engine's own extension points.
class SdkCompatPatchesRemovedAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { uninstall_sdk_compat_patches(); }
};
inline const bool SDK_COMPAT_PATCHES_REMOVED_AFTER_EACH_TEST = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SdkCompatPatchesRemovedAfterEachTest);
  return true;
}();

// A cursor dropped without close() releases its point in time from a detached job; the job
// must end (and log what it logs) before the next test starts capturing.
class DetachedJobsSettledAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { host::wait_for_detached_jobs(); }
};
inline const bool DETACHED_JOBS_SETTLED_AFTER_EACH_TEST = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DetachedJobsSettledAfterEachTest);
  return true;
}();

inline constexpr int SDK_DIMS = 16;
inline const std::string SDK_INDEX = "memories";
inline const std::string SDK_CLIENT_LOGGER = "Mem0SDKClient";

struct SdkClientEnv {
  test_support::ElasticsearchServer es;
  test_support::OpenAIServer openai{{.dimensions = SDK_DIMS, .api_key = "sk-test"}};
  // Creates the memory index with the store's own mapping before anything is seeded.
  ElasticsearchDB index_creator{Value::Map{
      {"host", es.base_url()}, {"collection_name", SDK_INDEX}, {"embedding_model_dims", SDK_DIMS}}};

  // The index records the engine's embedder, as an index this version wrote does: a client
  // takes it without first comparing stored vectors, so a test sees its own requests alone.
  const bool embedder_recorded = [this] {
    index_creator.use_embedder({.provider = "openai",
                                .model = "embed-test",
                                .dims = SDK_DIMS,
                                .endpoint = vesk_inference::endpoint_identity(openai.base_url())},
                               true);
    return true;
  }();

  // The engine configuration; `store` replaces the vector-store section when given.
  Value config(std::optional<Value> store = std::nullopt) const {
    return test_support::engine_config(
        {.openai_base_url = openai.base_url(),
         .dims = SDK_DIMS,
         .vector_store =
             store ? *store : test_support::elasticsearch_vector_store(es.base_url(), SDK_INDEX, SDK_DIMS)});
  }

  std::unique_ptr<Mem0SDKClient> make_client(int min_payloads_for_parallel_parse = 4,
                                             std::optional<Value> store = std::nullopt) const {
    // The default limits, widened on a slow build or a busy machine: a walk over ten thousand
    // rows must not meet them there.
    return std::make_unique<Mem0SDKClient>(
        Mem0SDKClient::Options{.config = config(std::move(store)),
                               .timeout_sec = test_support::scaled_seconds(Mem0SDKClient::Options{}.timeout_sec),
                               .min_payloads_for_parallel_parse = min_payloads_for_parallel_parse});
  }

  // Payload of a user-lane row of u1 with a1 (the pair as stored by an add).
  static Json user_lane(Json extra = Json::object()) {
    Json payload = {{"user_id", "u1"}, {"agent_id", "a1"}, {"role", "user"},
                    {"source", "u1"},  {"target", "a1"},   {"created_at", "2025-01-01T00:00:00+00:00"}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return payload;
  }
  // Payload of an assistant-lane row of u1 with a1: the pair swapped.
  static Json assistant_lane(Json extra = Json::object()) {
    Json payload = {{"user_id", "a1"}, {"agent_id", "u1"}, {"role", "assistant"},
                    {"source", "a1"},  {"target", "u1"},   {"created_at", "2025-01-01T00:00:00+00:00"}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return payload;
  }

  // One memory document as the store writes it: "vector" (the stand-in's embedding of the
  // text) and "metadata" (the payload with "data" = text).
  static Json document(const std::string& text, Json payload) {
    payload["data"] = text;
    Json vector = Json::array();
    for (double x : test_support::OpenAIServer::embedding_for(text, SDK_DIMS)) vector.push_back(x);
    return {{"vector", std::move(vector)}, {"metadata", std::move(payload)}};
  }

  // Stores one memory document (see document()).
  void seed(const std::string& id, const std::string& text, Json payload) {
    es.put_document(SDK_INDEX, id, document(text, std::move(payload)));
  }

  bool stored(const std::string& id) const { return es.stored(SDK_INDEX, id).has_value(); }
};

// The ids of rows, in their order.
inline std::vector<std::string> ids_of(const std::vector<vesk_core::Chunk>& rows) {
  std::vector<std::string> ids;
  for (const vesk_core::Chunk& row : rows) ids.push_back(row.id);
  return ids;
}

}  // namespace vesk_memory::clients::testing
