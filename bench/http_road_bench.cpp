// The library's own cost on the HTTP road: each facade operation (add, search, list) of a
// MemoryManager talking to the loopback stand-in memory server, against the raw HTTP client
// sending the very requests that operation sent (method, target, headers and body, recorded
// by the stand-in) to the same server, each side on one kept-alive connection (checked before
// timing: a replay that differs is refused). "ratio_to_raw" is the facade's time over the raw
// time; what lies above 1.0 is the library's own work (validation, filters, mapping, result
// rows). The replay reads each answer whole and leaves it unparsed; "ratio_to_parsed" is the
// facade's time over a second replay that also decodes each answer (host::json_loads), the
// least any client of the service does with it. Reads answer the seeded user's rows; a facade
// call that gives back no rows is refused, as it would time no shaping.
//
// Instructions instead of time, which machine load does not distort: run under callgrind with
// collection off and name one side of one operation in VESK_BENCH_CALLGRIND_OP (add, search
// or list for the facade; raw_add, raw_search or raw_list for its replay; parsed_add,
// parsed_search or parsed_list for the replay that decodes); only that side's timed rounds are
// collected, on the thread that runs them (the stand-in server answers on its own thread,
// which is not collected):
//   VESK_BENCH_CALLGRIND_OP=search valgrind --tool=callgrind --collect-atstart=no \
//       build-release/bench/http_road_bench --benchmark_filter=BM_Search
// and divide the instructions by the count of collected operations the bench prints last.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "callgrind_op.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "http/client.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "host/event_loop.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"
#include "vesk_memory/utils/metadata.hpp"


namespace {

using host::Json;
using test_support::HttpRequest;
using vesk_memory::MemoryManager;

constexpr int OPS_PER_ROUND = 50;
constexpr const char* AGENT = "concierge";

// One facade call; answers the count of rows it gave back.
using Operation = std::function<host::Task<std::size_t>(MemoryManager&)>;

struct Road {
  test_support::LoopbackManagerEnv env;
  test_support::MemoryServer server{{.api_key = "server-key"}};
  MemoryManager manager{{.api_key = "server-key", .host = server.host()}};

  Road() {
    // A user with some memories, shaped as the user's own adds file them (the reads ask for
    // the user's lane by its metadata too), so reads return rows to shape.
    for (int i = 0; i < 20; ++i) {
      server.seed({{"memory", "Alice fact number " + std::to_string(i) + " about tea"},
                   {"user_id", "alice"},
                   {"agent_id", AGENT},
                   {"metadata", {{"source", "alice"}, {"target", AGENT}}}});
    }
  }

  // The requests one run of `op` sends, and the count of rows that run gave back.
  std::vector<HttpRequest> requests_of(host::EventLoop& loop, const Operation& op, std::size_t& rows) {
    server.http().clear_requests();
    rows = loop.run_until_complete(op(manager));
    return server.http().requests();
  }
};

// The raw side keeps one client, and so its connection, across rounds, as the manager does.
// With `parse`, each answer is also decoded as JSON, as any client of the service must.
host::Task<void> replay(http::AsyncClient& client, const std::vector<HttpRequest>& requests, int rounds,
                        bool parse = false) {
  for (int i = 0; i < rounds; ++i) {
    for (const HttpRequest& request : requests) {
      http::RequestOptions options{.headers = request.headers};
      if (!request.body.empty()) options.content = request.body;
      http::Response response = co_await client.request(request.method, request.target, std::move(options));
      if (parse) benchmark::DoNotOptimize(response.json());
    }
  }
}

host::Task<void> repeat(MemoryManager& manager, Operation op, int rounds) {
  for (int i = 0; i < rounds; ++i) (void)co_await op(manager);
}

// One side of one operation, timed, and collected by callgrind when VESK_BENCH_CALLGRIND_OP
// names it.
struct Side {
  explicit Side(std::string name) : collect(std::move(name)) {}
  vesk_bench::CallgrindOp collect;
  double seconds = 0.0;

