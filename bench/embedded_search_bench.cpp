// The embedded default (MemoryManager -> in-process engine -> "memory" vector store, local
// hashing embedder) with memories of one owner, seeded straight into the engine's store shaped
// like a row the engine wrote.
//
// BM_EmbeddedSearch: search latency at 1k, 10k and 100k memories, and where the time goes:
// "embedder_share" is the time the embedder spent (measured inside it), "store_share" the time
// of the store's own search for the same query vector with the filter the client sends
// (recorded from the client's own call), "library_share" the rest.
//
// BM_EmbeddedRoad: at 1k memories, side by side in one run: the store's search with the
// client's filter, the embedding of the query, the full client search, an add without
// inference, a 10-row and a 100-row listing. "own_*_us" is the library's own time per
// operation: the operation's wall time minus the time spent inside the store and inside the
// embedder during it (both measured inside them, in the same run); "own_*_cpu_us" the same
// from the process's CPU time instead of wall time, so waiting for a worker thread to wake up
// does not count.
//
// Instructions instead of time, which machine load does not distort: run under callgrind with
// collection off and name one operation (store_search, embed_query, search, add, list10,
// list100) in VESK_BENCH_CALLGRIND_OP; only that operation is collected, on the thread that
// runs it (callgrind collects per thread: jobs handed to worker threads are not counted):
//   VESK_BENCH_CALLGRIND_OP=search valgrind --tool=callgrind --collect-atstart=no \
//       build-release/bench/embedded_search_bench --benchmark_filter=BM_EmbeddedRoad
// and divide the instructions by the count of collected operations the bench prints last.
// With VESK_BENCH_COUNT_ALLOCS set, "allocs_*" counts the allocations (operator new, every
// thread) per operation.
// VESK_BENCH_ROAD_OP=<name> (same names) runs only that operation in each iteration, so a
// whole-process profile (perf record -g) sees one operation alone; the others report 0.
//
// Where the worker road's extra time goes (1k memories, a 10-row search, one parse job):
// instructions (callgrind) are within 3% of the loop road's, so the extra is not work done
// twice. The hand-off's two wake-ups are off the path: the client says a parse job is coming
// before the engine reads (host::expect_to_thread), so the worker is awake when the job is posted
// (post to job start: about 2 us), and the loop waits awake for the job's end (job end to the
// caller resumed: 5-7 us). What is left is moving the rows between cores: the 10 payloads parse
// in 12-14 us on the worker against 3-4 us on the loop that built them, and the loop's first
// pass over the worker's rows (deduplication) takes 6-7 us against under 1 us. That depends on
// where the two threads run: over process runs the default road's search ranges from 1.1x to
// 2.5x the loop road's on this virtual machine, whose cores do not share their caches alike.
// thread_handoff_bench's BM_ToThreadAfterLoopWork measures the hand-off of an empty job alone.
// Parsing where the payloads were built costs no hop; from DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE
// payloads on the client parses in a worker job to keep the loop free.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alloc_count.hpp"
#include "callgrind_op.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/loopback_manager_env.hpp"
#include "unused_language_model.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/configuration/mem0_config_compiler.hpp"
#include "vesk_memory/memory_manager.hpp"


namespace {

using host::Json;
using Clock = std::chrono::steady_clock;

constexpr int DIMS = 256;
constexpr const char* AGENT = "concierge";
constexpr const char* COLLECTION = "bench";
constexpr const char* TIMED_STORE_CLASS = "bench.TimedMemoryStore";

std::int64_t ns_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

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
    spent_ns += ns_since(start);
    co_return vectors;
  }
};

// The engine's "memory" store, timing its own reads and writes and keeping the filters of the
// last search it was asked.
class TimedMemoryStore : public mem0::MemoryVectorStore {
 public:
  TimedMemoryStore()
      : MemoryVectorStore(Options{.collection_name = COLLECTION, .embedding_model_dims = DIMS}) {}
  std::atomic<std::int64_t> spent_ns{0};

  Json last_search_filters() {
    std::lock_guard lock(_mutex);
    return _last_search_filters;
  }

