// The in-process engine's native configuration with its model and embedder on the loopback
// OpenAI-compatible stand-in (model "gpt-test", embedder "embed-test", key "sk-test").
//
//   host::Value config = test_support::engine_config(
//       {.openai_base_url = openai.base_url(), .dims = 8,
//        .vector_store = test_support::memory_vector_store(8), .history_db_path = path});
#pragma once

#include <string>
#include <utility>

#include "host/value.hpp"

namespace test_support {

// The engine's own in-memory store.
inline host::Value memory_vector_store(int dims) {
  return host::Value::map({{"provider", "memory"}, {"config", host::Value::map({{"embedding_model_dims", dims}})}});
}

// An Elasticsearch store at `host` (a base URL such as the stand-in's).
inline host::Value elasticsearch_vector_store(std::string host, std::string collection_name, int dims) {
  return host::Value::map({{"provider", "elasticsearch"},
                           {"config", host::Value::map({{"host", std::move(host)},
                                                        {"collection_name", std::move(collection_name)},
                                                        {"embedding_model_dims", dims}})}});
}

struct EngineConfigArgs {
  std::string openai_base_url;
  int dims = 8;
  host::Value vector_store;
  host::Value history_db_path = ":memory:";
};

inline host::Value engine_config(EngineConfigArgs args) {
  return host::Value::map(
      {{"vector_store", std::move(args.vector_store)},
       {"llm", host::Value::map({{"provider", "openai"},
                                 {"config", host::Value::map({{"model", "gpt-test"},
                                                              {"api_key", "sk-test"},
                                                              {"openai_base_url", args.openai_base_url}})}})},
       {"embedder", host::Value::map({{"provider", "openai"},
                                      {"config", host::Value::map({{"model", "embed-test"},
                                                                   {"api_key", "sk-test"},
                                                                   {"embedding_dims", args.dims},
                                                                   {"openai_base_url", args.openai_base_url}})}})},
       {"history_db_path", std::move(args.history_db_path)}});
}

}  // namespace test_support
