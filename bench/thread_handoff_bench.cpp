// A hand-off to the worker pool and back (host::to_thread) from a running loop: the wall time
// of the round trip, the process's CPU time it costs (every thread, kernel included) and the
// times a thread went to sleep for it ("sleeps_per_call", the process's voluntary context
// switches: each costs a wake-up later, dear on virtual machines; machine load hardly moves it).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <ctime>

#include "host/async.hpp"
#include "host/event_loop.hpp"

namespace {

double process_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw);
}

host::Task<int> hand_offs(int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += co_await host::to_thread([i] { return i; });
  co_return sum;
}

void BM_ToThreadRoundTrip(benchmark::State& state) {
  host::EventLoop loop;
  constexpr int PER_ITERATION = 100;
  const double cpu_before = process_cpu_ns();
  const double switches_before = voluntary_switches();
  for (auto _ : state) benchmark::DoNotOptimize(loop.run_until_complete(hand_offs(PER_ITERATION)));
  const double calls = static_cast<double>(state.iterations()) * PER_ITERATION;
  state.counters["cpu_us_per_call"] = (process_cpu_ns() - cpu_before) / calls / 1e3;
  state.counters["sleeps_per_call"] = (voluntary_switches() - switches_before) / calls;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
}

BENCHMARK(BM_ToThreadRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