  std::vector<mem0::OutputData> search(const mem0::VectorSearchArgs& args) override {
    {
      std::lock_guard lock(_mutex);
      _last_search_filters = args.filters;
    }
    const auto start = Clock::now();
    auto hits = MemoryVectorStore::search(args);
    spent_ns += ns_since(start);
    return hits;
  }
  std::vector<mem0::OutputData> list(const mem0::VectorListArgs& args) override {
    const auto start = Clock::now();
    auto rows = MemoryVectorStore::list(args);
    spent_ns += ns_since(start);
    return rows;
  }
  std::optional<mem0::OutputData> get(const std::string& vector_id) override {
    const auto start = Clock::now();
    auto row = MemoryVectorStore::get(vector_id);
    spent_ns += ns_since(start);
    return row;
  }
  void insert(const std::vector<std::vector<float>>& vectors, const std::vector<Json>& payloads,
              const std::vector<std::string>& ids) override {
    const auto start = Clock::now();
    MemoryVectorStore::insert(vectors, payloads, ids);
    spent_ns += ns_since(start);
  }

 private:
  std::mutex _mutex;
  Json _last_search_filters;
};

const char* const WORDS[] = {"tea", "coffee", "jazz", "chess", "Oslo", "nurse", "peanuts", "garden",
                             "cycling", "novels", "sushi", "piano", "hiking", "Berlin", "cats", "rain"};

std::string fact(std::size_t i) {
  return std::string("likes ") + WORDS[i % 16] + " and " + WORDS[(i / 16) % 16] + " note " + std::to_string(i);
}

// Routes the "memory" provider to the timed store while alive.
class TimedStoreRoute {
 public:
  TimedStoreRoute() : _previous(*mem0::VectorStoreFactory::provider_to_class().get("memory")) {
    mem0::register_class(TIMED_STORE_CLASS, mem0::VectorStoreClass([this](const host::Value&) {
                           store = std::make_shared<TimedMemoryStore>();
                           return std::static_pointer_cast<mem0::VectorStoreBase>(store);
                         }));
    mem0::VectorStoreFactory::provider_to_class().set("memory", TIMED_STORE_CLASS);
  }
  ~TimedStoreRoute() {
    mem0::VectorStoreFactory::provider_to_class().set("memory", _previous);
    mem0::unregister_class(TIMED_STORE_CLASS);
  }
  std::shared_ptr<TimedMemoryStore> store;

 private:
  host::Value _previous;
};

// A started embedded default holding `stored` memories of one owner.
struct Road {
  test_support::LoopbackManagerEnv env;
  TimedStoreRoute route;
  std::shared_ptr<TimedEmbedder> embedder = std::make_shared<TimedEmbedder>();
  std::unique_ptr<vesk_memory::MemoryManager> manager;
  host::EventLoop loop;

  // `min_payloads_for_parallel_parse`: the client's option (the default hands rows to worker
  // threads from 4 on); INT_MAX parses every answer on the loop.
  bool start(std::size_t stored,
             int min_payloads_for_parallel_parse = vesk_memory::clients::DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE) {
    vesk_memory::builder::MemoryManagerConfigBuilder builder;
    builder.memory_store.register_("memory", host::Value::Map{{"collection_name", COLLECTION},
                                                              {"embedding_model_dims", DIMS}});
    builder.embedding.register_(embedder, {.embedding_dims = DIMS});
    builder.llm.register_(std::make_shared<vesk_bench::UnusedLanguageModel>());
    vesk_memory::MemoryManager::Collaborators collaborators;
    collaborators.client_factory = [min_payloads_for_parallel_parse](auto, auto instruction, auto,
                                                                      vesk_memory::builder::MemoryConfigInput config) {
      const auto& object = std::get<vesk_memory::builder::MemoryManagerConfig>(config);
      return std::make_shared<vesk_memory::clients::Mem0SDKClient>(vesk_memory::clients::Mem0SDKClient::Options{
          .config = vesk_memory::backends::compile_public_payload_to_mem0_config(object.to_dict(),
                                                                                 object.get_backend_options()),
          .instruction = std::move(instruction),
          .min_payloads_for_parallel_parse = min_payloads_for_parallel_parse});
    };
    manager = std::make_unique<vesk_memory::MemoryManager>(
        vesk_memory::MemoryManager::Options{.config = builder.build()}, std::move(collaborators));

    // One real add, then copies of its stored row.
    const auto added = loop.run_until_complete(manager->add(
        {.user_id = "alice", .agent_id = AGENT,
         .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(fact(0))}, .infer = false}));
    if (added.empty() || !route.store) return false;
    const Json row = *route.store->get(added[0].id)->payload;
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
      route.store->insert(vectors, payloads, ids);
    }
    return true;
  }

  // The filters the client sends the store for this owner's search.
  Json client_search_filters() {
    loop.run_until_complete(manager->search({.query = "tea", .user_id = "alice", .agent_id = AGENT}));
    return route.store->last_search_filters();
  }

  ~Road() {
    if (manager) loop.run_until_complete(manager->aclose());
    loop.close();
  }
};

