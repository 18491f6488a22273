// The cost of graph-aware retrieval. Over instant fakes: the orchestrator's
// search_with_memory_ids (memory rows and as many graph facts, boosted, merged, deduplicated,
// cut) against the wrapped memory client's search alone, with 10, 100 and 1000 rows;
// "ratio_to_memory_search" is the hybrid time over the plain time, so what lies above 1.0 is
// the merge's own work. Measured (release, load about 11 on 8 cores), hybrid_us at 10, 100 and
// 1,000 rows: 23, 201 and 4,520 us (ratios 13.2, 12.6, 34.5) while deduplication sorted the rows
// themselves; 20, 131 and 3,553 us (12.6, 9.8, 30.1) sorting their keys. The rest at 1,000 rows
// was mostly page faults: each merge and deduplication moved the rows into a list of its own, fresh
// memory the allocator had handed back to the system after the previous search (perf: a third of
// the time in moves into new lists, a sixth in page faults). With the rows kept in the lists they
// came in (deduplication and sorting permute them in place, a merge grows the first list given up,
// the key table is one open-addressed array), under load 8-12: 34, 240 and 1,659 us (11.3, 9.1,
// 12.2) against 31, 212 and 8,790 us (10.8, 9.6, 39.2) in the same hour before. What is left at
// 1,000 rows is mostly making each fact's row (its metadata) and freeing rows.
// With VESK_BENCH_COUNT_ALLOCS set, "hybrid_allocs" and "memory_search_allocs" count the
// allocations per search (every thread), which machine load does not distort. The kept rows
// are now chosen from both sides where they lie (clients/dedupe_selection.hpp), a fact's row is
// made only when kept, its metadata list sized once (a regrown list copied every entry), the
// cut asks the sort for the first top_k only, and the memory ids come from the selection, not
// from two sets of ids. Measured (release, load 8-9), hybrid_us at 10, 100 and 1,000 rows: 16,
// 62 and 514 us (ratios 10.1, 4.4, 4.2; 218, 1,110 and 10,302 allocations a search against 42,
// 402 and 4,002 for the plain search), against 33, 211 and 2,664 us (11.7, 8.5, 19.2) before
// in the same hour.
// In instructions (callgrind, VESK_BENCH_CALLGRIND_OP=instant_hybrid or instant_plain, one size
// per run): 7.45M a hybrid search and 1.99M a plain one at 1,000 rows (3.7), 780k and 205k at
// 100, 155k and 20k at 10. At 1,000 rows the fakes' copies are 1.71M of the hybrid search (the
// memory rows 0.95M, the facts 0.76M) and 0.95M of the plain one, whose other half is freeing
// its rows; the retriever's own work is 3.65M (making the fact rows 1.28M, about six JSON
// allocations each, deduplication 1.1M) and freeing the merged rows most of the rest. Fakes
// that handed over copies made before the timing would leave the plain search only its
// freeing: 5.74M against 1.04M (5.5), so the fakes copy on every call, on both sides alike.
// The fakes' facts carry empty metadata; a traversal's carry their record and the five row entries
// in a list made to size, which each fact row used to regrow by five, copying every entry, the
// record too. With facts of that shape (a trial, not kept here): 25.4M instructions and 49,300
// allocations a hybrid search at 1,000 rows while the row regrew the list, 20.4M and 33,100
// once it grew it only when short, moving the values.
// One selection instead of two: with important rows asked for, they are deduplicated against
// the rows the cut keeps where those stand (DedupeSelection::cut), no longer by adding every kept
// row again to a second selection; the rest of the ranks are sorted as one integer with their
// place, each rank worked out once when its row is added. Instructions a search (callgrind, one
// size a run), before and after, at 10, 100 and 1,000 rows: 154.5k, 780k, 7.45M and 149.5k, 744k,
// 7.13M (the plain search 20.1k, 205k, 1.99M; the ratio at 1,000 rows 3.74 and 3.58); allocations
// 216, 1,108, 10,300 and 209, 1,098, 10,282 (plain 42, 402, 4,002). Time, release, 4 pairs run
// alternately (load 6.7-7.0 on 8 cores), hybrid_us medians at 10, 100 and 1,000 rows: 15.9, 61.3
// and 518 us before (ratios 9.86, 4.31, 4.08), 16.0, 58.3 and 470 us after (9.63, 4.15, 3.87);
// CPU time a run (user+sys, median) 3.10 s before, 2.76 s after.
// Tried and not kept: freeing what the candidates left out hold before the kept facts' rows are
// made, so that those rows reuse the blocks just freed: 7.45M instructions either way (the
// allocations cost no less, and the freeing loop took what the reuse saved).
// What is left at 1,000 rows (7.13M a search): the fakes' copies 1.71M; freeing the result 2.04M
// (1,143 rows: the plain search frees its 1,000 in 1.04M, but a fact row holds seven blocks to
// free, and the JSON type's destroy allocates a stack for each mapping it frees); the retriever's
// own 3.31M: making 600 fact rows 1.30M (2,160 a row, mostly its six allocations: the entry list,
// two strings and three arrays, each a block of its own in the JSON type), adding 2,000 rows to
// the selection 0.44M (220 a row, the key's hashing included), the cut's sort of 1,857 ranks to the
// first 1,000 0.27M, freeing what the cut drops 0.72M (memory rows' metadata 0.39M, facts 0.17M,
// the large lists 0.16M), boosting, picking and moving the rest. A fact row kept costs about 4,600
// instructions made and freed; without changing what a row is, the floor (the copies, the result's
// freeing, the fact rows and the dropped rows' freeing, the merge itself free) is about 5.8M, a
// ratio of 2.9, so 3x in time is out of reach with rows of this JSON type.
// Over loopback: the orchestrator's hybrid search against the memory client's plain search on
// the same stand-ins (memory service, OpenAI-compatible model for the query's seeds, Neo4j);
// the two sides of the hybrid search are in flight together, but both run on one loop
// thread, so they overlap only where that thread would otherwise wait.
// "ratio_to_plain" and "hybrid_us" have an instant graph side: the Neo4j stand-in and the
// model's seed answer are memoised (computed once by the real stand-ins), so what lies above
// the plain search is the library's own work and one extra round trip. The "_interpreting"
// counters time the same search with both stand-ins working out every answer.
// "traversal_kb_per_seed" is the size of what one seed's traversal brings back from the
// graph store (records as JSON text).
// The hybrid search's parts, each alone with the instant graph side: "memory_half_us" (the
// memory search as the hybrid search asks it, scoped to the graph namespace), "seed_call_us"
// (the seed resolver's model call), "traversal_us" (the knowledge client's traversal of those seeds, facts
// included) and "round_trip_us" (one bare request and its small answer over loopback, through
// the same HTTP client: what any extra round trip costs at the least). "hybrid_loop_cpu_us" and
// "plain_loop_cpu_us" are the loop thread's CPU time per search: the rest of a search's time
// the loop waits.
// The graph side is one chain: the traversal needs the seeds the model call returns, and is a
// single call over all of them (the knowledge client runs the per-seed traversals together, or
// asks the store once), while the memory search runs beside the chain. So hybrid_us sits near
// seed_call_us + traversal_us, not their sum with memory_half_us. Measured (release, load about
// 13 on 8 cores, mean of 3): hybrid 1,334 us, memory half 413, seed call 417, traversal 538,
// plain 445, round trip 272, loop CPU 613 per hybrid search.
//
// Instructions instead of time, which machine load does not distort: run under callgrind with
// collection off and name one loopback operation (hybrid, hybrid_interpreting, plain,
// memory_half, seed_call, traversal, round_trip) in VESK_BENCH_CALLGRIND_OP; only its rounds
// are collected, on the loop thread (the stand-ins' threads are not counted):
//   VESK_BENCH_CALLGRIND_OP=hybrid valgrind --tool=callgrind --collect-atstart=no \
//       build-release/bench/knowledge_hybrid_bench --benchmark_filter=Loopback
// and divide the instructions by the count of operations the bench prints last.
// A hybrid search reads back the memories of the facts it found whose rows its memory side did
// not return, and leaves out facts of memories that are gone: one more round of concurrent reads
// after the traversal. Over loopback (debug build, 5 repetitions, medians): hybrid_us 1,999
// against 1,410 without the read-back (ratio_to_plain 2.63 against 2.07).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alloc_count.hpp"
#include "callgrind_op.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/graph_extraction_responder.hpp"
#include "support/memory_server.hpp"
#include "support/neo4j_server.hpp"
#include "support/openai_server.hpp"
#include "http/client.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"
#include "vesk_memory/knowledge/extractors/vesk_misc_text_to_graph_extractor.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"
#include "vesk_misc/components.hpp"


