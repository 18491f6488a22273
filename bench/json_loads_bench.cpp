// host::json_loads on the answers the HTTP roads read: a memory-service list of 20 rows and a
// search of 10 (shaped as the stand-in memory server sends them), a Neo4j traversal answer of
// node and relationship records, a chat answer with long texts full of escapes, and an
// embedding answer of 1,536 numbers.
//
// Instructions instead of time, which machine load does not distort: run under callgrind with
// collection off and name one answer in VESK_BENCH_CALLGRIND_OP (list, search, neo4j,
// long_text or embedding):
//   VESK_BENCH_CALLGRIND_OP=list valgrind --tool=callgrind --collect-atstart=no \
//       build-release/bench/json_loads_bench --benchmark_filter=BM_JsonLoads/list
// and divide the instructions by the count of collected operations the bench prints last.
// VESK_BENCH_COUNT_ALLOCS=1 adds the allocations of one read as a counter. Times include
// dropping the value read; instructions and allocations are of the read alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "alloc_count.hpp"
#include "callgrind_op.hpp"
#include "host/json.hpp"
#include "host/pyjson.hpp"

namespace {

using host::Json;

std::string id_of(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-1c2d-4e5f-8a9b-%012x", 0x5eed0000 + i, 0xabc000 + i);
  return id;
}

Json memory_row(int i) {
  return Json{{"id", id_of(i)},
              {"memory", "Alice fact number " + std::to_string(i) + " about tea and the morning walk"},
              {"metadata", {{"source", "alice"}, {"target", "concierge"}}},
              {"user_id", "alice"},
              {"agent_id", "concierge"},
              {"created_at", "2026-12-13T10:4" + std::to_string(i % 10) + ":07.123456Z"},
              {"updated_at", "2026-12-13T10:4" + std::to_string(i % 10) + ":07.123456Z"}};
}

std::string list_answer() {
  Json results = Json::array();
  for (int i = 0; i < 20; ++i) results.push_back(memory_row(i));
  return host::json_dumps(Json{{"results", results}});
}

std::string search_answer() {
  Json results = Json::array();
  for (int i = 0; i < 10; ++i) {
    Json row = memory_row(i);
    row["score"] = 0.91 - 0.0371 * i;
    results.push_back(std::move(row));
  }
  return host::json_dumps(Json{{"results", results}});
}

// Node and relationship records of a two-deep traversal from two seeds.
std::string neo4j_answer() {
  const auto owned = [](int i) {
    return Json{{"id", id_of(i)},
                {"name", "entity_" + std::to_string(i)},
                {"kg_owner_source_ids", Json::array({"alice", "concierge"})},
                {"kg_owner_identity_keys", Json::array({"user:alice", "agent:concierge"})},
                {"created", 1765622647.123456},
                {"mentions", i * 3 + 1}};
  };
  Json nodes = Json::array();
  for (int i = 0; i < 12; ++i) {
    nodes.push_back({{"row", {"4:node:" + std::to_string(i), owned(i), Json::array({0, 1})}},
                     {"meta", Json::array()}});
  }
  Json relationships = Json::array();
  for (int i = 0; i < 12; ++i) {
    relationships.push_back({{"row",
                              {"5:rel:" + std::to_string(i), "LIKES", owned(100 + i),
                               "4:node:" + std::to_string(i), "4:node:" + std::to_string((i + 1) % 12),
                               Json::array({i % 2})}},
                             {"meta", Json::array()}});
  }
  return host::json_dumps(Json{
      {"results",
       {{{"columns", {"id", "properties", "seed_indexes"}}, {"data", nodes}},
        {{"columns", {"id", "type", "properties", "start_node", "end_node", "seed_indexes"}},
         {"data", relationships}}}},
      {"errors", Json::array()}});
}

// A chat answer whose message holds extracted facts as JSON text: quotes, newlines and
// non-ASCII text escaped (the service answers with ensure_ascii).
std::string long_text_answer() {
  std::string content = "{\"facts\": [";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) content += ", ";
    content += "\"Bob drinks th\xc3\xa9 noir \xe2\x98\x95 every morning in K\xc3\xb8" "benhavn, fact " +
               std::to_string(i) + " \xf0\x9f\x98\x80\"";
  }
  content += "]}\n";
  std::string long_plain(3000, 'x');
  for (std::size_t i = 0; i < long_plain.size(); i += 7) long_plain[i] = ' ';
  return host::json_dumps(Json{{"id", "chatcmpl-123"},
                               {"object", "chat.completion"},
                               {"choices",
                                {{{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                  {"finish_reason", "stop"}}}},
                               {"system_fingerprint", long_plain},
                               {"usage", {{"prompt_tokens", 812}, {"completion_tokens", 377}}}});
}

std::string embedding_answer() {
  Json vector = Json::array();
  for (int i = 0; i < 1536; ++i) vector.push_back(((i * 7919) % 2001 - 1000) / 12345.678);
  return host::json_dumps(Json{{"object", "list"},
                               {"data", {{{"object", "embedding"}, {"index", 0}, {"embedding", vector}}}},
                               {"model", "text-embedding-3-small"},
                               {"usage", {{"prompt_tokens", 8}, {"total_tokens", 8}}}});
}

void BM_JsonLoads(benchmark::State& state, const char* name, std::string (*make)()) {
  const std::string text = make();
  vesk_bench::CallgrindOp op(name);
  std::size_t bytes = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = vesk_bench::allocations_so_far();
    // Dropping the value is timed but neither collected nor counted: it is the JSON type's cost.
    std::optional<Json> value;
    op.run([&] { value.emplace(host::json_loads(text)); });
    allocations = vesk_bench::allocations_so_far() - before;
    benchmark::DoNotOptimize(value);
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (vesk_bench::alloc_counting) state.counters["allocs"] = static_cast<double>(allocations);
}

BENCHMARK_CAPTURE(BM_JsonLoads, list, "list", list_answer);
BENCHMARK_CAPTURE(BM_JsonLoads, search, "search", search_answer);
BENCHMARK_CAPTURE(BM_JsonLoads, neo4j, "neo4j", neo4j_answer);
BENCHMARK_CAPTURE(BM_JsonLoads, long_text, "long_text", long_text_answer);
BENCHMARK_CAPTURE(BM_JsonLoads, embedding, "embedding", embedding_answer);

}  // namespace
