// One operation of a benchmark counted in instructions, which machine load does not distort.
// Run the benchmark under callgrind with collection off and name the operation:
//   VESK_BENCH_CALLGRIND_OP=<name> valgrind --tool=callgrind --collect-atstart=no \
//       build-release/bench/<bench> --benchmark_filter=<benchmark>
// Only the named operation's calls are collected, on the thread that makes them; at the end the
// benchmark prints how many operations were collected, to divide the instructions by.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VESK_BENCH_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define VESK_BENCH_TOGGLE_COLLECT() ((void)0)
#endif

namespace vesk_bench {

class CallgrindOp {
 public:
  explicit CallgrindOp(std::string name) : _name(std::move(name)) {
    const char* wanted = std::getenv("VESK_BENCH_CALLGRIND_OP");
    _collected = wanted != nullptr && _name == wanted;
  }
  ~CallgrindOp() {
    if (_collected) std::fprintf(stderr, "\n%s: %ld operations collected so far\n", _name.c_str(), collected_total);
  }
  CallgrindOp(const CallgrindOp&) = delete;
  CallgrindOp& operator=(const CallgrindOp&) = delete;

  // Runs `call`, which makes `operations` of this operation; collected when it is the one named.
  template <class Call>
  void run(Call&& call, long operations = 1) {
    if (_collected) VESK_BENCH_TOGGLE_COLLECT();
    std::forward<Call>(call)();
    if (_collected) {
      VESK_BENCH_TOGGLE_COLLECT();
      collected_total += operations;
    }
  }

  const std::string& name() const noexcept { return _name; }

 private:
  std::string _name;
  bool _collected = false;
  // Over every run of the benchmark, as collection spans them all; only one operation is named.
  inline static long collected_total = 0;
};

}  // namespace vesk_bench