std::vector<float> query_vector(const std::string& query) {
  const auto v = vesk_inference::HashingEMInvoker::embed(query, DIMS);
  return {v.begin(), v.end()};
}

void BM_EmbeddedSearch(benchmark::State& state) {
  Road road;
  if (!road.start(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("the embedded default did not start");
    return;
  }
  const Json filters = road.client_search_filters();
  const std::string query = "which drinks does she like";
  const std::vector<float> vector = query_vector(query);
  double total_s = 0.0;
  double store_s = 0.0;
  road.embedder->spent_ns = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto rows = road.loop.run_until_complete(
        road.manager->search({.query = query, .user_id = "alice", .agent_id = AGENT, .top_k = 10}));
    total_s += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(rows);

    const auto store_start = Clock::now();
    auto hits = road.route.store->MemoryVectorStore::search(
        {.query = query, .vectors = vector, .filters = filters, .top_k = 10});
    store_s += std::chrono::duration<double>(Clock::now() - store_start).count();
    benchmark::DoNotOptimize(hits);
  }

  const double n = static_cast<double>(state.iterations());
  const double embed_s = static_cast<double>(road.embedder->spent_ns.load()) / 1e9;
  state.counters["search_us"] = total_s / n * 1e6;
  state.counters["embedder_share"] = embed_s / total_s;
  state.counters["store_share"] = store_s / total_s;
  state.counters["library_share"] = 1.0 - (embed_s + store_s) / total_s;
}

BENCHMARK(BM_EmbeddedSearch)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// CPU time of the whole process (every thread), in nanoseconds.
double process_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The C allocator merges the small blocks an operation freed only at the next large request,
// whichever operation makes it: each timed operation makes one before its time ends, so it pays
// for its own frees and never for those of the operation before it.
void settle_freed_blocks() {
  void* large = std::malloc(64 * 1024);
  benchmark::DoNotOptimize(large);
  std::free(large);
}

// Wall and process CPU time of one operation, and the time the store and the embedder spent
// inside it. The operation named in VESK_BENCH_CALLGRIND_OP is also the one callgrind collects.
struct OpTimer {
  explicit OpTimer(std::string name) : collect(std::move(name)) {
    const char* only = std::getenv("VESK_BENCH_ROAD_OP");
    runs = only == nullptr || *only == '\0' || collect.name() == only;
  }
  vesk_bench::CallgrindOp collect;
  bool runs = true;
  double wall_ns = 0;
  double cpu_ns = 0;
  double inside_ns = 0;
  double allocations = 0;

  template <class Call>
  void time(Road& road, Call&& call) {
    if (!runs) return;
    const std::int64_t inside_before = road.route.store->spent_ns + road.embedder->spent_ns;
    const double cpu_before = process_cpu_ns();
    const std::uint64_t allocations_before = vesk_bench::allocations_so_far();
    const auto start = Clock::now();
    collect.run([&] {
      call();
      settle_freed_blocks();
    });
    wall_ns += static_cast<double>(ns_since(start));
    allocations += static_cast<double>(vesk_bench::allocations_so_far() - allocations_before);
    cpu_ns += process_cpu_ns() - cpu_before;
    inside_ns += static_cast<double>(road.route.store->spent_ns + road.embedder->spent_ns - inside_before);
  }
};