namespace {

using namespace vesk_memory;
using Rows = std::vector<vesk_core::Chunk>;

constexpr int SEARCHES_PER_ROUND = 20;

// Answers every search at once with the same rows.
class InstantMemoryClient : public clients::BaseMemoryClient {
 public:
  explicit InstantMemoryClient(Rows rows) : _rows(std::move(rows)) {}
  host::Task<Rows> add(clients::AddArgs) override { co_return Rows{}; }
  host::Task<Rows> search(clients::SearchArgs) override { co_return _rows; }
  host::Task<Rows> list_memories(clients::ListMemoriesArgs) override { co_return Rows{}; }
  host::Task<Rows> delete_(clients::DeleteArgs) override { co_return Rows{}; }
  host::Task<Rows> delete_by_user_query(clients::DeleteByUserQueryArgs) override { co_return Rows{}; }
  host::Task<std::optional<vesk_core::Chunk>> update(clients::UpdateArgs) override { co_return std::nullopt; }

 private:
  Rows _rows;
};

class InstantKnowledgeClient : public knowledge::BaseKnowledgeClient {
 public:
  explicit InstantKnowledgeClient(std::vector<knowledge::KnowledgeFact> facts) : _facts(std::move(facts)) {}
  host::Task<void> upsert_contribution(knowledge::GraphContribution) override { co_return; }
  host::Task<void> replace_contribution(knowledge::GraphContribution) override { co_return; }
  host::Task<void> delete_contribution(knowledge::KnowledgeDeleteTarget) override { co_return; }
  host::Task<std::vector<knowledge::KnowledgeFact>> traverse(knowledge::TraverseArgs) override { co_return _facts; }

