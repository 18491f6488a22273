// N clients, each on a loop of its own thread (N managers' model invokers), each with M calls
// at once to one endpoint that answers every call DELAY after it came, under the process's one
// bound of connections to that origin. Reports the wall time of a round, the most descriptors
// open at once above what the process held before ("peak_fds_over_baseline": each connection
// counts twice, as the stand-in endpoint answers from this process; never above twice the
// bound), and "ratio_to_latency_bound": the round's time over the least a
// bounded pool can take, the calls passing BOUND at a time, each DELAY long.
//
//   build-release/bench/model_connections_bench --benchmark_filter=BM_ModelConnections
#include <benchmark/benchmark.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "http/client.hpp"
#include "support/http_server.hpp"
#include "support/open_descriptors.hpp"

namespace {

using test_support::HttpReply;
using test_support::HttpRequest;

constexpr std::size_t BOUND = 64;
constexpr auto DELAY = std::chrono::milliseconds(20);

using test_support::open_descriptors;

// The most descriptors open at once while it runs, looked at every millisecond.
class DescriptorPeak {
 public:
  DescriptorPeak()
      : _thread([this] {
          while (!_stop.load()) {
            _peak.store(std::max(_peak.load(), open_descriptors()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  std::size_t stop() {
    _stop.store(true);
    _thread.join();
    return _peak.load();
  }

 private:
  std::atomic<bool> _stop{false};
  std::atomic<std::size_t> _peak{0};
  std::thread _thread;
};

// An endpoint that answers each call DELAY after it came.
HttpReply delayed_answer(const HttpRequest&) {
  const auto due = std::chrono::steady_clock::now() + DELAY;
  return HttpReply::deferred([due](HttpReply& reply) {
    if (std::chrono::steady_clock::now() < due) return false;
    reply = HttpReply::json({{"ok", true}});
    return true;
  });
}

host::Task<void> calls(http::AsyncClient& client, int count) {
  std::vector<host::Task<http::Response>> all;
  for (int i = 0; i < count; ++i) {
    all.push_back(client.post("v1/embeddings", {.json = host::Json{{"input", "tea"}}, .replay_safe = true}));
  }
  co_await host::gather(std::move(all));
}

void BM_ModelConnections(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = static_cast<int>(state.range(1));
  test_support::HttpServer server;
  server.route("POST", "/v1/embeddings", delayed_answer);
  std::vector<std::unique_ptr<http::AsyncClient>> pool;
  for (int i = 0; i < clients; ++i) {
    pool.push_back(std::make_unique<http::AsyncClient>(
        http::ClientOptions{.base_url = server.base_url(), .max_connections_per_origin = BOUND, .max_idle_per_origin = BOUND}));
  }
  const std::size_t baseline = open_descriptors();
  std::size_t peak = baseline;
  double wall_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    DescriptorPeak watch;
    std::vector<std::thread> loops;
    for (auto& client : pool) {
      loops.emplace_back([&client, per_client] {
        host::EventLoop loop;
        loop.run_until_complete(calls(*client, per_client));
        loop.close();
      });
    }
    for (std::thread& loop : loops) loop.join();
    peak = std::max(peak, watch.stop());
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double total_calls = static_cast<double>(clients) * per_client;
  const double least = std::ceil(total_calls / static_cast<double>(BOUND)) * std::chrono::duration<double>(DELAY).count();
  state.counters["peak_fds_over_baseline"] = static_cast<double>(peak - baseline);
  state.counters["ratio_to_latency_bound"] = wall_seconds / static_cast<double>(state.iterations()) / least;
  state.counters["calls"] = benchmark::Counter(total_calls, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ModelConnections)
    ->ArgsProduct({{1, 8}, {16, 250}})
    ->ArgNames({"clients", "calls_each"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