void BM_EmbeddedRoad(benchmark::State& state) {
  Road road;
  const bool parse_on_loop = state.range(1) != 0;
  if (!road.start(static_cast<std::size_t>(state.range(0)),
                  parse_on_loop ? std::numeric_limits<int>::max()
                                : vesk_memory::clients::DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE)) {
    state.SkipWithError("the embedded default did not start");
    return;
  }
  const Json filters = road.client_search_filters();
  // A query sharing words with many memories, so a search answers a full page of rows.
  const std::string query = "likes tea and jazz";
  const std::vector<float> vector = query_vector(query);
  const auto messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("likes green tea")};

  OpTimer store_search("store_search"), embedding("embed_query"), search("search"), add("add"), list10("list10"),
      list100("list100");
  std::size_t search_rows = 0;
  for (auto _ : state) {
    store_search.time(road, [&] {
      benchmark::DoNotOptimize(road.route.store->MemoryVectorStore::search(
          {.query = query, .vectors = vector, .filters = filters, .top_k = 10}));
    });
    embedding.time(road, [&] { benchmark::DoNotOptimize(vesk_inference::HashingEMInvoker::embed(query, DIMS)); });
    search.time(road, [&] {
      search_rows = road.loop
                        .run_until_complete(road.manager->search(
                            {.query = query, .user_id = "alice", .agent_id = AGENT, .threshold = 0.0, .top_k = 10}))
                        .size();
    });
    std::vector<vesk_core::Chunk> added;
    add.time(road, [&] {
      added = road.loop.run_until_complete(
          road.manager->add({.user_id = "alice", .agent_id = AGENT, .messages = messages, .infer = false}));
    });
    // Back to the seeded count, outside the timed part.
    for (const vesk_core::Chunk& row : added) road.route.store->MemoryVectorStore::delete_(row.id);
    list10.time(road, [&] {
      benchmark::DoNotOptimize(road.loop.run_until_complete(
          road.manager->list_memories({.user_id = "alice", .agent_id = AGENT, .page_size = 10})));
    });
    list100.time(road, [&] {
      benchmark::DoNotOptimize(road.loop.run_until_complete(
          road.manager->list_memories({.user_id = "alice", .agent_id = AGENT, .page_size = 100})));
    });
  }
  if (search.runs && search_rows != 10) state.SkipWithError("the search did not answer a full page");

  const double n = static_cast<double>(state.iterations());
  const auto us = [n](double ns) { return ns / n / 1e3; };
  state.counters["store_search_us"] = us(store_search.wall_ns);
  state.counters["embed_query_us"] = us(embedding.wall_ns);
  state.counters["search_us"] = us(search.wall_ns);
  state.counters["search_ratio"] = search.wall_ns / (store_search.wall_ns + embedding.wall_ns);
  state.counters["add_us"] = us(add.wall_ns);
  state.counters["list10_us"] = us(list10.wall_ns);
  state.counters["list100_us"] = us(list100.wall_ns);
  state.counters["own_search_us"] = us(search.wall_ns - search.inside_ns);
  state.counters["own_add_us"] = us(add.wall_ns - add.inside_ns);
  state.counters["own_list10_us"] = us(list10.wall_ns - list10.inside_ns);
  state.counters["own_list100_us"] = us(list100.wall_ns - list100.inside_ns);
  // The same without the time spent waiting: CPU of every thread of the process.
  state.counters["own_search_cpu_us"] = us(search.cpu_ns - search.inside_ns);
  state.counters["own_add_cpu_us"] = us(add.cpu_ns - add.inside_ns);
  state.counters["own_list10_cpu_us"] = us(list10.cpu_ns - list10.inside_ns);
  state.counters["own_list100_cpu_us"] = us(list100.cpu_ns - list100.inside_ns);
  if (vesk_bench::alloc_counting) {
    for (const OpTimer* op : {&store_search, &embedding, &search, &add, &list10, &list100}) {
      state.counters["allocs_" + op->collect.name()] = op->allocations / n;
    }
  }
}

// Second argument: 0 for the client's defaults, 1 for a client configured to parse every answer
// on the loop (min_payloads_for_parallel_parse at its maximum), which shows what the hand-off
// of the parsing to a worker thread costs.
BENCHMARK(BM_EmbeddedRoad)->ArgNames({"memories", "parse_on_loop"})->Args({1'000, 0})->Args({1'000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
