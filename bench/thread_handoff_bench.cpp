// A hand-off to the worker pool and back (host::to_thread) from a running loop: the wall time
// of the round trip, the process's CPU time it costs (every thread, kernel included) and the
// times a thread went to sleep for it ("sleeps_per_call", the process's voluntary context
// switches: each costs a wake-up later, dear on virtual machines; machine load hardly moves it).
//
// BM_ToThreadAfterLoopWork: one hand-off of an empty job after `loop_work_us` of work on the
// loop's thread, as a search hands its rows over after the store's search: the worker has gone
// to sleep by then, so this is the price of the two wake-ups alone (the worker's, then the
// loop's), the floor of any road that parses in a worker job. "hop_us" the round trip's wall
// time, "hop_cpu_us" the process's CPU time during it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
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

void spin_for(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

void BM_ToThreadAfterLoopWork(benchmark::State& state) {
  host::EventLoop loop;
  const std::chrono::microseconds loop_work{state.range(0)};
  double hop_ns = 0;
  double hop_cpu_ns = 0;
  double switches = 0;
  for (auto _ : state) {
    spin_for(loop_work);
    const double cpu_before = process_cpu_ns();
    const double switches_before = voluntary_switches();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(loop.run_until_complete(hand_offs(1)));
    hop_ns += static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    hop_cpu_ns += process_cpu_ns() - cpu_before;
    switches += voluntary_switches() - switches_before;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["hop_us"] = hop_ns / n / 1e3;
  state.counters["hop_cpu_us"] = hop_cpu_ns / n / 1e3;
  state.counters["sleeps_per_call"] = switches / n;
}

BENCHMARK(BM_ToThreadAfterLoopWork)->ArgName("loop_work_us")->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
