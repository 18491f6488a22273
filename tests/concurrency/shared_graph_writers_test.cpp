// Eight managers, each on a thread and an event loop of its own, over one Elasticsearch index
// and one Neo4j database (the stand-ins, on loopback), three operations of each at a time: they
// add memories whose facts share entities (Ana, Bo, Acme, Beta, Lisbon), delete memories whose
// adds were acknowledged by id, and delete whole metadata scopes, some of them empty when the
// delete starts and filled by the other writers while it runs. A round is all for one owner or
// for four owners, two managers each.
//
// Once every writer of a round has finished, whatever the interleaving: no graph record names
// a memory whose delete was acknowledged among its owners, and every memory still stored owns
// the records of its facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/graph_component.hpp"
#include "support/graph_extraction_responder.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/neo4j_server.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace shared_graph_writers_test {
namespace {

using host::Json;
using vesk_core::Chunk;
using vesk_inference::Message;
using Ids = std::vector<std::string>;

constexpr int MANAGERS = 8;
constexpr int TASKS_PER_MANAGER = 3;
// Four adds a task: 96 adds a round, and 84 deletes (by id and by scope, three or four a task).
constexpr int ADDS_PER_TASK = 4;
// Three rounds by default, one under ThreadSanitizer; VESK_GRAPH_WRITERS_ROUNDS=<n> runs more,
// for a longer hunt.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_GRAPH_WRITERS_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(VESK_GRAPH_WRITERS_TEST_UNDER_TSAN)
constexpr int DEFAULT_ROUNDS = 1;
#else
constexpr int DEFAULT_ROUNDS = 3;
#endif
constexpr int DIMS = 16;
constexpr const char* AGENT = "concierge";
constexpr const char* INDEX = "shared_graph";
// Memories of an owner nobody touches here, which every listing and search of the store walks
// past, as in a store in use.
constexpr int BYSTANDER_MEMORIES = 2000;

// Each text's entities become nodes of its owner, its neighbours joined by a relationship: the
// records a memory of the text owns.
const std::map<std::string, int>& records_of_text() {
  static const std::map<std::string, int> all = {{"Ana works at Acme", 3},
                                                 {"Bo works at Beta", 3},
                                                 {"Ana lives in Lisbon", 3},
                                                 {"Bo knows Ana at Acme", 5},
                                                 {"Beta moved to Lisbon", 3}};
  return all;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> keys;
    for (const auto& [text, records] : records_of_text()) keys.push_back(text);
    return keys;
  }();
  return all;
}

// The owner a manager writes for in a round: one for all, or one for each two managers.
std::string owner_of(int round, int manager_index, bool one_owner) {
  return "r" + std::to_string(round) + (one_owner ? "-solo" : "-owner" + std::to_string(manager_index % 4));
}

// A loop running on a thread of its own until stopped; tasks are handed to it from the test.
class LoopThread {
 public:
  LoopThread() : _thread([this] { _loop.run_forever(); }) {
    _loop.submit([]() -> host::Task<void> { co_return; }()).get();
  }
  ~LoopThread() {
    _loop.stop();
    _thread.join();
    _loop.close();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  template <class T>
  host::Future<T> submit(host::Task<T> task) {
    return _loop.submit(std::move(task));
  }

 private:
  host::EventLoop _loop;
  std::thread _thread;
};

// What the writers of a round were told, shared by every thread.
class Acknowledged {
 public:
  void added(const std::string& user, const Ids& ids) {
    std::lock_guard lock(_mutex);
    for (const std::string& id : ids) _added[user].push_back(id);
  }
  // The latest acknowledged add of `user` not yet taken for a delete, if any.
  std::optional<std::string> take_latest(const std::string& user) {
    std::lock_guard lock(_mutex);
    Ids& ids = _added[user];
    if (ids.empty()) return std::nullopt;
    std::string id = std::move(ids.back());
    ids.pop_back();
    return id;
  }
  void deleted(const Ids& ids) {
    std::lock_guard lock(_mutex);
    _deleted.insert(ids.begin(), ids.end());
  }
  void delete_ran() {
    std::lock_guard lock(_mutex);
    ++_deletes;
  }
  std::set<std::string> deleted_ids() const {
    std::lock_guard lock(_mutex);
    return _deleted;
  }
  int deletes() const {
    std::lock_guard lock(_mutex);
    return _deletes;
  }

