// The library's own cost on the HTTP road: each facade operation (add, search, list) of a
// MemoryManager talking to the loopback stand-in memory server, against the raw HTTP client
// sending the very requests that operation sent (method, target, headers and body, recorded
// by the stand-in) to the same server, each side on one kept-alive connection (checked before
// timing: a replay that differs is refused). "ratio_to_raw" is the facade's time over the raw
// time; what lies above 1.0 is the library's own work (validation, filters, mapping, result
// rows).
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

// The raw side keeps one client, and so its connection, across rounds, as the manager does.
host::Task<void> replay(http::AsyncClient& client, const std::vector<HttpRequest>& requests, int rounds) {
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

// Why the replay would not be the facade's own traffic, or nothing: over two rounds each side
// must send the same requests (method, target, headers, body) on one kept-alive connection.
const char* unfair_replay(Road& road, host::EventLoop& loop, http::AsyncClient& raw, const Operation& op,
                          const std::vector<HttpRequest>& requests) {
  road.server.http().clear_requests();
  loop.run_until_complete(repeat(road.manager, op, 2));
  const std::vector<HttpRequest> facade = road.server.http().requests();
  road.server.http().clear_requests();
  loop.run_until_complete(replay(raw, requests, 2));
  const std::vector<HttpRequest> replayed = road.server.http().requests();
  if (facade.size() != replayed.size()) return "the replay sends another number of requests";
  for (std::size_t i = 0; i < facade.size(); ++i) {
    const HttpRequest& a = facade[i];
    const HttpRequest& b = replayed[i];
    if (a.method != b.method || a.target != b.target || a.body != b.body || !(a.headers == b.headers))
      return "the replay sends other bytes than the facade";
    if (a.connection != facade.front().connection || b.connection != replayed.front().connection)
      return "a side opened a new connection between requests";
  }
  return nullptr;
}

void run_ratio(benchmark::State& state, const Operation& op) {
  Road road;
  // One loop for the whole run: the manager keeps its connections on the loop that opened them.
  host::EventLoop loop;
  const std::vector<HttpRequest> requests = road.requests_of(loop, op);
  http::AsyncClient raw({.base_url = road.server.host()});
  if (const char* unfair = unfair_replay(road, loop, raw, op, requests)) {
    state.SkipWithError(unfair);
    return;
  }
  double facade_s = 0.0;
  double raw_s = 0.0;
  for (auto _ : state) {
    facade_s += seconds_of([&] { loop.run_until_complete(repeat(road.manager, op, OPS_PER_ROUND)); });
    raw_s += seconds_of([&] { loop.run_until_complete(replay(raw, requests, OPS_PER_ROUND)); });
  }
  loop.run_until_complete(road.manager.aclose());
  raw.close_idle_connections();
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
