// The Elasticsearch maintenance store's scan against the loopback stand-in: one whole scan of
// 20,000 rows through scan_page, reported as the ratio to the raw paged search the scan stands
// on: the very point-in-time open, search_after pages and close it sends, replayed through the
// client's perform() without turning hits into rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/event_loop.hpp"
#include "support/elasticsearch_server.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

namespace {

using host::Json;
using vesk_memory::memory_maintenance::ElasticsearchMemoryMaintenanceScanner;

constexpr int ROWS = 20'000;
// Large pages: the stand-in sorts the whole view for every page, which would otherwise swamp
// what is measured.
constexpr int PAGE_SIZE = 1'000;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t scan_all(ElasticsearchMemoryMaintenanceScanner& scanner) {
  host::EventLoop loop;
  std::size_t rows = 0;
  loop.run_until_complete([&]() -> host::Task<void> {
    for (int page = 1;; ++page) {
      auto batch = co_await scanner.scan_page({.page = page, .page_size = PAGE_SIZE});
      if (batch.empty()) break;
      rows += batch.size();
    }
  }());
  loop.close();
  return rows;
}

void BM_MaintenanceScan(benchmark::State& state) {
  test_support::ElasticsearchServer server;
  vesk_memory::clients::ElasticsearchDB store(
      host::Value::Map{{"host", server.base_url()}, {"collection_name", "memories"}, {"embedding_model_dims", 2}});
  for (int i = 0; i < ROWS; ++i) {
    const std::string stamp = "2024-05-01T10:00:00." + std::to_string(100000 + i % 900000) + "Z";
    server.put_document("memories", "m" + std::to_string(i),
                        {{"metadata",
                          {{"role", "user"}, {"source", "u" + std::to_string(i % 40)}, {"target", "a1"},
                           {"data", "memory " + std::to_string(i)}, {"created_at", stamp}, {"updated_at", stamp}}},
                         {"vector", {0.5, 0.5}}});
  }
  ElasticsearchMemoryMaintenanceScanner scanner(
      {.vector_store = host::Value::map(
           {{"provider", "elasticsearch"},
            {"config", host::Value::map({{"host", server.base_url()}, {"collection_name", "memories"}})}})});
  elasticsearch::Elasticsearch raw({.hosts = {server.base_url()}});

  // The scan's own requests, replayed below with a point in time of their own.
  server.clear_requests();
  if (scan_all(scanner) != ROWS) state.SkipWithError("the scan did not read every row");
  const auto searches = server.requests("search");

  double scan_s = 0, raw_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scan_all(scanner));
    scan_s += seconds_since(start);

    start = std::chrono::steady_clock::now();
    const std::string pit = raw.perform("POST", "/memories/_pit", {{"keep_alive", "1h"}}).body["id"];
    for (const auto& request : searches) {
      Json body = request.body;
      body["pit"]["id"] = pit;
      benchmark::DoNotOptimize(raw.perform("POST", "/_search", nullptr, body));
    }
    raw.perform("DELETE", "/_pit", nullptr, Json{{"id", pit}});
    raw_s += seconds_since(start);
    server.clear_requests();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = scan_s / n * 1e3;
  state.counters["raw_ms"] = raw_s / n * 1e3;
  state.counters["ratio_to_raw"] = raw_s > 0 ? scan_s / raw_s : 0;
}
BENCHMARK(BM_MaintenanceScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