 private:
  std::vector<knowledge::KnowledgeFact> _facts;
};

class InstantSeedResolver : public knowledge::BaseKnowledgeSeedResolver {
 public:
  host::Task<std::vector<knowledge::KnowledgeSeed>> resolve(knowledge::ResolveArgs) override {
    co_return std::vector<knowledge::KnowledgeSeed>{{.node_properties = {{"name", "Ana"}}, .seed_text = "Ana"}};
  }
};

// The graph extraction reply, worked out once per request text while `memoise` is set.
class MemoisedExtractionReply {
 public:
  std::atomic<bool> memoise = false;

  std::string operator()(const host::Json& request) {
    if (!memoise) return test_support::graph_extraction_reply(request);
    const std::string key = request["messages"].back()["content"].get<std::string>();
    std::lock_guard lock(_mutex);
    auto found = _replies.find(key);
    if (found == _replies.end()) found = _replies.emplace(key, test_support::graph_extraction_reply(request)).first;
    return found->second;
  }

 private:
  std::mutex _mutex;
  std::map<std::string, std::string> _replies;
};

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times rounds of one loopback operation; the one named in VESK_BENCH_CALLGRIND_OP is also
// collected.
class CollectedOp {
 public:
  explicit CollectedOp(const char* name) : _collect(name) {}

