// Many writers of one memory set at once: text updates, metadata updates that add a key each,
// deletes, and inferred adds whose model answer updates or deletes a stored memory, from several
// tasks on each of several threads. Over the embedded "memory" store one engine serves every
// thread; over Elasticsearch two engines share one index and one history file.
//
// Whatever the interleaving, the outcome must be that of some serial order of the acknowledged
// changes, the one the history tells: every memory's history starts with its ADD, each row's
// old text is the text before it, nothing follows a DELETE, there is one UPDATE row per
// acknowledged update and one DELETE per acknowledged delete; a deleted memory stays deleted
// (no update brings it back), and a stored one holds the last text of its history and every
// metadata key an acknowledged update added.
//
// Randomised: the seed is printed; VESK_CONCURRENCY_SEED=<n> repeats a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/elasticsearch_engine.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/surface.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace memory_writes_test {
namespace {

using host::Json;
using test_support::run_task;

constexpr int DIMS = 32;
constexpr int THREADS = 4;
constexpr int TASKS_PER_THREAD = 3;
constexpr int OPS_PER_TASK = 10;
constexpr int INITIAL_MEMORIES = 8;
constexpr const char* USER = "writer";
constexpr const char* KEY_PREFIX = "key_";
// Each writer numbers its operations from its own multiple of this.
constexpr int OPERATIONS_PER_WRITER = 1000;

unsigned run_seed() {
  static const unsigned seed = [] {
    if (const char* fixed = std::getenv("VESK_CONCURRENCY_SEED")) {
      return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    }
    return std::random_device()();
  }();
  return seed;
}

// The model's answers, from the fact an inferred add carries ("inferred <n> update|delete"):
// the extraction answers that fact; the reconciliation updates the closest stored memory to it,
// or deletes that memory.
std::string model_answer(const Json& request) {
  const std::string content = request.at("messages").back().at("content").get<std::string>();
  const bool reconciling = content.starts_with("Stored memories:");
  // The fact is read from the new facts: the stored memories may hold older ones.
  const std::string facts = reconciling ? content.substr(content.find("New facts:")) : content;
  static const std::regex FACT("inferred [0-9]+ (update|delete)");
  std::smatch found;
  if (!std::regex_search(facts, found, FACT)) return R"({"facts": []})";
  const std::string fact = found.str(0);
  if (!reconciling) return Json{{"facts", {fact}}}.dump();
  if (found.str(1) == "delete") return Json{{"memory", {{{"id", "0"}, {"event", "DELETE"}}}}}.dump();
  return Json{{"memory", {{{"id", "0"}, {"text", fact}, {"event", "UPDATE"}}}}}.dump();
}

// The operation number a changed text carries ("text 3004", "inferred 3007 update").
int operation_number(const std::string& text) {
  static const std::regex NUMBER("[0-9]+");
  std::smatch found;
  if (!std::regex_search(text, found, NUMBER)) throw std::runtime_error("no operation number in " + text);
  return std::stoi(found.str(0));
}

// One acknowledged change: its kind ("text", "metadata", "delete", "inferred_update",
// "inferred_delete", "inferred_add"), its memory, and its text or metadata key.
struct Ack {
  std::string kind;
  std::string memory_id;
  std::string value;
};

class Workload {
 public:
  explicit Workload(std::vector<std::shared_ptr<mem0::AsyncMemory>> engines) : _engines(std::move(engines)) {}

  void seed_memories() {
    host::Value::List messages;
    for (int i = 0; i < INITIAL_MEMORIES; ++i) {
      messages.push_back(host::Value::map({{"role", "user"}, {"content", "memory " + std::to_string(i) + " first text"}}));
    }
    const Json added = run_task(_engines[0]->add(
        host::Value::map({{"messages", host::Value(std::move(messages))}, {"user_id", USER}, {"infer", false}})));
    for (const Json& row : added.at("results")) _ids.push_back(row.at("id").get<std::string>());
  }

