// host::uuid4 against libuuid's uuid_generate_random, which asks the kernel for random bytes
// on every id (getrandom, and here a few identity calls besides): the yardstick of an id drawn
// straight from the system.
// Run on one thread and on four at once.
#include <benchmark/benchmark.h>

#include <uuid/uuid.h>

#include <string>

#include "host/uuid.hpp"

namespace {

void BM_Uuid4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(host::uuid4());
}

void BM_SystemRandomUuid(benchmark::State& state) {
  for (auto _ : state) {
    uuid_t bytes;
    uuid_generate_random(bytes);
    char text[37];
    uuid_unparse_lower(bytes, text);
    benchmark::DoNotOptimize(std::string(text, 36));
  }
}

BENCHMARK(BM_Uuid4)->Threads(1)->Threads(4);
BENCHMARK(BM_SystemRandomUuid)->Threads(1)->Threads(4);

}  // namespace