  template <class F>
  void time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    collect.run(f, OPS_PER_ROUND);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// `body` with its write mark blanked: every add carries a mark of its own (its write's id), so two
// adds differ there and nowhere else; the replay resends the recorded one, of the same length.
std::string without_write_mark(std::string body) {
  const std::string key = "\"" + std::string(vesk_memory::utils::MEMORY_ADD_MARK_METADATA_KEY) + "\":\"";
  const std::size_t at = body.find(key);
  if (at == std::string::npos) return body;
  const std::size_t start = at + key.size();
  const std::size_t end = body.find('"', start);
  if (end != std::string::npos) body.replace(start, end - start, std::string(end - start, '-'));
  return body;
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
    if (a.method != b.method || a.target != b.target || without_write_mark(a.body) != without_write_mark(b.body) || !(a.headers == b.headers))
      return "the replay sends other bytes than the facade";
    if (a.connection != facade.front().connection || b.connection != replayed.front().connection)
      return "a side opened a new connection between requests";
  }
  return nullptr;
}

void run_ratio(benchmark::State& state, const std::string& name, const Operation& op) {
  Road road;
  // One loop for the whole run: the manager keeps its connections on the loop that opened them.
  host::EventLoop loop;
  std::size_t rows = 0;
  const std::vector<HttpRequest> requests = road.requests_of(loop, op, rows);
  // An empty answer would time a call that shapes no row.
  if (rows == 0) {
    state.SkipWithError("the facade gave back no rows");
    return;
  }
  http::AsyncClient raw({.base_url = road.server.host()});
  if (const char* unfair = unfair_replay(road, loop, raw, op, requests)) {
    state.SkipWithError(unfair);
    return;
  }
  Side facade(name);
  Side replayed("raw_" + name);
  Side parsed("parsed_" + name);
  for (auto _ : state) {
    facade.time([&] { loop.run_until_complete(repeat(road.manager, op, OPS_PER_ROUND)); });
    replayed.time([&] { loop.run_until_complete(replay(raw, requests, OPS_PER_ROUND)); });
    parsed.time([&] { loop.run_until_complete(replay(raw, requests, OPS_PER_ROUND, /*parse=*/true)); });
  }
  const double facade_s = facade.seconds;
  const double raw_s = replayed.seconds;
  loop.run_until_complete(road.manager.aclose());
  raw.close_idle_connections();
  loop.close();
  const double ops = static_cast<double>(state.iterations()) * OPS_PER_ROUND;
  state.counters["facade_us"] = facade_s / ops * 1e6;
  state.counters["raw_us"] = raw_s / ops * 1e6;
  state.counters["requests_per_op"] = static_cast<double>(requests.size());
  state.counters["rows_per_op"] = static_cast<double>(rows);
  state.counters["ratio_to_raw"] = raw_s > 0 ? facade_s / raw_s : 0;
  state.counters["ratio_to_parsed"] = parsed.seconds > 0 ? facade_s / parsed.seconds : 0;
}

void BM_Add(benchmark::State& state) {
  run_ratio(state, "add", [](MemoryManager& manager) -> host::Task<std::size_t> {
    co_return (co_await manager.add({.user_id = "bob",
                                .agent_id = AGENT,
                                .messages = std::vector<vesk_inference::Message>{
                                    vesk_inference::Message::user("Bob drinks black tea")}})).size();
  });
}

void BM_Search(benchmark::State& state) {
  run_ratio(state, "search", [](MemoryManager& manager) -> host::Task<std::size_t> {
    co_return (co_await manager.search({.query = "tea", .user_id = "alice", .agent_id = AGENT})).size();
  });
}

void BM_List(benchmark::State& state) {
  run_ratio(state, "list", [](MemoryManager& manager) -> host::Task<std::size_t> {
    co_return (co_await manager.list_memories({.user_id = "alice", .agent_id = AGENT})).size();
  });
}

BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

}  // namespace
