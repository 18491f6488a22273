// The admission of a write's metadata (clients::admit_caller_write, the walk every add and update
// makes before any store sees it) on deep values: a 2,000-deep value, refused at the depth limit
// without walking the rest, on add and on update; a value at the limit, admitted; and a wide,
// shallow mapping of dotted keys and lists, admitted, for the walk's cost per entry. Every case
// is linear in the metadata's size: the deep ones take microseconds, far under the 100 ms a
// single add may spend on its own checks.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "host/json.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/clients/write_text.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/caller_json.hpp"

namespace {

using host::Json;
using vesk_memory::clients::AddArgs;
using vesk_memory::clients::UpdateArgs;

// Metadata `levels` deep: {"topic": "tea", "deep": {"k": {"k": ...}}}.
Json deep_metadata(std::size_t levels) {
  Json value = Json::object();
  for (std::size_t level = 3; level <= levels; ++level) {
    Json outer = Json::object();
    outer["k"] = std::move(value);
    value = std::move(outer);
  }
  return Json{{"topic", "tea"}, {"deep", std::move(value)}};
}

// `entries` top-level entries, each a dotted key over a small mapping holding a list.
Json wide_metadata(std::size_t entries) {
  Json metadata = Json::object();
  for (std::size_t i = 0; i < entries; ++i) {
    metadata["group" + std::to_string(i) + ".item"] = Json{{"name", "entry"}, {"scores", {1, 2.5, 3}}};
  }
  return metadata;
}

template <class Args>
void admit(benchmark::State& state, const Args& args, bool refused) {
  static const auto logger = vesk_core::LoggerManager().get_logger("metadata_admission_bench");
  for (auto _ : state) {
    try {
      auto admitted = vesk_memory::clients::admit_caller_write(args, *logger);
      benchmark::DoNotOptimize(admitted);
      if (refused) state.SkipWithError("admitted a value past the depth limit");
    } catch (const vesk_memory::MemoryInputError& e) {
      benchmark::DoNotOptimize(e.message());
      if (!refused) state.SkipWithError("refused a value within the limit");
    }
  }
}

void BM_AddAdmission_2000Deep(benchmark::State& state) {
  admit(state, AddArgs{.user_id = "u", .agent_id = "a", .metadata = deep_metadata(2'000)}, true);
}
BENCHMARK(BM_AddAdmission_2000Deep)->Unit(benchmark::kMicrosecond);

void BM_UpdateAdmission_2000Deep(benchmark::State& state) {
  admit(state, UpdateArgs{.memory_id = "m", .new_content = "tea", .metadata = deep_metadata(2'000)}, true);
}
BENCHMARK(BM_UpdateAdmission_2000Deep)->Unit(benchmark::kMicrosecond);

void BM_AddAdmission_AtTheDepthLimit(benchmark::State& state) {
  admit(state,
        AddArgs{.user_id = "u", .agent_id = "a", .metadata = deep_metadata(vesk_memory::utils::MAX_CALLER_JSON_DEPTH)},
        false);
}
BENCHMARK(BM_AddAdmission_AtTheDepthLimit)->Unit(benchmark::kMicrosecond);

void BM_AddAdmission_Wide(benchmark::State& state) {
  const AddArgs args{.user_id = "u", .agent_id = "a", .metadata = wide_metadata(static_cast<std::size_t>(state.range(0)))};
  admit(state, args, false);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AddAdmission_Wide)->RangeMultiplier(4)->Range(64, 4'096)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace
