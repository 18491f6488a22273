// N adds with inference at once (N = 1, 4, 16) against a loopback OpenAI-compatible endpoint
// that answers every call (chat and embeddings) a fixed delay after it came, through a proxy
// that holds each answer. Model calls of different operations run side by side, so N adds take
// about the time of one: "ratio_to_one_add" is the wall time of the N adds over that of one add
// timed alone in the same round, and should stay within 1.5. Each add is of an owner of its
// own (no earlier memories to reconcile), with the in-process engine's embedded store.
//
//   build-release/bench/concurrent_inferred_add_bench
//
// Notes (release preset, 8-core machine shared with other builds, DELAY = 100 ms; an add of a
// fresh owner asks two calls in turn, the facts and their embedding, so one add takes ~205 ms):
//   N = 1:  adds_at_once 205 ms, ratio_to_one_add 1.00
//   N = 4:  adds_at_once 206 ms, ratio_to_one_add 1.01
//   N = 16: adds_at_once 214 ms, ratio_to_one_add 1.05
// With each model client's connections pooled (at most 64 in flight per endpoint, reused while
// the endpoint keeps them; 16 adds stay well within it), at load average 3.5, then 12-16:
//   N = 1:  adds_at_once 206 ms, ratio_to_one_add 1.00   (208 ms, 1.00)
//   N = 4:  adds_at_once 206 ms, ratio_to_one_add 1.01   (222 ms, 1.06)
//   N = 16: adds_at_once 213 ms, ratio_to_one_add 1.04   (238 ms, 1.12)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "support/env.hpp"
#include "support/fault_proxy.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

using host::Json;
using vesk_memory::MemoryManager;

constexpr auto DELAY = std::chrono::milliseconds(100);
constexpr const char* AGENT = "concierge";

// One answer serves both of an add's prompts: the facts, and the plan to add them.
std::string one_fact(const Json&) {
  return R"({"facts": ["Likes green tea"], "memory": [{"text": "Likes green tea", "event": "ADD"}]})";
}

struct Road {
  test_support::LoopbackManagerEnv env;
  test_support::OpenAIServer openai{{.dimensions = test_support::ENGINE_ROAD_DIMS, .api_key = "sk-test"}};
  test_support::FaultProxy proxy{openai.base_url()};
  MemoryManager manager{{.config = test_support::engine_road_config_with_models(
                             "memory",
                             {{"collection_name", "bench"}, {"embedding_model_dims", test_support::ENGINE_ROAD_DIMS}},
                             proxy.base_url() + "/v1")}};
  int owners = 0;

  Road() {
    openai.set_chat_responder(one_fact);
    proxy.add_rule({.fault = test_support::Fault::slow, .delay = DELAY, .times = test_support::FaultRule::ALWAYS});
  }

  host::Task<std::size_t> add_one() {
    const std::string user = "owner-" + std::to_string(owners++);
    co_return (co_await manager.add({.user_id = user,
                                     .agent_id = AGENT,
                                     .messages = std::vector{vesk_inference::Message::user("I like green tea")},
                                     .scopes = std::set{vesk_memory::MemoryScope::USER}}))
        .size();
  }

  // `count` adds at once; the number of memories they stored.
  host::Task<std::size_t> add_at_once(int count) {
    std::vector<host::Task<std::size_t>> adds;
    for (int i = 0; i < count; ++i) adds.push_back(add_one());
    std::size_t stored = 0;
    for (std::size_t n : co_await host::gather(std::move(adds))) stored += n;
    co_return stored;
  }
};

double seconds_of(host::EventLoop& loop, Road& road, int count, std::size_t& stored) {
  const auto start = std::chrono::steady_clock::now();
  stored = loop.run_until_complete(road.add_at_once(count));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InferredAddsAtOnce(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Road road;
  host::EventLoop loop;
  std::size_t stored = 0;
  seconds_of(loop, road, 1, stored);  // the engine starts, the connections open
  double one = 0;
  double many = 0;
  for (auto _ : state) {
    one += seconds_of(loop, road, 1, stored);
    if (stored != 1) state.SkipWithError("one add stored no memory");
    many += seconds_of(loop, road, count, stored);
    if (stored != static_cast<std::size_t>(count)) state.SkipWithError("the adds stored fewer memories");
  }
  loop.run_until_complete(road.manager.aclose());
  loop.close();
  const double rounds = static_cast<double>(state.iterations());
  state.counters["one_add_ms"] = one / rounds * 1e3;
  state.counters["adds_at_once_ms"] = many / rounds * 1e3;
  state.counters["ratio_to_one_add"] = one > 0 ? many / one : 0;
}

BENCHMARK(BM_InferredAddsAtOnce)->Arg(1)->Arg(4)->Arg(16)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
