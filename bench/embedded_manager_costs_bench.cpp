// What a host pays on the embedded default with its store and history in files: MemoryManager ->
// in-process engine -> "memory" store, local hashing embedder, each search recording the
// retrieval time of what it found (the manager's batcher, on as in any host), as one program
// built against this version and the previous one measures it.
//
// The store is seeded with one real add and then copies of its stored row (one owner's rows
// round robin over `owners`), 1,000 to a write; the managers open it afterwards, as a host does.
//
// BM_FirstAddAfterOpen: a store of 100,000 memories of one owner, last closed by a manager that
// added one memory (so its files are as a run leaves them). In each of five fresh child
// processes a manager opens it (its first call, a listing of one memory, starts the engine and
// opens the files), then one add, then 20 more: "first_add_ms", "later_add_ms"
// (the median of the 20) and "first_over_later" (first / later within one child), each the
// median of the five children. Registered first: its children are forked before any other
// benchmark of the process has started threads.
//
// BM_Search/<memories>/<owners>: one owner's search (top 10) at a time on one loop, owners round
// robin: "p50_us" and "p99_us" over the iterations.
// BM_SearchThreads/<memories>/<owners>: eight threads, each with a manager of its own on the same
// files (they share the one live store), searching for two seconds: "searches_per_s".
// BM_Writes/<memories>/<owners>: an add (no inference), an update of its text and its delete, one
// after the other, owners round robin: "add_p50_us", "add_p99_us" and the same for update and
// delete. No search runs beside them, so no retrieval time is written.
//
// Instructions rather than time, for a machine shared with other work: run one benchmark under
// callgrind; the counters of the measured iterations alone (every thread) are dumped under the
// benchmark's name (CALLGRIND_DUMP_STATS_AT), and "ops" says how many operations they cover (the
// names carry their iteration count, hence the filter's closing "/"):
//   valgrind --tool=callgrind build-release/bench/embedded_manager_costs_bench \
//       --benchmark_filter='BM_Search/1000/10/'
//
// Measured (release), the same program built against the previous version (3a488bc) and this
// one, alternating runs on 8 cores shared with three other helpers' builds and tests: six full
// runs each (load 2.0-9.7, uptime's one-minute figure), then pairs of the searches at 10^5 (six,
// load 3.7-4.7), of the 8-thread searches (six at 10^3, three at 10^5) and of the first add
// (three), load 3.3-5.3. Wall times move 2-5 times between two runs of one program at these
// loads, so each is the range and (in brackets) the median of each program's runs; previous
// version -> this one:
//   BM_Search/1000/10          p50 80-109 (90) -> 61-87 (78) us, 0.86 times;
//                              p99 139-381 (169) -> 132-304 (152) us, 0.90 times
//   BM_Search/100000/100       p50 701-965 (784) -> 715-1,031 (842) us, 1.07 times;
//                              p99 1.0-5.4 (1.7) -> 1.4-6.8 (2.8) ms, 1.63 times
//   BM_SearchThreads/1000/10       30-65k (48.8k) -> 27-61k (46.1k) searches a second, 0.94 times
//   BM_SearchThreads/100000/10000  11-26k (20.6k) -> 10-29k (20.8k) searches a second, 1.01 times
//   BM_Writes/1000/10          p99 add 1.0-4.2 (2.4) -> 1.4-4.5 (1.7) ms, 0.71 times;
//                              update 1.1-3.4 (1.5) -> 1.3-3.7 (1.8) ms, 1.16 times;
//                              delete 1.2-3.5 (1.8) -> 1.0-3.6 (1.7) ms, 0.93 times
//   BM_Writes/100000/100       p99 add 1.1-2.3 (1.5) -> 1.0-4.2 (1.5) ms, 0.95 times;
//                              update 1.2-2.5 (1.5) -> 1.2-3.7 (1.6) ms, 1.05 times;
//                              delete 1.0-4.0 (1.4) -> 1.1-3.9 (1.7) ms, 1.19 times
//   BM_FirstAddAfterOpen       first 6.5-12.3 (7.8) ms against later 0.4-0.6, 14-26 (17) times
//                              -> with warm-ups at construction and open (since taken out: no
//                              work is done ahead for a figure's sake), 3.8-9.7 (5.3) ms, 10 times;
//                              without them, as this version stands, about the previous figure
// Instructions (callgrind, every thread of the measured iterations, load-independent), a search
// with the retrieval-time write it causes, and an add, update and delete:
//   BM_Search/1000/10      434,000 -> 430,000 (0.99 times)
//   BM_Search/100000/100   4.43 M -> 4.34 M (0.98 times)
//   BM_Writes/1000/10      2.01 M -> 2.07 M (1.03 times)
//   BM_Writes/100000/100   6.17 M -> 6.09 M (0.99 times)
// The searches' p99 at 10^5 came out 1.63 times in those medians, for 0.98 times the
// instructions: load, not work. Pairs of BM_Search/100000/100 alone, alternating, later: six at
// load 2.1-3.1 (p99 1.01 times, p50 0.99 times in the medians), then ten more: four at load 2-3,
// four with four cores kept busy by spinning shells, two beside a build at load 4-5. Their ratios,
// this version over the previous one: p50 0.83-1.30 (median 1.00), p99 0.67-1.96 (median 0.99);
// the process's CPU time over a run is the same for both (user 4.75 -> 4.79 s, system 1.38 ->
// 1.23 s, the seeding included). The search takes no lock the retrieval-time write holds over
// its SQLite transaction (the writers' own; the readers' lock only while the new payloads are
// swapped in), so a tail search waits for a core: the scan is split over threads and ends with
// its slowest part, beside the write, its log's checkpoints and other processes.
// A delete by id no longer hands the put-back records' check to a worker where no record can be
// (a store file whose side file was found missing since the store took the file): no wake-up of a
// worker after the store's delete, about 20,000 instructions less a round of writes than 2.09 M
// before it.
// The first add after an open is above 3 times a later one, for two costs no warm-up moves
// soundly (strace and perf, load 5-10):
//   - The store's and the history's logs: the close copies each log into its file and empties it,
//     so the closed file alone holds every commit and a backup copied over it finds nothing to
//     replay, and an open that only reads writes nothing. SQLite starts an emptied log (truncated,
//     or reset by a restarting checkpoint, alike) at the next commit by writing its header and
//     syncing it, and the first sync of a log a process opened syncs its folder too: four syncs
//     in the first add, 1.2-1.7 ms at load 5, where a later add syncs nothing. Leaving the log
//     unreset past the close would spare them, and leave frames a backup copied over the file
//     would find laid over it; starting the logs at the open would write at every open.
//   - The add's code run for the first time in the process: page faults on the program's text and
//     data and cold caches, not work. Measured on a quiet machine (load 0.2-2): the first add is
//     6.0-7.4 ms against 0.27-0.51 ms, and runs at most 1.3 M instructions (every thread, the
//     close's extra checkpoint included, callgrind) against 0.53 M for a later add; it takes 64
//     minor faults where a later one takes none, each 27-42 us in this paravirtualised guest (a
//     mapped file's cached pages, faulted in 16 at a time), so 2-2.7 ms; a 2 s pause between the
//     open and the first add changes nothing (no work of the open's still running). With both
//     logs started by hand before it, the first add costs 4.9-5.8 ms, 8-12 times a later one;
//     after one add of another owner, 1.5-2.8 times.
// The guardrail's text data (ICU's, about 2 ms) and the history's and the store outbox's
// statements are still made by the first add that needs them: loading them ahead would be work
// done at construction and open for every manager, for this figure alone.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/hash.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "scoped_bench_dir.hpp"
#include "support/loopback_manager_env.hpp"
#include "unused_language_model.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_manager.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VESK_COSTS_ZERO_STATS() CALLGRIND_ZERO_STATS
#define VESK_COSTS_DUMP_STATS(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define VESK_COSTS_ZERO_STATS() ((void)0)
#define VESK_COSTS_DUMP_STATS(name) ((void)(name))
#endif

