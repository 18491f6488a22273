// Search latency on the embedded default (MemoryManager -> in-process engine -> "memory" vector
// store, local hashing embedder) with 1k, 10k and 100k stored memories of one owner, and where
// the time goes: "embedder_share" is the time the embedder spent (measured inside it),
// "store_share" the time of the store's own search for the same query vector and owner
// filter (measured by calling the store directly), "library_share" the rest: the facade, the
// client's filters and read parameters, the engine's call shaping and the result rows.
// Memories are seeded straight into the engine's store, shaped like a row the engine wrote.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/base.hpp"
#include "support/loopback_manager_env.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/builder/memory_manager/builder.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_client.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

using host::Json;
using Clock = std::chrono::steady_clock;

constexpr int DIMS = 256;
constexpr const char* AGENT = "concierge";

// The hashing embedder, timing itself.
class TimedEmbedder : public vesk_inference::HashingEMInvoker {
 public:
  TimedEmbedder() : HashingEMInvoker(Options{.dimensions = DIMS}) {}
  std::atomic<std::int64_t> spent_ns{0};

 protected:
  host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts, Json hyperparameters,
                                                       Json trace_attributes) override {
    const auto start = Clock::now();
    auto vectors = co_await HashingEMInvoker::_invoke(std::move(texts), std::move(hyperparameters),
                                                      std::move(trace_attributes));
    spent_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    co_return vectors;
  }
};

// Never asked: the bench adds with inference off.
class UnusedLanguageModel : public vesk_inference::BaseLMInvoker {
 public:
  std::string type_name() const override { return "UnusedLanguageModel"; }
  const std::string& model_name() const noexcept override { return _name; }

 protected:
  host::Task<vesk_inference::LMOutput> _invoke(std::vector<vesk_inference::Message>,
                                               vesk_inference::LMInvokeOptions) override {
    throw host::RuntimeError("not used");
    co_return vesk_inference::LMOutput{};
  }

 private:
  std::string _name = "unused";
};

const char* const WORDS[] = {"tea", "coffee", "jazz", "chess", "Oslo", "nurse", "peanuts", "garden",
                             "cycling", "novels", "sushi", "piano", "hiking", "Berlin", "cats", "rain"};

std::string fact(std::size_t i) {
  return std::string("likes ") + WORDS[i % 16] + " and " + WORDS[(i / 16) % 16] + " note " + std::to_string(i);
}

void BM_EmbeddedSearch(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  test_support::LoopbackManagerEnv env;
  auto embedder = std::make_shared<TimedEmbedder>();
  vesk_memory::builder::MemoryManagerConfigBuilder builder;
  builder.memory_store.register_("memory", host::Value::Map{{"collection_name", "bench"}, {"embedding_model_dims", DIMS}});
  builder.embedding.register_(embedder, {.embedding_dims = DIMS});
  builder.llm.register_(std::make_shared<UnusedLanguageModel>());
  vesk_memory::MemoryManager manager({.config = builder.build()});
  host::EventLoop loop;

  // One real add, then copies of its stored row.
  const auto added = loop.run_until_complete(manager.add(
      {.user_id = "alice", .agent_id = AGENT,
       .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(fact(0))}, .infer = false}));
  auto* client = dynamic_cast<vesk_memory::clients::Mem0SDKClient*>(manager.memory_client().get());
  if (added.empty() || client == nullptr || !client->engine()) {
    state.SkipWithError("the embedded default did not start");
    return;
  }
  const auto store = client->engine()->vector_store();
  const Json row = store->get(added[0].id)->payload;
  for (std::size_t begin = 1; begin < stored; begin += 1000) {
    std::vector<std::vector<float>> vectors;
    std::vector<Json> payloads;
    std::vector<std::string> ids;
    for (std::size_t i = begin; i < std::min(stored, begin + 1000); ++i) {
      Json payload = row;
      payload["data"] = fact(i);
      const auto v = vesk_inference::HashingEMInvoker::embed(fact(i), DIMS);
      vectors.emplace_back(v.begin(), v.end());
      payloads.push_back(std::move(payload));
      ids.push_back("seed-" + std::to_string(i));
    }
    store->insert(vectors, payloads, ids);
  }

  const std::string query = "which drinks does she like";
  const auto query_vector = vesk_inference::HashingEMInvoker::embed(query, DIMS);
  double total_s = 0.0;
  double store_s = 0.0;
  embedder->spent_ns = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto rows = loop.run_until_complete(
        manager.search({.query = query, .user_id = "alice", .agent_id = AGENT, .top_k = 10}));
    total_s += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(rows);

    const auto store_start = Clock::now();
    auto hits = store->search({.query = query,
                               .vectors = std::vector<float>(query_vector.begin(), query_vector.end()),
                               .filters = Json{{"user_id", "alice"}, {"agent_id", AGENT}},
                               .top_k = 10});
    store_s += std::chrono::duration<double>(Clock::now() - store_start).count();
    benchmark::DoNotOptimize(hits);
  }
  loop.run_until_complete(manager.aclose());
  loop.close();

  const double n = static_cast<double>(state.iterations());
  const double embed_s = static_cast<double>(embedder->spent_ns.load()) / 1e9;
  state.counters["search_us"] = total_s / n * 1e6;
  state.counters["embedder_share"] = embed_s / total_s;
  state.counters["store_share"] = store_s / total_s;
  state.counters["library_share"] = 1.0 - (embed_s + store_s) / total_s;
}

BENCHMARK(BM_EmbeddedSearch)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