 private:
  mutable std::mutex _mutex;
  std::map<std::string, Ids> _added;
  std::set<std::string> _deleted;
  int _deletes = 0;
};

Ids ids_of(const std::vector<Chunk>& rows) {
  Ids ids;
  for (const Chunk& row : rows) ids.push_back(row.id);
  return ids;
}

// One writer: adds a memory tagged with its step's scope, then deletes, in turn, the latest
// acknowledged add of its owner by id, or the scope of the next step, which the other writers
// may be filling while the delete runs (and which may be empty when it starts).
host::Task<void> write(MemoryManager& manager, std::string user, int writer, int round, Acknowledged& acknowledged) {
  for (int step = 0; step < ADDS_PER_TASK; ++step) {
    const std::string& text = texts()[static_cast<std::size_t>(writer + step) % texts().size()];
    clients::AddArgs adding{.user_id = user,
                            .agent_id = AGENT,
                            .messages = std::vector<Message>{Message::user(text)},
                            .metadata = Json{{"scope", "r" + std::to_string(round) + "-s" + std::to_string(step)}},
                            .infer = false};
    acknowledged.added(user, ids_of(co_await manager.add(std::move(adding))));
    // Seven deletes of every eight steps of a writer's turn, alternating between the two kinds.
    if ((writer + step) % 8 == 7) continue;
    clients::DeleteArgs deleting{.user_id = user, .agent_id = AGENT};
    if ((writer + step) % 2 == 0) {
      const std::optional<std::string> latest = acknowledged.take_latest(user);
      if (!latest) continue;
      deleting.memory_ids = Ids{*latest};
    } else {
      deleting.metadata = Json{{"scope", "r" + std::to_string(round) + "-s" + std::to_string(step + 1)}};
    }
    acknowledged.delete_ran();
    acknowledged.deleted(ids_of(co_await manager.delete_(std::move(deleting))));
  }
}

host::Task<void> write_round(MemoryManager& manager, int manager_index, int round, bool one_owner,
                             Acknowledged& acknowledged) {
  const std::string user = owner_of(round, manager_index, one_owner);
  std::vector<host::Task<void>> writers;
  for (int task = 0; task < TASKS_PER_MANAGER; ++task)
    writers.push_back(write(manager, user, manager_index * TASKS_PER_MANAGER + task, round, acknowledged));
  co_await host::gather(std::move(writers));
}

host::Task<Ids> added_by(MemoryManager& manager, std::string user) {
  co_return ids_of(co_await manager.add({.user_id = std::move(user),
                                         .agent_id = AGENT,
                                         .messages = std::vector<Message>{Message::user(texts().front())},
                                         .infer = false}));
}

host::Task<std::vector<Chunk>> stored_rows(MemoryManager& manager, std::string user) {
  co_return co_await manager.list_memories({.user_id = std::move(user),
                                            .agent_id = AGENT,
                                            .scopes = std::set<MemoryScope>{MemoryScope::USER, MemoryScope::ASSISTANT},
                                            .page_size = 1000});
}

int rounds() {
  const char* text = std::getenv("VESK_GRAPH_WRITERS_ROUNDS");
  if (text == nullptr) return DEFAULT_ROUNDS;
  const int asked = std::atoi(text);
  return asked > 0 ? std::min(asked, 1000) : DEFAULT_ROUNDS;
}

std::string memory_of(const std::string& source_id) {
  static const std::string prefix = "kg-memory-row:";
  return source_id.starts_with(prefix) ? source_id.substr(prefix.size()) : std::string();
}

// The memories a record names as owners: in its owner list, its owner keys and as its primary.
std::set<std::string> owners_named(const Json& properties) {
  std::set<std::string> owners;
  for (const Json& owner : properties.value("kg_owner_source_ids", Json::array()))
    if (owner.is_string()) owners.insert(memory_of(owner.get<std::string>()));
  for (const Json& key : properties.value("kg_owner_identity_keys", Json::array())) {
    if (!key.is_string()) continue;
    const Json parsed = Json::parse(key.get<std::string>(), nullptr, false);
    if (parsed.is_object() && parsed.value("source_id", Json()).is_string())
      owners.insert(memory_of(parsed["source_id"].get<std::string>()));
  }
  if (properties.value("kg_source_id", Json()).is_string())
    owners.insert(memory_of(properties["kg_source_id"].get<std::string>()));
  owners.erase("");
  return owners;
}

// How many records each memory owns, over the whole graph.
std::map<std::string, int> records_by_owner(const test_support::Neo4jGraph& graph) {
  std::map<std::string, int> count;
  for (const auto& node : graph.nodes)
    for (const std::string& owner : owners_named(node.properties)) ++count[owner];
  for (const auto& relationship : graph.relationships)
    for (const std::string& owner : owners_named(relationship.properties)) ++count[owner];
  return count;
}

TEST(SharedGraphWriters, NoRecordOutlivesAnAcknowledgedDeleteAndEveryStoredMemoryKeepsItsFacts) {
  if (!test_support::graph_component_linked()) GTEST_SKIP() << test_support::NO_GRAPH_COMPONENT;
  test_support::LoopbackManagerEnv env;
  test_support::OpenAIServer openai;
  openai.set_chat_responder(test_support::graph_extraction_reply);
  test_support::ElasticsearchServer es;
  test_support::Neo4jServer neo4j;
  const Json graph{
      {"graph_data_store",
       {{"provider", "neo4j"}, {"config", {{"uri", neo4j.base_url()}, {"user", "neo4j"}, {"password", "secret"}}}}},
      {"text_to_graph",
       {{"model_id", "gpt-test"}, {"credentials", {{"api_key", "sk-test"}, {"base_url", openai.base_url()}}}}}};
  const Json shared = test_support::peer_manager_config(
      test_support::engine_config(
          {.openai_base_url = openai.base_url(),
           .dims = DIMS,
           .vector_store = test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)}),
      {{"knowledge_graph", graph}});