namespace embedded_manager_costs_bench {

using host::Json;
using Clock = std::chrono::steady_clock;

constexpr int DIMS = 256;
constexpr const char* COLLECTION = "bench";
constexpr const char* AGENT = "concierge";
constexpr std::size_t SEED_BATCH = 1'000;

double us_since(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

const char* const WORDS[] = {"tea", "coffee", "jazz", "chess", "Oslo", "nurse", "peanuts", "garden",
                             "cycling", "novels", "sushi", "piano", "hiking", "Berlin", "cats", "rain"};

std::string fact(std::size_t i) {
  return std::string("likes ") + WORDS[i % 16] + " and " + WORDS[(i / 16) % 16] + " note " + std::to_string(i);
}

const char* const QUERIES[] = {"which drinks does she like", "music", "where does she live", "her hobbies"};

std::string owner(std::size_t i, std::size_t owners) { return "user-" + std::to_string(i % owners); }

// The store file and the history file of one seeded store.
struct Files {
  std::filesystem::path dir;
  std::string store() const { return (dir / "memories.db").string(); }
  std::string history() const { return (dir / "history.db").string(); }
};

std::unique_ptr<vesk_memory::MemoryManager> manager_on(const Files& files) {
  vesk_memory::builder::MemoryManagerConfigBuilder builder;
  builder.memory_store.register_("memory", host::Value::Map{{"collection_name", COLLECTION},
                                                            {"embedding_model_dims", DIMS},
                                                            {"path", files.store()}});
  builder.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                  vesk_inference::HashingEMInvoker::Options{.dimensions = DIMS}),
                              {.embedding_dims = DIMS});
  builder.llm.register_(std::make_shared<vesk_bench::UnusedLanguageModel>());
  builder.conversation_store_path(files.history());
  return std::make_unique<vesk_memory::MemoryManager>(vesk_memory::MemoryManager::Options{.config = builder.build()});
}