  template <class F>
  double seconds_of_round(F&& f) {
    double seconds = 0;
    _collect.run(
        [&] {
          const double cpu_before = loop_thread_cpu_seconds();
          seconds = seconds_of(std::forward<F>(f));
          _cpu_seconds += loop_thread_cpu_seconds() - cpu_before;
        },
        SEARCHES_PER_ROUND);
    _operations += SEARCHES_PER_ROUND;
    return seconds;
  }
  // The loop thread's CPU time per operation so far, in microseconds.
  double loop_cpu_us() const { return _operations > 0 ? _cpu_seconds / static_cast<double>(_operations) * 1e6 : 0; }

 private:
  vesk_bench::CallgrindOp _collect;
  long _operations = 0;
  double _cpu_seconds = 0;

  static double loop_thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }
};

void BM_SearchWithMemoryIdsOverInstantFakes(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Rows rows;
  std::vector<knowledge::KnowledgeFact> facts;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    rows.push_back({.id = "m" + n,
                    .content = "Ana fact " + n,
                    .metadata = {{"is_important", i % 7 == 0}, {"role", "user"}},
                    .score = (i % 100) / 100.0});
    facts.push_back({.fact_id = "f" + n, .text = "Ana -[KNOWS]-> Bo " + n, .score = (i % 50) / 50.0});
  }
  auto memory = std::make_shared<InstantMemoryClient>(rows);
  auto orchestrator = std::make_shared<knowledge::MemoryKnowledgeOrchestrator>(
      knowledge::MemoryKnowledgeOrchestrator::Options{
          .memory_client = memory,
          .knowledge_client = std::make_shared<InstantKnowledgeClient>(facts),
          .seed_resolver = std::make_shared<InstantSeedResolver>()});
  const clients::SearchArgs args{.query = "how is Ana related to Bo", .user_id = "u", .agent_id = "a",
                                 .top_k = count, .include_important = true};

  auto hybrid = [&]() -> host::Task<void> {
    for (int i = 0; i < SEARCHES_PER_ROUND; ++i) (void)co_await orchestrator->search_with_memory_ids(args);
  };
  auto plain = [&]() -> host::Task<void> {
    for (int i = 0; i < SEARCHES_PER_ROUND; ++i) (void)co_await memory->search(args);
  };
  host::EventLoop loop;
  double hybrid_s = 0.0;
  double plain_s = 0.0;
  std::uint64_t hybrid_allocs = 0;
  std::uint64_t plain_allocs = 0;
  vesk_bench::CallgrindOp hybrid_op("instant_hybrid");
  vesk_bench::CallgrindOp plain_op("instant_plain");
  for (auto _ : state) {
    std::uint64_t before = vesk_bench::allocations_so_far();
    hybrid_op.run([&] { hybrid_s += seconds_of([&] { loop.run_until_complete(hybrid()); }); }, SEARCHES_PER_ROUND);
    hybrid_allocs += vesk_bench::allocations_so_far() - before;
    before = vesk_bench::allocations_so_far();
    plain_op.run([&] { plain_s += seconds_of([&] { loop.run_until_complete(plain()); }); }, SEARCHES_PER_ROUND);
    plain_allocs += vesk_bench::allocations_so_far() - before;
  }
  loop.close();
  const double searches = static_cast<double>(state.iterations()) * SEARCHES_PER_ROUND;
  state.counters["hybrid_us"] = hybrid_s / searches * 1e6;
  state.counters["memory_search_us"] = plain_s / searches * 1e6;
  state.counters["ratio_to_memory_search"] = plain_s > 0 ? hybrid_s / plain_s : 0;
  if (vesk_bench::alloc_counting) {
    state.counters["hybrid_allocs"] = static_cast<double>(hybrid_allocs) / searches;
    state.counters["memory_search_allocs"] = static_cast<double>(plain_allocs) / searches;
  }
}