  // Every thread runs its tasks on its own loop, with an engine of its own where there are several.
  void run(unsigned seed) {
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> failures(THREADS);
    for (int thread = 0; thread < THREADS; ++thread) {
      threads.emplace_back([this, seed, thread, &failures] {
        try {
          std::vector<host::Task<void>> tasks;
          for (int task = 0; task < TASKS_PER_THREAD; ++task) {
            tasks.push_back(writer(_engines[thread % _engines.size()], std::mt19937(seed + 1000 * thread + task),
                                   (thread * TASKS_PER_THREAD + task) * OPERATIONS_PER_WRITER));
          }
          run_task(host::gather(std::move(tasks)));
        } catch (...) {
          failures[thread] = std::current_exception();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  // The outcome against the history, as the header says.
  void check() {
    mem0::AsyncMemory& engine = *_engines[0];
    std::map<std::string, std::vector<Ack>> acks;
    for (const Ack& ack : _acks) acks[ack.memory_id].push_back(ack);
    std::size_t changes = 0;
    for (const std::string& id : _ids) {
      SCOPED_TRACE("memory " + id);
      Json history = run_task(engine.history(id));
      ASSERT_FALSE(history.empty());
      EXPECT_EQ(history[0]["event"], "ADD");
      std::multiset<std::string> updated_to;
      // The number of each writer's last text change of the memory: its own changes appear in
      // the order it made them (texts carry the writer's increasing operation numbers).
      std::map<int, int> last_of_writer;
      for (std::size_t i = 1; i < history.size(); ++i) {
        EXPECT_NE(history[i - 1]["event"], "DELETE") << "a change recorded after the delete";
        EXPECT_EQ(history[i]["old_memory"], history[i - 1]["new_memory"]) << "history row " << i;
        if (history[i]["event"] != "UPDATE") continue;
        const std::string text = history[i]["new_memory"].get<std::string>();
        updated_to.insert(text);
        if (history[i]["old_memory"] == text) continue;
        const int number = operation_number(text);
        const auto [last, first] = last_of_writer.try_emplace(number / OPERATIONS_PER_WRITER, number);
        if (!first) EXPECT_GT(number, last->second) << "a writer's changes out of order: " << text;
        last->second = number;
      }
      std::size_t updates = 0;
      std::size_t deletes = 0;
      std::set<std::string> keys;
      for (const Ack& ack : acks[id]) {
        if (ack.kind == "delete" || ack.kind == "inferred_delete") {
          ++deletes;
        } else if (ack.kind != "inferred_add") {
          ++updates;
        }
        if (ack.kind == "text" || ack.kind == "inferred_update") {
          EXPECT_TRUE(updated_to.contains(ack.value)) << "acknowledged text missing from the history: " << ack.value;
        }
        if (ack.kind == "metadata") keys.insert(ack.value);
      }
      changes += updates + deletes;
      EXPECT_EQ(updated_to.size(), updates);
      EXPECT_LE(deletes, 1u);
      const bool deleted = history.back()["event"] == "DELETE";
      EXPECT_EQ(deleted, deletes == 1);
      Json stored = run_task(engine.get(id));
      if (deleted) {
        EXPECT_TRUE(stored.is_null()) << "a deleted memory is back: " << stored.dump();
        continue;
      }
      ASSERT_TRUE(stored.is_object());
      EXPECT_EQ(stored["memory"], history.back()["new_memory"]);
      std::set<std::string> stored_keys;
      if (stored["metadata"].is_object()) {
        for (const auto& [key, value] : stored["metadata"].items()) {
          if (key.starts_with(KEY_PREFIX)) stored_keys.insert(key);
        }
      }
      EXPECT_EQ(stored_keys, keys) << "an acknowledged metadata key was lost";
    }
    // The run changed something: a run where every write failed would prove nothing.
    EXPECT_GT(changes, static_cast<std::size_t>(THREADS));
  }

 private:
  host::Task<void> writer(std::shared_ptr<mem0::AsyncMemory> engine, std::mt19937 rng, int first_number) {
    for (int op = 0; op < OPS_PER_TASK; ++op) {
      const std::string number = std::to_string(first_number + op);
      const std::string id = pick(rng);
      const int roll = static_cast<int>(rng() % 100);
      if (roll < 34) {
        const std::string text = "text " + number;
        if (co_await found(engine->update(id, text))) acknowledge({"text", id, text});
      } else if (roll < 68) {
        const std::string key = KEY_PREFIX + number;
        auto add_key = [key](const Json& row) {
          Json metadata = row.value("metadata", Json());
          if (!metadata.is_object()) metadata = Json::object();
          metadata[key] = true;
          return mem0::MemoryEdit{row.value("memory", ""), metadata};
        };
        if (co_await found(engine->update_with(id, add_key))) acknowledge({"metadata", id, key});
      } else if (roll < 75) {
        if (co_await found(engine->delete_(id))) acknowledge({"delete", id, ""});
      } else {
        const std::string fact = "inferred " + number + (rng() % 10 < 7 ? " update" : " delete");
        const Json answer =
            co_await engine->add(host::Value::map({{"messages", fact}, {"user_id", USER}, {"infer", true}}));
        for (const Json& row : answer.at("results")) {
          const std::string changed = row.at("id").get<std::string>();
          const std::string event = row.at("event").get<std::string>();
          if (event == "ADD") {
            learn(changed);
            acknowledge({"inferred_add", changed, row.at("memory").get<std::string>()});
          } else {
            acknowledge({event == "UPDATE" ? "inferred_update" : "inferred_delete", changed,
                         row.at("memory").get<std::string>()});
          }
        }
      }
    }
  }

  // Whether a write found its memory: a memory deleted meanwhile is reported not found.
  static host::Task<bool> found(host::Task<Json> write) {
    bool gone = false;
    try {
      co_await std::move(write);
    } catch (const mem0::MemoryNotFoundError&) {
      gone = true;
    }
    co_return !gone;
  }

  std::string pick(std::mt19937& rng) {
    std::lock_guard lock(_mutex);
    return _ids[rng() % _ids.size()];
  }
  void learn(const std::string& id) {
    std::lock_guard lock(_mutex);
    _ids.push_back(id);
  }
  void acknowledge(Ack ack) {
    std::lock_guard lock(_mutex);
    _acks.push_back(std::move(ack));
  }

  std::vector<std::shared_ptr<mem0::AsyncMemory>> _engines;
  std::mutex _mutex;
  std::vector<std::string> _ids;  // guarded by _mutex while writers run
  std::vector<Ack> _acks;         // guarded by _mutex while writers run
};

class ConcurrentWriters : public ::testing::Test {
 protected:
  ConcurrentWriters() {
    openai.set_chat_responder(model_answer);
    std::printf("[ seed ] VESK_CONCURRENCY_SEED=%u\n", run_seed());
  }

  host::Value config(host::Value vector_store, host::Value history) const {
    return test_support::engine_config({.openai_base_url = openai.base_url(),
                                        .dims = DIMS,
                                        .vector_store = std::move(vector_store),
                                        .history_db_path = std::move(history)});
  }

  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::TempDir dir;
};

TEST_F(ConcurrentWriters, OneEngineOverTheMemoryStoreAppliesEveryAcknowledgedChangeInOneOrder) {
  Workload workload({mem0::AsyncMemory::from_config(config(test_support::memory_vector_store(DIMS), ":memory:"),
                                                    mem0::engine_surface_2x())});
  workload.seed_memories();
  workload.run(run_seed());
  workload.check();
}

TEST_F(ConcurrentWriters, TwoEnginesOverOneElasticsearchIndexApplyEveryAcknowledgedChangeInOneOrder) {
  test_support::ElasticsearchServer elasticsearch;
  const std::string history = (dir.path() / "history.db").string();
  std::vector<std::shared_ptr<mem0::AsyncMemory>> engines;
  for (int i = 0; i < 2; ++i) {
    engines.push_back(concurrency_support::elasticsearch_engine(
        config(test_support::elasticsearch_vector_store(elasticsearch.base_url(), "writes", DIMS), history)));
  }
  Workload workload(std::move(engines));
  workload.seed_memories();
  workload.run(run_seed());
  workload.check();
}

}  // namespace
}  // namespace memory_writes_test
