// The child of the descriptor tests (descriptor_limit_test.cpp): one MemoryManager of the
// in-process engine, its models at the OpenAI-compatible endpoint given, in a process whose
// soft limit of descriptors is 1,024 (a common default), set here so that no other test runs
// under it. It answers one JSON line on its standard output, then ends.
//
//   descriptor_crowd <models base URL> crowd <users>
//       <users> users at once, each an inferred add then a search of what it added, while a
//       thread counts the open descriptors (/proc/self/fd):
//       {"added", "found", "failed": {<cause or error>: n}, "misses": {<user>: [<texts>]},
//        "baseline_fds", "peak_fds", "later_ok", "worker_kept"}
//   descriptor_crowd <models base URL> exhausted <users>
//       the same adds, with every descriptor taken but those the manager already holds:
//       {"added", "failed": {...}, "later_ok", "worker_kept"}
//   descriptor_crowd <models base URL> managers <users>
//       MANAGERS managers in the process, each with its own models' invokers, each with <users>
//       users at once as in "crowd"; then waits, a bounded time, for the descriptors to come back
//       to what they were before the crowd came:
//       {"added", "found", "failed", "misses", "baseline_fds", "peak_fds", "after_fds", "settled"}
//   descriptor_crowd <models base URL> es-first-add <most free> <Elasticsearch base URL>
//       for each count of free descriptors from 0 to <most free>: a new manager over
//       Elasticsearch, every descriptor taken but that many, and its first add (without
//       inference), so each place that makes a descriptor on the way (the client's event loop,
//       its socket, the model's) meets the shortage in turn; then, the descriptors given back,
//       an add of a new manager:
//       {"added", "failed": {...}, "later_ok"}
//
// A failure is counted under the cause its warning names (memory_operation_failure_cause
// ... cause=<text>), or under the class of what the operation raised. "later_ok": an add and a
// search of a new user answer afterwards (in "exhausted", once the descriptors are given back);
// "worker_kept": the background loop's worker thread is the one that served the first call.
//
// A program of its own, started with exec, so the test's process never forks with threads and
// never runs under the lowered limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "concurrency/worker_threads.hpp"
#include "support/engine_roads.hpp"
#include "support/open_descriptors.hpp"
#include "support/log_capture.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

using host::Json;
using vesk_memory::MemoryManager;

constexpr rlim_t SOFT_DESCRIPTOR_LIMIT = 1024;
constexpr int MANAGERS = 8;
// How long the descriptors may take to come back after a crowd: the idle expiry of the model
// connections, with room for a busy machine.
constexpr auto SETTLE_LIMIT = std::chrono::seconds(20);
constexpr const char* AGENT = "concierge";
constexpr const char* FAILURE_EVENT = "memory_operation_failure_cause ";

using test_support::open_descriptors;

using test_support::worker_threads;