  std::vector<std::unique_ptr<LoopThread>> threads;
  std::vector<std::unique_ptr<MemoryManager>> managers;
  for (int m = 0; m < MANAGERS; ++m) {
    threads.push_back(std::make_unique<LoopThread>());
    managers.push_back(
        std::make_unique<MemoryManager>(MemoryManager::Options{.config = test_support::manager_config_of(shared)}));
  }

  // One bystander memory stored through a manager, then copied under ids of its own: a busy
  // store's listings take time, which is where a delete's capture and its own look at the
  // scope drift apart.
  const Ids bystander = threads[0]->submit(added_by(*managers[0], "bystander")).get();
  ASSERT_EQ(bystander.size(), 1u);
  const std::optional<test_support::StoredDocument> stored = es.stored(INDEX, bystander[0]);
  ASSERT_TRUE(stored.has_value());
  for (int copy = 1; copy < BYSTANDER_MEMORIES; ++copy)
    es.put_document(INDEX, bystander[0] + "-copy" + std::to_string(copy), stored->source);
  neo4j.clear_graph();

  const int round_count = rounds();
  std::vector<std::string> failed_rounds;
  int deleted_in_all = 0;
  for (int round = 1; round <= round_count; ++round) {
    const bool one_owner = round % 2 == 1;
    Acknowledged acknowledged;
    std::vector<host::Future<void>> running;
    for (int m = 0; m < MANAGERS; ++m)
      running.push_back(threads[m]->submit(write_round(*managers[m], m, round, one_owner, acknowledged)));
    for (host::Future<void>& done : running) done.get();

    const std::set<std::string> deleted = acknowledged.deleted_ids();
    deleted_in_all += static_cast<int>(deleted.size());
    const std::map<std::string, int> owned = records_by_owner(neo4j.snapshot());
    Ids dangling;
    for (const auto& [memory, records] : owned)
      if (deleted.contains(memory)) dangling.push_back(memory);
    std::set<std::string> users;
    for (int m = 0; m < MANAGERS; ++m) users.insert(owner_of(round, m, one_owner));
    Ids short_of_facts;
    for (const std::string& user : users) {
      for (const Chunk& row : threads[0]->submit(stored_rows(*managers[0], user)).get()) {
        EXPECT_FALSE(deleted.contains(row.id)) << "round " << round << ": memory " << row.id << " was deleted yet is stored";
        const auto expected = records_of_text().find(row.content.value_or(""));
        const auto records = owned.find(row.id);
        if (expected == records_of_text().end() || records == owned.end() || records->second != expected->second)
          short_of_facts.push_back(row.id);
      }
    }
    EXPECT_TRUE(short_of_facts.empty()) << "round " << round << ": stored memories that do not own their facts "
                                        << ::testing::PrintToString(short_of_facts);
    EXPECT_GE(acknowledged.deletes(), 60) << "round " << round;
    if (!dangling.empty())
      failed_rounds.push_back("round " + std::to_string(round) + ": " + ::testing::PrintToString(dangling));
    // Each round has owners of its own: its records are done with, and the next round's
    // statements need not walk them.
    neo4j.clear_graph();
  }
  EXPECT_TRUE(failed_rounds.empty()) << failed_rounds.size() << " of " << round_count
                                     << " rounds left records owned by memories whose delete was acknowledged: "
                                     << ::testing::PrintToString(failed_rounds);
  EXPECT_GT(deleted_in_all, 0);

  for (int m = 0; m < MANAGERS; ++m) threads[m]->submit(managers[m]->aclose()).get();
  threads.clear();
  managers.clear();
}

}  // namespace
}  // namespace shared_graph_writers_test
}  // namespace vesk_memory
