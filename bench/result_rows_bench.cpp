// Costs on the search path: merging result rows, ordering by importance, parsing engine rows
// against a hand-off to a worker thread (where parsing in workers starts to pay), keyed hashing
// and the Python-compatible JSON writer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/event_loop.hpp"
#include "host/pyjson.hpp"
#include "vesk_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/mem0/core/mem0_add_important_policy.hpp"
#include "vesk_memory/clients/utils.hpp"

namespace {

using vesk_core::Chunk;

std::vector<Chunk> make_rows(int count, int distinct_ids) {
  std::vector<Chunk> rows;
  rows.reserve(count);
  for (int i = 0; i < count; ++i) {
    Chunk row;
    row.id = "mem-" + std::to_string(i % distinct_ids);
    row.content = "The user prefers green tea in the morning, variant " + std::to_string(i);
    row.metadata = {{"created_at", "2025-01-0" + std::to_string(1 + i % 9) + "T10:00:00+00:00"},
                    {"is_important", i % 7 == 0 ? "true" : "false"},
                    {"mark_important_at", "2025-02-01T10:00:00+00:00"}};
    row.score = static_cast<double>((i * 37) % 100) / 100.0;
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_DedupeChunks(benchmark::State& state) {
  const auto rows = make_rows(static_cast<int>(state.range(0)), static_cast<int>(state.range(0) / 2));
  for (auto _ : state) benchmark::DoNotOptimize(vesk_memory::clients::dedupe_chunks(rows));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DedupeChunks)->Arg(20)->Arg(200)->Arg(2000);

void BM_SortChunksByImportance(benchmark::State& state) {
  const auto rows = make_rows(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(vesk_memory::clients::Mem0AddImportantPolicy::sort_chunks_by_importance(rows));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortChunksByImportance)->Arg(20)->Arg(200);

// One engine row as the in-process client hands it to the response processor.
host::Json engine_row(int i) {
  return {{"id", "mem-" + std::to_string(i)},
          {"memory", "The user prefers green tea in the morning, variant " + std::to_string(i)},
          {"hash", "0123456789abcdef0123456789abcdef"},
          {"metadata", {{"source", "user"}, {"target", "assistant"}, {"is_important", false}}},
          {"score", 0.5},
          {"created_at", "2025-01-01T10:00:00+00:00"},
          {"updated_at", "2025-01-01T10:00:00+00:00"},
          {"user_id", "alice"},
          {"agent_id", "concierge"},
          {"role", "user"}};
}

// Parsing engine rows on the caller's thread, the payloads given up as the client does.
void BM_ParseEngineRows(benchmark::State& state) {
  const vesk_memory::clients::Mem0ResponseProcessor processor;
  std::vector<host::Json> rows;
  for (int i = 0; i < state.range(0); ++i) rows.push_back(engine_row(i));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<host::Json> payloads = rows;
    state.ResumeTiming();
    for (host::Json& payload : payloads) benchmark::DoNotOptimize(processor.process_retrieve_response(std::move(payload)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseEngineRows)->Arg(1)->Arg(10)->Arg(100);

// One round trip from an event loop to a worker thread and back: what a parse job must save.
void BM_WorkerHandOff(benchmark::State& state) {
  host::EventLoop loop;
  for (auto _ : state) {
    loop.run_until_complete([]() -> host::Task<int> {
      auto job = [] { return 1; };
      co_return co_await host::to_thread(std::move(job));
    }());
  }
  loop.close();
}
BENCHMARK(BM_WorkerHandOff);

void BM_HashText(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vesk_memory::clients::hash_text(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashText)->Arg(64)->Arg(4096);

void BM_JsonDumps(benchmark::State& state) {
  host::Json payload = host::Json::array();
  for (const Chunk& row : make_rows(100, 100))
    payload.push_back({{"id", row.id}, {"memory", *row.content}, {"metadata", row.metadata},
                       {"score", *row.score}, {"note", "caf\u00e9 \u6f22\u5b57"}});
  for (auto _ : state) benchmark::DoNotOptimize(host::json_dumps(payload));
}
BENCHMARK(BM_JsonDumps);

}  // namespace
