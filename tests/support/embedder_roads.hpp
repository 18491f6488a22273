// An in-process engine over one of its stores with an embedder whose answers a test scripts,
// and the configuration that builds it.
//
//   auto embedder = std::make_shared<test_support::ScriptedEMInvoker>("embed-a");
//   MemoryManager manager({.config = test_support::embedder_road_config(servers, "memory", embedder)});
//   embedder->set_fault(test_support::EmbedderFault::nan);   // texts holding "POISON" now get a NaN
//
// The embedder hashes words into EMBEDDER_ROAD_DIMS slots (vesk_inference::HashingEMInvoker),
// turned by the slots its constructor names (another model of the same width), so a stored
// text is found first by its own words; a text holding FAULTY_TEXT_MARK gets the fault
// set, if any.
// Header-only: include it only in test binaries that link the memory library.
#pragma once

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"

namespace test_support {

inline constexpr std::size_t EMBEDDER_ROAD_DIMS = 8;
inline constexpr const char* FAULTY_TEXT_MARK = "POISON";

enum class EmbedderFault { none, too_wide, nan, infinity, minus_infinity, all_zeros, fewer_vectors };

class ScriptedEMInvoker : public vesk_inference::BaseEMInvoker {
 public:
  // `turn`: the slots every vector is turned by. Another turn is another model of the same
  // width: the same texts get other vectors.
  explicit ScriptedEMInvoker(std::string model_name, std::size_t turn = 0)
      : _model_name(std::move(model_name)), _turn(turn % EMBEDDER_ROAD_DIMS) {}

  std::string type_name() const override { return "ScriptedEMInvoker"; }
  const std::string& model_name() const noexcept override { return _model_name; }
  bool computes_locally() const noexcept override { return true; }
  // The answer the texts holding FAULTY_TEXT_MARK get from now on.
  void set_fault(EmbedderFault fault) noexcept { _fault.store(fault); }

 protected:
  host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts, host::Json,
                                                       host::Json) override {
    const EmbedderFault fault = _fault.load();
    std::vector<std::vector<double>> out;
    for (const std::string& text : texts) {
      std::vector<double> vector = vesk_inference::HashingEMInvoker::embed(text, EMBEDDER_ROAD_DIMS);
      std::rotate(vector.begin(), vector.begin() + static_cast<std::ptrdiff_t>(_turn), vector.end());
      if (fault == EmbedderFault::none || text.find(FAULTY_TEXT_MARK) == std::string::npos) {
        out.push_back(std::move(vector));
        continue;
      }
      switch (fault) {
        case EmbedderFault::too_wide: vector = vesk_inference::HashingEMInvoker::embed(text, 2 * EMBEDDER_ROAD_DIMS); break;
        case EmbedderFault::nan: vector[2] = std::numeric_limits<double>::quiet_NaN(); break;
        case EmbedderFault::infinity: vector[2] = std::numeric_limits<double>::infinity(); break;
        case EmbedderFault::minus_infinity: vector[2] = -std::numeric_limits<double>::infinity(); break;
        case EmbedderFault::all_zeros: vector.assign(EMBEDDER_ROAD_DIMS, 0.0); break;
        case EmbedderFault::fewer_vectors: continue;  // this text gets none
        case EmbedderFault::none: break;
      }
      out.push_back(std::move(vector));
    }
    co_return out;
  }

 private:
  std::string _model_name;
  std::size_t _turn;
  std::atomic<EmbedderFault> _fault{EmbedderFault::none};
};

// The options of the road's store `provider` ("memory" or "elasticsearch") at EMBEDDER_ROAD_DIMS,
// the "memory" store in the file `memory_store_path` when given.
inline host::Value::Map embedder_road_store_options(EngineRoadServers& servers, const std::string& provider,
                                                    const std::optional<std::string>& memory_store_path = std::nullopt) {
  host::Value::Map section = engine_road_store_options(servers, provider);
  section.insert_or_assign("embedding_model_dims", static_cast<std::int64_t>(EMBEDDER_ROAD_DIMS));
  if (memory_store_path) section.insert_or_assign("path", *memory_store_path);
  return section;
}

// Where a configuration keeps what embedder_road_config does not fix.
struct EmbedderRoadPlaces {
  std::optional<std::string> memory_store_path;  // the "memory" store's file; none: in memory
  std::optional<std::string> history_db_path;    // none: the history in memory
  std::optional<std::string> collection;         // none: ENGINE_ROAD_COLLECTION
};

// An engine configuration over the store `provider` with the embedder `embedder` (any
// embedding invoker of EMBEDDER_ROAD_DIMS), the language model the road's OpenAI stand-in.
inline vesk_memory::builder::MemoryManagerConfig embedder_road_config(
    EngineRoadServers& servers, const std::string& provider, std::shared_ptr<vesk_inference::BaseEMInvoker> embedder,
    const EmbedderRoadPlaces& places) {
  vesk_memory::builder::MemoryManagerConfigBuilder builder;
  host::Value::Map section = embedder_road_store_options(servers, provider, places.memory_store_path);
  if (places.collection) {
    section.insert_or_assign("collection_name", *places.collection);
    if (provider == "elasticsearch") {
      for (auto& [key, value] : servers.elasticsearch_target.store_options(*places.collection))
        section.insert_or_assign(key, value);
    }
  }
  if (places.history_db_path) builder.conversation_store_path(*places.history_db_path);
  builder.memory_store.register_(provider, section);
  builder.embedding.register_(std::move(embedder), {.embedding_dims = static_cast<std::int64_t>(EMBEDDER_ROAD_DIMS)});
  builder.llm.register_(std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
      .model_name = "gpt-test", .api_key = "sk-test", .base_url = servers.openai.base_url()}));
  return builder.build();
}

inline vesk_memory::builder::MemoryManagerConfig embedder_road_config(
    EngineRoadServers& servers, const std::string& provider, std::shared_ptr<vesk_inference::BaseEMInvoker> embedder,
    const std::optional<std::string>& memory_store_path = std::nullopt) {
  return embedder_road_config(servers, provider, std::move(embedder), EmbedderRoadPlaces{.memory_store_path = memory_store_path});
}

}  // namespace test_support
