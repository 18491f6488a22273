// The library's own cost on the HTTP road: each facade operation (add, search, list) of a
// MemoryManager talking to the loopback stand-in memory server, against the raw HTTP client
// sending the very requests that operation sent (method, target, headers and body, recorded
// by the stand-in) to the same server. "ratio_to_raw" is the facade's time over the raw time;
// what lies above 1.0 is the library's own work (validation, filters, mapping, result rows).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "http/client.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "host/event_loop.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

using host::Json;
using test_support::HttpRequest;
using vesk_memory::MemoryManager;

constexpr int OPS_PER_ROUND = 50;
constexpr const char* AGENT = "concierge";

using Operation = std::function<host::Task<void>(MemoryManager&)>;

struct Road {
  test_support::LoopbackManagerEnv env;
  test_support::MemoryServer server{{.api_key = "server-key"}};
  MemoryManager manager{{.api_key = "server-key", .host = server.host()}};

  Road() {
    // A user with some memories, so reads return rows to shape.
    for (int i = 0; i < 20; ++i) {
      server.seed({{"memory", "Alice fact number " + std::to_string(i) + " about tea"},
                   {"user_id", "alice"},
                   {"agent_id", AGENT},
                   {"metadata", Json::object()}});
    }
  }

  // The requests one run of `op` sends.
  std::vector<HttpRequest> requests_of(host::EventLoop& loop, const Operation& op) {
    server.http().clear_requests();
    loop.run_until_complete(op(manager));
    return server.http().requests();
  }
};

host::Task<void> replay(std::string host, std::vector<HttpRequest> requests, int rounds) {
  http::AsyncClient client({.base_url = host});
  for (int i = 0; i < rounds; ++i) {
    for (const HttpRequest& request : requests) {
      http::RequestOptions options{.headers = request.headers};
      if (!request.body.empty()) options.content = request.body;
      (void)co_await client.request(request.method, request.target, std::move(options));
    }
  }
}

host::Task<void> repeat(MemoryManager& manager, Operation op, int rounds) {
  for (int i = 0; i < rounds; ++i) co_await op(manager);
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_ratio(benchmark::State& state, const Operation& op) {
  Road road;
  // One loop for the whole run: the manager keeps its connections on the loop that opened them.
  host::EventLoop loop;
  const std::vector<HttpRequest> requests = road.requests_of(loop, op);
  double facade_s = 0.0;
  double raw_s = 0.0;
  for (auto _ : state) {
    facade_s += seconds_of([&] { loop.run_until_complete(repeat(road.manager, op, OPS_PER_ROUND)); });
    raw_s += seconds_of([&] { loop.run_until_complete(replay(road.server.host(), requests, OPS_PER_ROUND)); });
  }
  loop.run_until_complete(road.manager.aclose());
  loop.close();
  const double ops = static_cast<double>(state.iterations()) * OPS_PER_ROUND;
  state.counters["facade_us"] = facade_s / ops * 1e6;
  state.counters["raw_us"] = raw_s / ops * 1e6;
  state.counters["requests_per_op"] = static_cast<double>(requests.size());
  state.counters["ratio_to_raw"] = raw_s > 0 ? facade_s / raw_s : 0;
}

void BM_Add(benchmark::State& state) {
  run_ratio(state, [](MemoryManager& manager) -> host::Task<void> {
    (void)co_await manager.add({.user_id = "bob",
                                .agent_id = AGENT,
                                .messages = std::vector<vesk_inference::Message>{
                                    vesk_inference::Message::user("Bob drinks black tea")}});
  });
}

void BM_Search(benchmark::State& state) {
  run_ratio(state, [](MemoryManager& manager) -> host::Task<void> {
    (void)co_await manager.search({.query = "tea", .user_id = "alice", .agent_id = AGENT});
  });
}

void BM_List(benchmark::State& state) {
  run_ratio(state, [](MemoryManager& manager) -> host::Task<void> {
    (void)co_await manager.list_memories({.user_id = "alice", .agent_id = AGENT});
  });
}

BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

}  // namespace