// The most descriptors open at once while it lives, looked at every millisecond.
class DescriptorPeak {
 public:
  DescriptorPeak() : _thread([this] {
    while (!_stop.load()) {
      _peak.store(std::max(_peak.load(), open_descriptors()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~DescriptorPeak() { stop(); }
  std::size_t stop() {
    _stop.store(true);
    if (_thread.joinable()) _thread.join();
    return _peak.load();
  }

 private:
  std::atomic<bool> _stop{false};
  std::atomic<std::size_t> _peak{0};
  std::thread _thread;
};

// Every descriptor the process may still open but `spare`, held until destroyed.
class DescriptorHog {
 public:
  explicit DescriptorHog(std::size_t spare = 0) {
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) _held.push_back(fd);
    for (; spare > 0 && !_held.empty(); --spare) {
      close(_held.back());
      _held.pop_back();
    }
  }
  ~DescriptorHog() {
    for (int fd : _held) close(fd);
  }

 private:
  std::vector<int> _held;
};

std::string topic_of(int n) { return "topic" + std::to_string(n); }

struct Outcomes {
  int added = 0;
  int found = 0;
  Json failed = Json::object();
  // What a few searches that missed their memory answered, by user.
  Json misses = Json::object();

  void fail(const std::string& cause) { failed[cause] = failed.value(cause, 0) + 1; }
};

// A user's add, then (when `search`) a search of what it added. An operation that answers
// nothing counts as failed; its cause is read from the warnings afterwards.
host::Task<void> one_user(MemoryManager& manager, int n, bool search, Outcomes& outcomes) {
  const std::string user = "user-" + std::to_string(n);
  try {
    const auto added = co_await manager.add({.user_id = user,
                                             .agent_id = AGENT,
                                             .messages = std::vector{vesk_inference::Message::user("I like " + topic_of(n))},
                                             .scopes = std::set{vesk_memory::MemoryScope::USER}});
    if (added.size() != 1) co_return;
    ++outcomes.added;
    if (!search) co_return;
    const auto rows = co_await manager.search({.query = topic_of(n), .user_id = user, .agent_id = AGENT});
    if (rows.size() == 1 && rows[0].content == topic_of(n)) {
      ++outcomes.found;
    } else if (outcomes.misses.size() < 5) {
      Json texts = Json::array();
      for (const auto& row : rows) texts.push_back(row.content.value_or("<none>"));
      outcomes.misses[user] = texts;
    }
  } catch (const host::BaseException& error) {
    outcomes.fail("raised " + error.class_name());
  } catch (const std::exception& error) {
    outcomes.fail(std::string("raised ") + error.what());
  }
}

host::Task<void> crowd(MemoryManager& manager, int first, int users, bool search, Outcomes& outcomes) {
  std::vector<host::Task<void>> all;
  for (int n = first; n < first + users; ++n) all.push_back(one_user(manager, n, search, outcomes));
  co_await host::gather(std::move(all));
}

// Each failure warning's cause, counted into `outcomes`.
void count_causes(const test_support::LogCapture& logs, Outcomes& outcomes) {
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning)) {
    if (!line.starts_with(FAILURE_EVENT)) continue;
    const std::size_t cause = line.find(" cause=");
    outcomes.fail(cause == std::string::npos ? "no cause: " + line : line.substr(cause + 7));
  }
}

bool later_add_and_search(host::EventLoop& loop, MemoryManager& manager, int n) {
  Outcomes later;
  loop.run_until_complete(one_user(manager, n, true, later));
  return later.added == 1 && later.found == 1;
}

// Waits until no more descriptors are open than `baseline`, or `limit` passes; the count then.
std::size_t settled_descriptors(std::size_t baseline, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t open = open_descriptors();
  while (open > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open = open_descriptors();
  }
  return open;
}

// MANAGERS managers, `users` users each, all at once on `loop`.
Json many_managers(host::EventLoop& loop, const std::string& models, int users) {
  std::vector<std::unique_ptr<MemoryManager>> managers;
  for (int m = 0; m < MANAGERS; ++m) {
    managers.push_back(std::make_unique<MemoryManager>(MemoryManager::Options{
        .config = test_support::engine_road_config_with_models(
            "memory",
            {{"collection_name", "crowd" + std::to_string(m)}, {"embedding_model_dims", test_support::ENGINE_ROAD_DIMS}},
            models + "/v1")}));
  }
  Json answer;
  Outcomes outcomes;
  for (int m = 0; m < MANAGERS; ++m) {
    // The engines, the background loop and the first connections start here.
    if (!later_add_and_search(loop, *managers[m], m * users * 2 + users)) {
      answer["warm_up_failed"] = m;
      return answer;
    }
  }
  const std::size_t baseline = open_descriptors();
  answer["baseline_fds"] = baseline;
  {
    DescriptorPeak peak;
    loop.run_until_complete([&]() -> host::Task<void> {
      std::vector<host::Task<void>> all;
      for (int m = 0; m < MANAGERS; ++m) all.push_back(crowd(*managers[m], m * users * 2, users, true, outcomes));
      co_await host::gather(std::move(all));
    }());
    answer["peak_fds"] = peak.stop();
  }
  const std::size_t after = settled_descriptors(baseline, SETTLE_LIMIT);
  answer["after_fds"] = after;
  answer["settled"] = after <= baseline;
  answer["added"] = outcomes.added;
  answer["found"] = outcomes.found;
  answer["failed"] = outcomes.failed;
  answer["misses"] = outcomes.misses;
  for (auto& manager : managers) loop.run_until_complete(manager->aclose());
  return answer;
}

// A new manager over the Elasticsearch node at `node` whose first add meets the shortage, for
// each count of free descriptors up to `most_free`; then one with every descriptor back.
Json first_adds_short_of_descriptors(host::EventLoop& loop, const std::string& models, const std::string& node,
                                     int most_free) {
  Outcomes outcomes;
  const auto manager_of = [&](int n) {
    return std::make_unique<MemoryManager>(MemoryManager::Options{.config = test_support::engine_road_config_with_models(
        "elasticsearch",
        {{"host", node}, {"collection_name", "short" + std::to_string(n)}, {"embedding_model_dims", test_support::ENGINE_ROAD_DIMS}},
        models + "/v1")});
  };
  const auto first_add = [&](MemoryManager& manager, int n) -> host::Task<void> {
    try {
      const auto added = co_await manager.add({.user_id = "user-" + std::to_string(n),
                                               .agent_id = AGENT,
                                               .messages = std::vector{vesk_inference::Message::user("I like " + topic_of(n))},
                                               .infer = false});
      if (added.size() == 1) ++outcomes.added;
    } catch (const host::BaseException& error) {
      outcomes.fail("raised " + error.class_name());
    } catch (const std::exception& error) {
      outcomes.fail(std::string("raised ") + error.what());
    }
  };
  test_support::LogCapture logs;
  for (int free = 0; free <= most_free; ++free) {
    std::unique_ptr<MemoryManager> manager = manager_of(free);
    {
      DescriptorHog hog(static_cast<std::size_t>(free));
      loop.run_until_complete(first_add(*manager, free));
    }
    loop.run_until_complete(manager->aclose());
  }
  count_causes(logs, outcomes);
  Json answer;
  answer["added"] = outcomes.added;
  answer["failed"] = outcomes.failed;
  std::unique_ptr<MemoryManager> later = manager_of(most_free + 1);
  outcomes = Outcomes{};
  loop.run_until_complete(first_add(*later, most_free + 1));
  answer["later_ok"] = outcomes.added == 1 && outcomes.failed.empty();
  loop.run_until_complete(later->aclose());
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: descriptor_crowd <models base URL> crowd|exhausted|managers <users>\n"
                 "       descriptor_crowd <models base URL> es-first-add <most free> <Elasticsearch base URL>\n";
    return 2;
  }
  const std::string models = argv[1];
  const std::string mode = argv[2];
  const int users = std::stoi(argv[3]);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(SOFT_DESCRIPTOR_LIMIT, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;

  Json answer;
  if (mode == "es-first-add" && argc == 5) {
    host::EventLoop loop;
    answer = first_adds_short_of_descriptors(loop, models, argv[4], users);
    loop.close();
    std::cout << answer.dump() << std::endl;
    return 0;
  }
  if (mode == "managers") {
    test_support::LogCapture logs;
    host::EventLoop loop;
    answer = many_managers(loop, models, users);
    Outcomes causes;
    count_causes(logs, causes);
    if (!causes.failed.empty()) answer["failure_warnings"] = causes.failed;
    loop.close();
    std::cout << answer.dump() << std::endl;
    return 0;
  }
  {
    test_support::LogCapture logs;
    host::EventLoop loop;
    MemoryManager manager({.config = test_support::engine_road_config_with_models(
                               "memory",
                               {{"collection_name", "crowd"}, {"embedding_model_dims", test_support::ENGINE_ROAD_DIMS}},
                               models + "/v1")});
    // The engine, the background loop and the first connections start here.
    if (!later_add_and_search(loop, manager, users + 1)) return 4;
    const std::set<long> worker = worker_threads();
    Outcomes outcomes;
    if (mode == "crowd") {
      answer["baseline_fds"] = open_descriptors();
      DescriptorPeak peak;
      loop.run_until_complete(crowd(manager, 0, users, true, outcomes));
      answer["peak_fds"] = peak.stop();
    } else {
      {
        DescriptorHog hog;
        loop.run_until_complete(crowd(manager, 0, users, false, outcomes));
      }
    }
    count_causes(logs, outcomes);
    answer["added"] = outcomes.added;
    answer["found"] = outcomes.found;
    answer["failed"] = outcomes.failed;
    answer["misses"] = outcomes.misses;
    answer["later_ok"] = later_add_and_search(loop, manager, users);
    answer["worker_kept"] = !worker.empty() && worker_threads() == worker;
    loop.run_until_complete(manager.aclose());
    loop.close();
  }
  std::cout << answer.dump() << std::endl;
  return 0;
}