void BM_HybridAgainstPlainSearchOverLoopback(benchmark::State& state) {
  vesk_misc::GraphTransformerFactory make_transformer;
  try {
    make_transformer = vesk_misc::load_graph_transformer(vesk_misc::LM_BASED_GRAPH_TRANSFORMER);
  } catch (const host::ImportError&) {
    state.SkipWithError("built without the knowledge-graph component");
    return;
  }
  test_support::MemoryServer memory_server{{.api_key = "server-key"}};
  test_support::OpenAIServer openai;
  auto extraction_reply = std::make_shared<MemoisedExtractionReply>();
  openai.set_chat_responder([extraction_reply](const host::Json& request) { return (*extraction_reply)(request); });
  test_support::Neo4jServer neo4j;

  auto memory = std::make_shared<clients::Mem0Client>(
      clients::Mem0ClientOptions{.api_key = "server-key", .timeout_sec = 10, .host = memory_server.host()});
  auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(
      vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-test", .api_key = "sk", .base_url = openai.base_url()});
  auto extractor = std::make_shared<knowledge::VeskMiscTextToGraphExtractor>(make_transformer({.lm_invoker = lm}));
  auto store = std::make_shared<vesk_datastore::Neo4jGraphDataStore>(
      vesk_datastore::Neo4jGraphDataStoreOptions{.uri = neo4j.base_url(), .user = "neo4j", .password = "secret"});
  auto knowledge_client = std::make_shared<knowledge::GraphDataStoreKnowledgeClient>(store);
  auto orchestrator = std::make_shared<knowledge::MemoryKnowledgeOrchestrator>(
      knowledge::MemoryKnowledgeOrchestrator::Options{
          .memory_client = memory, .text_to_graph_extractor = extractor, .knowledge_client = knowledge_client});
  knowledge::TextToGraphKnowledgeSeedResolver seed_resolver({.extractor = extractor});
  http::AsyncClient bare_client({.base_url = neo4j.base_url()});

  host::EventLoop loop;
  const char* texts[] = {"Ana works at Acme", "Ana lives in Lisbon", "Bo works at Beta", "Bo knows Ana",
                         "Acme is based in Lisbon"};
  std::vector<vesk_inference::Message> messages;
  for (const char* text : texts) messages.push_back(vesk_inference::Message::user(text));
  clients::AddArgs add{.user_id = "alice", .agent_id = "concierge", .messages = messages, .infer = false};
  loop.run_until_complete(orchestrator->add(std::move(add)));

  const vesk_datastore::GraphTraversal traversal = loop.run_until_complete(store->traverse_graph({{"name", "Ana"}}, 2));
  std::size_t traversal_bytes = 0;
  for (const auto* records : {&traversal.nodes, &traversal.relationships})
    for (const host::Json& record : *records) traversal_bytes += record.dump().size();

  const clients::SearchArgs args{.query = "How is Ana related to Acme", .user_id = "alice", .agent_id = "concierge",
                                 .threshold = 0.0};
  auto hybrid = [&]() -> host::Task<void> {
    for (int i = 0; i < SEARCHES_PER_ROUND; ++i) (void)co_await orchestrator->search_with_memory_ids(args);
  };
  auto plain = [&]() -> host::Task<void> {
    for (int i = 0; i < SEARCHES_PER_ROUND; ++i) (void)co_await memory->search(args);
  };
  std::vector<knowledge::KnowledgeSeed> seeds;
  const host::Json graph_scope = {{"graph_namespace", "memory"}};
  auto seed_calls = [&]() -> host::Task<void> {
    for (int i = 0; i < SEARCHES_PER_ROUND; ++i)
      seeds = co_await seed_resolver.resolve({.query = args.query, .user_id = args.user_id, .agent_id = args.agent_id,
                                              .metadata = graph_scope, .top_k = 10});
  };
  auto traversals = [&]() -> host::Task<void> {
    for (int i = 0; i < SEARCHES_PER_ROUND; ++i)
      (void)co_await knowledge_client->traverse(
          {.seeds = seeds, .user_id = args.user_id, .agent_id = args.agent_id, .metadata = graph_scope});
  };
  clients::SearchArgs memory_half_args = args;
  memory_half_args.metadata = graph_scope;
  auto memory_halves = [&]() -> host::Task<void> {
    for (int i = 0; i < SEARCHES_PER_ROUND; ++i) (void)co_await memory->search(memory_half_args);
  };
  auto round_trips = [&]() -> host::Task<void> {
    for (int i = 0; i < SEARCHES_PER_ROUND; ++i) (void)co_await bare_client.post("no-such-path", {.content = "{}"});
  };
  auto instant_graph_side = [&](bool on) {
    neo4j.memoise_reads(on);
    extraction_reply->memoise = on;
  };
  double hybrid_s = 0.0;
  double interpreting_s = 0.0;
  double plain_s = 0.0;
  double memory_half_s = 0.0;
  double seed_call_s = 0.0;
  double traversal_s = 0.0;
  double round_trip_s = 0.0;
  CollectedOp hybrid_op("hybrid");
  CollectedOp interpreting_op("hybrid_interpreting");
  CollectedOp plain_op("plain");
  CollectedOp memory_half_op("memory_half");
  CollectedOp seed_call_op("seed_call");
  CollectedOp traversal_op("traversal");
  CollectedOp round_trip_op("round_trip");
  for (auto _ : state) {
    instant_graph_side(true);
    hybrid_s += hybrid_op.seconds_of_round([&] { loop.run_until_complete(hybrid()); });
    instant_graph_side(false);
    interpreting_s += interpreting_op.seconds_of_round([&] { loop.run_until_complete(hybrid()); });
    plain_s += plain_op.seconds_of_round([&] { loop.run_until_complete(plain()); });
    instant_graph_side(true);
    memory_half_s += memory_half_op.seconds_of_round([&] { loop.run_until_complete(memory_halves()); });
    seed_call_s += seed_call_op.seconds_of_round([&] { loop.run_until_complete(seed_calls()); });
    traversal_s += traversal_op.seconds_of_round([&] { loop.run_until_complete(traversals()); });
    round_trip_s += round_trip_op.seconds_of_round([&] { loop.run_until_complete(round_trips()); });
  }
  loop.close();
  const double searches = static_cast<double>(state.iterations()) * SEARCHES_PER_ROUND;
  state.counters["hybrid_us"] = hybrid_s / searches * 1e6;
  state.counters["hybrid_interpreting_us"] = interpreting_s / searches * 1e6;
  state.counters["plain_us"] = plain_s / searches * 1e6;
  state.counters["hybrid_loop_cpu_us"] = hybrid_op.loop_cpu_us();
  state.counters["plain_loop_cpu_us"] = plain_op.loop_cpu_us();
  state.counters["memory_half_us"] = memory_half_s / searches * 1e6;
  state.counters["seed_call_us"] = seed_call_s / searches * 1e6;
  state.counters["traversal_us"] = traversal_s / searches * 1e6;
  state.counters["round_trip_us"] = round_trip_s / searches * 1e6;
  state.counters["traversal_kb_per_seed"] = static_cast<double>(traversal_bytes) / 1024.0;
  state.counters["ratio_to_plain"] = plain_s > 0 ? hybrid_s / plain_s : 0;
  state.counters["ratio_to_plain_interpreting"] = plain_s > 0 ? interpreting_s / plain_s : 0;
}

BENCHMARK(BM_SearchWithMemoryIdsOverInstantFakes)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HybridAgainstPlainSearchOverLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
