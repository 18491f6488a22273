// The Elasticsearch vector store against the loopback stand-in: one kNN search (k = 10 over
// 2,000 stored 64-dimension vectors) and one bulk insert of 200 memories, each reported as the
// ratio of the store's call to the raw HTTP round trip of the same request sent through the
// client's perform() (the floor the store's own work sits on); and the walk of a whole listing
// of 10,000 and 50,000 rows in pages of 100 (a point in time and search_after), in rows per
// second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "support/elasticsearch_server.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace {

using host::Json;
using vesk_memory::clients::ElasticsearchDB;

constexpr std::size_t DIMS = 64;
constexpr std::size_t STORED = 2'000;
constexpr std::size_t INSERTED = 200;

std::vector<float> random_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(DIMS);
  for (float& x : v) x = normal(random);
  return v;
}

Json payload(std::size_t i) {
  return {{"data", "memory number " + std::to_string(i)}, {"user_id", "u1"}, {"updated_at", "2024-01-01T00:00:00Z"}};
}

struct Setup {
  test_support::ElasticsearchServer server;
  std::unique_ptr<ElasticsearchDB> store;
  std::unique_ptr<elasticsearch::Elasticsearch> raw;
  std::mt19937 random{7};

  Setup() {
    store = std::make_unique<ElasticsearchDB>(host::Value::Map{
        {"host", server.base_url()}, {"collection_name", "memories"}, {"embedding_model_dims", static_cast<int>(DIMS)}});
    raw = std::make_unique<elasticsearch::Elasticsearch>(elasticsearch::ClientOptions{.hosts = {server.base_url()}});
  }

  std::vector<std::vector<float>> vectors(std::size_t n) {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(random_vector(random));
    return out;
  }
};

double seconds_of(const std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return seconds_of(std::chrono::steady_clock::now() - start);
}

void report(benchmark::State& state, double store_s, double raw_s) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["store_us"] = store_s / n * 1e6;
  state.counters["raw_us"] = raw_s / n * 1e6;
  state.counters["ratio_to_raw"] = raw_s > 0 ? store_s / raw_s : 0;
}

void BM_KnnSearch(benchmark::State& state) {
  Setup setup;
  std::vector<std::string> ids;
  std::vector<Json> payloads;
  for (std::size_t i = 0; i < STORED; ++i) {
    ids.push_back("m" + std::to_string(i));
    payloads.push_back(payload(i));
  }
  setup.store->insert(setup.vectors(STORED), payloads, ids);
  const std::vector<float> query = random_vector(setup.random);
  const Json filters = {{"user_id", "u1"}};
  setup.server.clear_requests();
  setup.store->search({.vectors = query, .filters = filters, .top_k = 10});
  const Json body = setup.server.requests("search").at(0).body;  // the very request the store sends
  double store_s = 0, raw_s = 0;
  for (auto _ : state) {
    store_s += timed([&] { benchmark::DoNotOptimize(setup.store->search({.vectors = query, .filters = filters, .top_k = 10})); });
    raw_s += timed([&] { benchmark::DoNotOptimize(setup.raw->perform("POST", "/memories/_search", nullptr, body)); });
    setup.server.clear_requests();
  }
  report(state, store_s, raw_s);
}
BENCHMARK(BM_KnnSearch)->Unit(benchmark::kMicrosecond);

void BM_BulkInsert(benchmark::State& state) {
  Setup setup;
  const auto vectors = setup.vectors(INSERTED);
  std::vector<std::string> ids;
  std::vector<Json> payloads;
  Json lines = Json::array();
  for (std::size_t i = 0; i < INSERTED; ++i) {
    ids.push_back("m" + std::to_string(i));
    payloads.push_back(payload(i));
    Json vector = Json::array();
    for (float x : vectors[i]) vector.push_back(static_cast<double>(x));
    lines.push_back({{"index", {{"_index", "memories"}, {"_id", ids.back()}}}});
    lines.push_back({{"vector", vector}, {"metadata", payloads.back()}});
  }
  double store_s = 0, raw_s = 0;
  for (auto _ : state) {
    store_s += timed([&] { setup.store->insert(vectors, payloads, ids); });
    // Same bulk body and the same refresh that follows it.
    raw_s += timed([&] {
      setup.raw->perform("POST", "/_bulk", nullptr, lines, elasticsearch::BodyFormat::ndjson);
      setup.raw->perform("POST", "/memories/_refresh");
    });
    setup.server.clear_requests();
  }
  report(state, store_s, raw_s);
}
BENCHMARK(BM_BulkInsert)->Unit(benchmark::kMicrosecond);

void BM_ListingWalk(benchmark::State& state) {
  Setup setup;
  const auto rows = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < rows; ++i) {
    // Straight into the stand-in: seeding through the store would dominate the set-up.
    setup.server.put_document("memories", "m" + std::to_string(i), {{"metadata", payload(i)}});
  }
  std::size_t walked = 0;
  for (auto _ : state) {
    const std::unique_ptr<mem0::ListCursor> cursor = setup.store->open_list_cursor({{"user_id", "u1"}});
    for (;;) {
      const std::size_t page = cursor->next(100).size();
      walked += page;
      if (page < 100) break;
    }
    setup.server.clear_requests();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(walked), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListingWalk)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