host::Task<std::string> add_one(vesk_memory::MemoryManager& manager, const std::string& user, std::size_t i) {
  const auto added = co_await manager.add(
      {.user_id = user, .agent_id = AGENT,
       .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(fact(i))}, .infer = false});
  if (added.empty()) throw host::RuntimeError("nothing added");
  co_return added[0].id;
}

// Seeds `files` with `memories` memories over `owners` owners: one real add, then copies of its
// stored row written to the live store the manager opened.
void seed(const Files& files, std::size_t memories, std::size_t owners) {
  host::EventLoop loop;
  auto manager = manager_on(files);
  const std::string first = loop.run_until_complete(add_one(*manager, owner(0, owners), 0));
  const auto store = mem0::MemoryVectorStore::from_options(host::Value::map(
      {{"collection_name", COLLECTION}, {"embedding_model_dims", DIMS}, {"path", files.store()}}));
  const Json row = *store->get(first)->payload;
  for (std::size_t begin = 1; begin < memories; begin += SEED_BATCH) {
    std::vector<std::vector<float>> vectors;
    std::vector<Json> payloads;
    std::vector<std::string> ids;
    for (std::size_t i = begin; i < std::min(memories, begin + SEED_BATCH); ++i) {
      Json payload = row;
      payload["data"] = fact(i);
      payload["hash"] = host::md5_hex(fact(i));
      payload["user_id"] = owner(i, owners);
      const auto v = vesk_inference::HashingEMInvoker::embed(fact(i), DIMS);
      vectors.emplace_back(v.begin(), v.end());
      payloads.push_back(std::move(payload));
      ids.push_back("seed-" + std::to_string(i));
    }
    store->insert(vectors, payloads, ids);
  }
  loop.run_until_complete(manager->aclose());
  loop.close();
}

// The bench's one directory, removed however the process ends; made by the first benchmark run,
// before any has started threads. (One only: each has a watcher process, which would hold the
// other's pipe open at the exit.)
const std::filesystem::path& bench_root() {
  static bench::ScopedBenchDir* root = new bench::ScopedBenchDir("vesk_embedded_manager_costs");
  return root->path();
}

// The files of a store of `memories` over `owners`, seeded once per process.
const Files& seeded(std::size_t memories, std::size_t owners) {
  static std::vector<std::pair<std::array<std::size_t, 2>, Files>>* made =
      new std::vector<std::pair<std::array<std::size_t, 2>, Files>>;
  for (const auto& [key, files] : *made) {
    if (key == std::array<std::size_t, 2>{memories, owners}) return files;
  }
  Files files{bench_root() / (std::to_string(memories) + "-" + std::to_string(owners))};
  std::filesystem::create_directories(files.dir);
  seed(files, memories, owners);
  made->push_back({{memories, owners}, files});
  return made->back().second;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// A manager open on seeded files, on a loop of its own; closed when it goes.
struct OpenManager {
  explicit OpenManager(const Files& files) : manager(manager_on(files)) {}
  ~OpenManager() {
    loop.run_until_complete(manager->aclose());
    loop.close();
  }
  OpenManager(const OpenManager&) = delete;
  OpenManager& operator=(const OpenManager&) = delete;

  void search(std::size_t i, std::size_t owners) {
    auto rows = loop.run_until_complete(
        manager->search({.query = QUERIES[i % 4], .user_id = owner(i, owners), .agent_id = AGENT, .top_k = 10}));
    benchmark::DoNotOptimize(rows);
  }

  host::EventLoop loop;
  std::unique_ptr<vesk_memory::MemoryManager> manager;
};

// ---- The first add after an open ----

constexpr std::size_t FIRST_ADD_MEMORIES = 100'000;
constexpr std::size_t LATER_ADDS = 20;
constexpr int CHILDREN = 5;

// Runs `work` in a child process; what it returned (two numbers), or zeros when it failed.
template <class Work>
std::array<double, 2> in_child(Work work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::array<double, 2> result{};
    try {
      result = work();
    } catch (...) {
    }
    const bool written = write(fds[1], &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result));
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::array<double, 2> result{};
  const bool read_all = read(fds[0], &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return result;
}

void BM_FirstAddAfterOpen(benchmark::State& state) {
  test_support::LoopbackManagerEnv env;
  const Files files{bench_root() / "first-add"};
  std::filesystem::create_directories(files.dir);
  // Seeded, then a life that adds one memory and closes: the files as a run leaves them.
  const auto life = in_child([&] {
    seed(files, FIRST_ADD_MEMORIES, 1);
    OpenManager opened(files);
    (void)opened.loop.run_until_complete(add_one(*opened.manager, owner(0, 1), FIRST_ADD_MEMORIES));
    return std::array<double, 2>{1, 1};
  });
  if (life[0] == 0) {
    state.SkipWithError("seeding failed");
    return;
  }
  std::vector<double> first_ms;
  std::vector<double> later_ms;
  std::vector<double> ratios;
  std::size_t next = FIRST_ADD_MEMORIES + 1;
  for (auto _ : state) {
    for (int child = 0; child < CHILDREN; ++child) {
      const std::size_t base = next;
      next += LATER_ADDS + 1;
      const auto times = in_child([&] {
        OpenManager opened(files);
        // The open: the engine starts with the manager's first call, here a listing (a read).
        (void)opened.loop.run_until_complete(
            opened.manager->list_memories({.user_id = owner(0, 1), .agent_id = AGENT, .page_size = 1}));
        const auto timed_add = [&](std::size_t i) {
          const auto start = Clock::now();
          (void)opened.loop.run_until_complete(add_one(*opened.manager, owner(0, 1), i));
          return us_since(start) / 1e3;
        };
        const double first = timed_add(base);
        std::vector<double> later;
        for (std::size_t i = 1; i <= LATER_ADDS; ++i) later.push_back(timed_add(base + i));
        return std::array<double, 2>{first, percentile(later, 0.5)};
      });
      if (times[0] == 0) {
        state.SkipWithError("a measuring child failed");
        return;
      }
      first_ms.push_back(times[0]);
      later_ms.push_back(times[1]);
      ratios.push_back(times[0] / times[1]);
    }
  }
  state.counters["first_add_ms"] = percentile(first_ms, 0.5);
  state.counters["later_add_ms"] = percentile(later_ms, 0.5);
  state.counters["first_over_later"] = percentile(ratios, 0.5);
}
BENCHMARK(BM_FirstAddAfterOpen)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Searches ----

void BM_Search(benchmark::State& state) {
  test_support::LoopbackManagerEnv env;
  const auto memories = static_cast<std::size_t>(state.range(0));
  const auto owners = static_cast<std::size_t>(state.range(1));
  const Files& files = seeded(memories, owners);
  OpenManager opened(files);
  for (std::size_t i = 0; i < 200; ++i) opened.search(i, owners);  // warm, and the batcher running
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t i = 0;
  VESK_COSTS_ZERO_STATS();
  for (auto _ : state) {
    const auto start = Clock::now();
    opened.search(i++, owners);
    us.push_back(us_since(start));
  }
  VESK_COSTS_DUMP_STATS("measured");
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["ops"] = static_cast<double>(i);
}
BENCHMARK(BM_Search)
    ->Args({1'000, 10})
    ->Args({100'000, 100})
    ->Iterations(3'000)
    ->Unit(benchmark::kMicrosecond);

void BM_SearchThreads(benchmark::State& state) {
  test_support::LoopbackManagerEnv env;
  constexpr int THREADS = 8;
  const auto memories = static_cast<std::size_t>(state.range(0));
  const auto owners = static_cast<std::size_t>(state.range(1));
  const Files& files = seeded(memories, owners);
  double total = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> searches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        OpenManager opened(files);
        for (std::size_t i = 0; i < 20; ++i) opened.search(i * THREADS + t, owners);
        ++ready;
        while (!go) std::this_thread::yield();
        std::size_t done = 0;
        for (std::size_t i = static_cast<std::size_t>(t); !stop; i += THREADS) {
          opened.search(i, owners);
          ++done;
        }
        searches += done;
      });
    }
    while (ready < THREADS) std::this_thread::yield();
    VESK_COSTS_ZERO_STATS();
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    const double elapsed = us_since(start) / 1e6;
    for (std::thread& thread : threads) thread.join();
    VESK_COSTS_DUMP_STATS("measured");
    total += static_cast<double>(searches.load());
    seconds += elapsed;
  }
  state.counters["searches_per_s"] = total / seconds;
  state.counters["ops"] = total;
}
BENCHMARK(BM_SearchThreads)
    ->Args({1'000, 10})
    ->Args({100'000, 10'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Writes ----

host::Task<std::array<double, 3>> timed_writes(vesk_memory::MemoryManager& manager, const std::string& user,
                                               std::size_t i) {
  auto start = Clock::now();
  const std::string id = co_await add_one(manager, user, i);
  const double add = us_since(start);
  start = Clock::now();
  (void)co_await manager.update({.memory_id = id, .new_content = fact(i + 1), .user_id = user, .agent_id = AGENT});
  const double update = us_since(start);
  start = Clock::now();
  (void)co_await manager.delete_({.memory_ids = std::vector<std::string>{id}, .user_id = user, .agent_id = AGENT});
  co_return std::array<double, 3>{add, update, us_since(start)};
}

void BM_Writes(benchmark::State& state) {
  test_support::LoopbackManagerEnv env;
  const auto memories = static_cast<std::size_t>(state.range(0));
  const auto owners = static_cast<std::size_t>(state.range(1));
  const Files& files = seeded(memories, owners);
  OpenManager opened(files);
  std::size_t i = memories;
  for (int warm = 0; warm < 20; ++warm, ++i) {
    (void)opened.loop.run_until_complete(timed_writes(*opened.manager, owner(i, owners), i));
  }
  std::array<std::vector<double>, 3> us;
  std::size_t rounds = 0;
  VESK_COSTS_ZERO_STATS();
  for (auto _ : state) {
    const auto times = opened.loop.run_until_complete(timed_writes(*opened.manager, owner(i, owners), i));
    ++i;
    ++rounds;
    for (std::size_t k = 0; k < 3; ++k) us[k].push_back(times[k]);
  }
  VESK_COSTS_DUMP_STATS("measured");
  const char* const names[] = {"add", "update", "delete"};
  for (std::size_t k = 0; k < 3; ++k) {
    state.counters[std::string(names[k]) + "_p50_us"] = percentile(us[k], 0.5);
    state.counters[std::string(names[k]) + "_p99_us"] = percentile(us[k], 0.99);
  }
  state.counters["ops"] = static_cast<double>(rounds);
}
BENCHMARK(BM_Writes)
    ->Args({1'000, 10})
    ->Args({100'000, 100})
    ->Iterations(1'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace embedded_manager_costs_bench
