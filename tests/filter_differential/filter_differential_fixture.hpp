// TwoStores: one host's two in-process roads side by side, for tests that must see the same
// answer from both: a MemoryManager over the engine's own "memory" store and one over the
// library's Elasticsearch store (on the loopback stand-in). Both stores hold the same rows,
// written through the engine's store itself with identical ids, vectors and payloads.
//
//   TwoStores stores;
//   const Outcome on_memory = stores.list(Store::memory, "alice", Json{{"topic", "Drinks"}});
//   const Outcome on_es = stores.list(Store::elasticsearch, "alice", Json{{"topic", "Drinks"}});
//   EXPECT_EQ(disagreement(on_memory, on_es, stores.rows_of("alice")), "");
//
// open_self_hosted() adds a third road: a MemoryManager over the self-hosted memory service (the
// stand-in server), its rows seeded into the server directly as the library's add files them
// (the memory text, the owner's identifiers, the rest as metadata) under the same ids.
//
// Every operation goes through MemoryManager's public surface. An Outcome holds the ids the
// operation answered with, the warning and error lines the client layer wrote meanwhile, and
// the class of an error that left the manager. Deleting and updating operations leave the
// store changed: call restore() before the next one.
//
// NOTE: one event loop lives as long as the object; every operation runs on it, so each
// engine keeps its store between calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/indices.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/pyjson.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/base.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/elasticsearch_target.hpp"
#include "support/engine_roads.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/memory_manager.hpp"
#include "vesk_memory/utils/retrieval_touch_batcher.hpp"

namespace vesk_memory::filter_differential {

using host::Json;
using vesk_core::Chunk;

inline constexpr const char* AGENT = "concierge";
inline constexpr int DIMS = test_support::ENGINE_ROAD_DIMS;
inline const std::vector<std::string> OWNERS = {"alice", "bob"};

enum class Store { memory, elasticsearch, self_hosted };

inline const char* name_of(Store store) {
  switch (store) {
    case Store::memory:
      return "memory";
    case Store::elasticsearch:
      return "elasticsearch";
    case Store::self_hosted:
      return "self-hosted";
  }
  return "?";
}

// One stored memory: its id, its owner and the payload the store holds.
struct SeedRow {
  std::string id;
  std::string owner;
  Json payload;
};

// The caller metadata of the rows every owner has, one row each: every kind a metadata value
// takes (text, whole and fractional numbers, booleans, null, lists of texts, lists holding
// null, which Elasticsearch indexes as nothing, ISO-8601 times,
// long text, texts with glob characters, mixed case, several words, Unicode keys and values,
// texts whose case folding goes beyond ASCII, a dotted key beside a mapping reaching the same
// path). Each key keeps one kind across rows, as an index maps a key once.
inline std::vector<Json> row_metadata() {
  const std::string story(300, 'x');
  return {
      {{"topic", "Drinks"}, {"n", 1}, {"score", 0.5}, {"flag", true}, {"tags", {"tea", "Food Court"}},
       {"when", "2026-01-01T10:00:00+00:00"}, {"label", "Food Court"}, {"geo.city", "Zürich"}, {"word", "STRASSE"}},
      {{"topic", "drinks"}, {"n", 2}, {"score", 2.5}, {"flag", false}, {"tags", {"coffee"}},
       {"when", "2026-01-02T00:00:00Z"}, {"label", "food court"}, {"geo", {{"city", "zürich"}}}, {"word", "Straße"}},
      {{"topic", "Food Court"}, {"n", 42}, {"score", -0.0}, {"tags", Json::array()}, {"when", "2025-12-31T23:00:00-05:00"},
       {"label", "Food"}, {"geo", {{"zip", "8000"}}}, {"word", "ΣΟΦΙΑ"}},
      {{"topic", "glob*star?"}, {"n", -7}, {"score", 1e300}, {"label", "back\\slash"}, {"note", nullptr},
       {"geo.zip", "8001"}, {"word", "\xE2\x84\xAA" "elvin"}},
      {{"topic", "Café ☕"}, {"n", 0}, {"score", 0.0}, {"ключ", "значение"}, {"label", "Café Court"},
       {"tags", Json::array({nullptr, "x"})}},
      {{"topic", story}, {"n", 9223372036854775807LL}, {"story", story + " tail"}},
      {{"note", nullptr}, {"flag", true}, {"tags", Json::array({nullptr})}},
      Json::object(),
  };
}

// The memory texts, one per metadata row; keywords and "contains" on "keywords" search them.
inline std::vector<std::string> row_texts() {
  return {"Likes green tea in the Food Court",
          "Drinks black coffee every morning",
          "Eats lunch at the food court",
          "Wrote a star * a question ? and a back\\slash",
          "Orders a café au lait ☕",
          "Keeps a very long diary",
          "Has no topic at all",
          "Plain memory"};
}

// The rows of both owners: each owner's user-lane rows (one per metadata row), then one
// assistant-lane row each (the pair swapped, as an add files what the agent said).
inline std::vector<SeedRow> seed_rows() {
  std::vector<SeedRow> rows;
  const std::vector<Json> metadata = row_metadata();
  const std::vector<std::string> texts = row_texts();
  for (const std::string& owner : OWNERS) {
    for (std::size_t i = 0; i < metadata.size(); ++i) {
      Json payload = {{"data", owner + ": " + texts[i]},
                      {"hash", owner + "-hash-" + std::to_string(i)},
                      {"created_at", "2026-02-0" + std::to_string(1 + i % 9) + "T08:00:00+00:00"},
                      {"user_id", owner},
                      {"agent_id", AGENT},
                      {"role", "user"},
                      {"source", owner},
                      {"target", AGENT}};
      for (const auto& [key, value] : metadata[i].items()) payload[key] = value;
      rows.push_back({owner + "-" + std::to_string(i), owner, std::move(payload)});
    }
    rows.push_back({owner + "-assistant",
                    owner,
                    {{"data", "I will remind " + owner + " about the Food Court"},
                     {"hash", owner + "-hash-assistant"},
                     {"created_at", "2026-02-09T08:00:00+00:00"},
                     {"user_id", AGENT},
                     {"agent_id", owner},
                     {"role", "assistant"},
                     {"source", AGENT},
                     {"target", owner},
                     {"topic", "Drinks"},
                     {"n", 1}}});
  }
  return rows;
}

// A seed row as the self-hosted server keeps it: the memory text, the owner's identifiers and
// the creation time beside the metadata (the library's marks "role", "source" and "target"
// among it), and everything else of the payload as metadata.
inline Json self_hosted_row(const SeedRow& row) {
  Json stored = {{"id", row.id}, {"memory", row.payload.at("data")}, {"metadata", Json::object()}};
  for (const auto& [key, value] : row.payload.items()) {
    if (key == "data" || key == "hash") continue;
    if (key == "user_id" || key == "agent_id" || key == "created_at") stored[key] = value;
    else stored["metadata"][key] = value;
  }
  stored["updated_at"] = stored.at("created_at");
  return stored;
}

// What one operation gave, through the manager.
struct Outcome {
  std::set<std::string> ids;
  // Warning and error lines of the client layer, in order.
  std::vector<std::string> complaints;
  // The class of an error that left the manager.
  std::optional<std::string> error;

  bool operator==(const Outcome&) const = default;
};

inline std::string describe(const Outcome& outcome) {
  std::ostringstream out;
  out << "ids {";
  const char* separator = "";
  for (const std::string& id : outcome.ids) {
    out << separator << id;
    separator = ", ";
  }
  out << "}";
  for (const std::string& line : outcome.complaints) out << "\n      complaint: " << line;
  if (outcome.error) out << "\n      error: " << *outcome.error;
  return out.str();
}

inline void PrintTo(const Outcome& outcome, std::ostream* os) { *os << describe(outcome); }

// "" when the two outcomes agree and neither reaches a row outside `owned`; else what differs.
inline std::string disagreement(const Outcome& memory, const Outcome& elasticsearch,
                                const std::set<std::string>& owned) {
  std::string problems;
  for (const Outcome* outcome : {&memory, &elasticsearch}) {
    for (const std::string& id : outcome->ids) {
      if (!owned.contains(id))
        problems += std::string("\n    ") + (outcome == &memory ? "memory" : "elasticsearch") +
                    " reached another owner's row " + id;
    }
  }
  if (memory != elasticsearch) {
    problems += "\n    memory:        " + describe(memory) + "\n    elasticsearch: " + describe(elasticsearch);
  }
  return problems;
}

class TwoStores {
 public:
  // What runs on the Elasticsearch store's target before either manager starts (to lay out
  // the index as a host upgrading from an earlier version has it).
  using Prepare = std::function<void(const test_support::ElasticsearchTarget&)>;

  // On the stand-in; `rows` are the stored memories.
  explicit TwoStores(Prepare prepare = {}, std::vector<SeedRow> rows = seed_rows())
      : TwoStores(test_support::ElasticsearchRoad::stand_in, std::move(prepare), std::move(rows)) {}

  // The Elasticsearch store on `road`: the stand-in, or the live cluster (then unavailable()
  // may say why it cannot run, and nothing is started).
  explicit TwoStores(test_support::ElasticsearchRoad road, Prepare prepare = {}, std::vector<SeedRow> rows = seed_rows())
      : _servers(road), _rows(std::move(rows)) {
    if (unavailable()) return;
    if (prepare) prepare(_servers.elasticsearch_target);
    for (Store store : {Store::memory, Store::elasticsearch}) {
      _managers[store] = std::make_unique<MemoryManager>(test_support::engine_road_options(_servers, name_of(store)));
      // The first operation starts the engine; its store is then the one to seed.
      (void)run(_managers[store]->list_memories({.user_id = OWNERS[0], .agent_id = AGENT}));
    }
    // The engine's store writes a search's "retrieved_at" a moment later, as Elasticsearch does;
    // the rows compared are the seeded ones, and only Elasticsearch's writes are awaited where a
    // case needs them, so a late write of the engine's would land on a later case's rows.
    _managers[Store::memory]->retrieval_touch_batcher()->close();
    restore();
  }

  ~TwoStores() {
    for (auto& [store, manager] : _managers) {
      try {
        run(manager->aclose());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "closing the " << name_of(store) << " manager: " << e.what();
      }
    }
    _loop.close();
  }

  TwoStores(const TwoStores&) = delete;
  TwoStores& operator=(const TwoStores&) = delete;

  // Starts the self-hosted road (once): its manager, and the seed rows in the stand-in server.
  void open_self_hosted() {
    if (_managers.contains(Store::self_hosted)) return;
    _managers[Store::self_hosted] = std::make_unique<MemoryManager>(
        MemoryManager::Options{.api_key = "server-key", .host = _servers.memory.host()});
    (void)restore(Store::self_hosted);
  }

  // Why the Elasticsearch store's road cannot run, in one line; nothing when it can.
  std::optional<std::string> unavailable() const { return _servers.elasticsearch_target.unavailable(); }

  const std::vector<SeedRow>& rows() const { return _rows; }

  std::set<std::string> rows_of(const std::string& owner) const {
    std::set<std::string> ids;
    for (const SeedRow& row : _rows) {
      if (row.owner == owner) ids.insert(row.id);
    }
    return ids;
  }

  std::set<std::string> all_ids() const {
    std::set<std::string> ids;
    for (const SeedRow& row : _rows) ids.insert(row.id);
    return ids;
  }

  MemoryManager& manager(Store store) { return *_managers.at(store); }

  // The stand-in behind the Elasticsearch store, for what was asked of it.
  test_support::ElasticsearchServer& elasticsearch_server() { return _servers.elasticsearch_target.stand_in(); }
  // The Elasticsearch behind the store, stand-in or cluster, for what it holds.
  const test_support::ElasticsearchTarget& elasticsearch_target() const { return _servers.elasticsearch_target; }
  test_support::EngineRoadServers& servers() { return _servers; }

  // The store under `store`'s engine.
  mem0::VectorStoreBase& vector_store(Store store) {
    auto client = std::dynamic_pointer_cast<clients::Mem0SDKClient>(manager(store).memory_client());
    if (!client || !client->engine()) throw host::RuntimeError("the engine of the manager has not started");
    return *client->engine()->vector_store();
  }

  // Writes again every seed row that is gone or whose payload differs from the seed (a row of
  // the same id is replaced), so the stores hold exactly the seed rows again after a delete or
  // an update. The rows are read in one request: most operations change few rows or none, and
  // writing all of them back each time was most of a differential test's work.
  void restore() {
    for (const auto& [store, manager] : _managers) (void)restore(store);
  }

  // Returns the seed ids the store held before (what stored_ids() would have answered), so a
  // caller that checks them and then restores reads the rows once.
  std::set<std::string> restore(Store store) {
    if (store == Store::self_hosted) return restore_self_hosted();
    std::map<std::string, mem0::RowPayload> stored;
    std::set<std::string> held;
    for (mem0::VersionedRow& row : read_seed_rows(store)) {
      held.insert(row.row.id);
      stored.emplace(row.row.id, std::move(row.row.payload));
    }
    std::vector<std::vector<float>> vectors;
    std::vector<Json> payloads;
    std::vector<std::string> ids;
    for (const SeedRow& row : _rows) {
      const auto found = stored.find(row.id);
      if (found != stored.end() && *found->second == row.payload) continue;
      vectors.push_back(std::vector<float>(DIMS, 1.0f));
      payloads.push_back(row.payload);
      ids.push_back(row.id);
    }
    if (!ids.empty()) vector_store(store).insert(vectors, payloads, ids);
    return held;
  }

  // The seed ids each store holds now.
  std::set<std::string> stored_ids(Store store) {
    if (store == Store::self_hosted) return self_hosted_ids();
    std::set<std::string> ids;
    for (const mem0::VersionedRow& row : read_seed_rows(store)) ids.insert(row.row.id);
    return ids;
  }

  Outcome list(Store store, const std::string& owner, std::optional<Json> metadata) {
    return list_with_keywords(store, owner, std::move(metadata), std::nullopt);
  }

  Outcome list_with_keywords(Store store, const std::string& owner, std::optional<Json> metadata,
                             std::optional<Json> keywords) {
    return list_page(store, {.user_id = owner,
                             .agent_id = AGENT,
                             .metadata = std::move(metadata),
                             .keywords = std::move(keywords),
                             .page_size = 1000});
  }

  Outcome list_page(Store store, clients::ListMemoriesArgs args) {
    return observe([&] { return manager(store).list_memories(std::move(args)); });
  }

  Outcome search(Store store, const std::string& owner, std::optional<Json> metadata) {
    // The engine's rows share one vector, so any query scores them alike; the stand-in server
    // scores by the query's words in the text and leaves out a row holding none, and every row
    // of an owner names the owner.
    clients::SearchArgs args{.query = store == Store::self_hosted ? owner : "memory",
                             .user_id = owner,
                             .agent_id = AGENT,
                             .metadata = std::move(metadata),
                             .threshold = std::nullopt,
                             .top_k = 100};
    return observe([&] { return manager(store).search(std::move(args)); });
  }

  Outcome delete_by_scope(Store store, const std::string& owner, std::optional<Json> metadata) {
    clients::DeleteArgs args{.user_id = owner, .agent_id = AGENT, .metadata = std::move(metadata)};
    return observe([&] { return manager(store).delete_(std::move(args)); });
  }

  // Names every row of the owner and two of each other owner (one of each lane).
  Outcome delete_by_ids(Store store, const std::string& owner, std::optional<Json> metadata) {
    std::vector<std::string> named;
    for (const SeedRow& row : _rows) {
      if (row.owner == owner || row.id == row.owner + "-0" || row.id == row.owner + "-assistant")
        named.push_back(row.id);
    }
    clients::DeleteArgs args{.memory_ids = std::move(named),
                             .user_id = owner,
                             .agent_id = AGENT,
                             .metadata = std::move(metadata)};
    return observe([&] { return manager(store).delete_(std::move(args)); });
  }

  Outcome delete_by_query(Store store, const std::string& owner, std::optional<Json> metadata) {
    clients::DeleteByUserQueryArgs args{.query = "memory",
                                        .user_id = owner,
                                        .agent_id = AGENT,
                                        .metadata = std::move(metadata),
                                        .threshold = std::nullopt,
                                        .top_k = 100};
    return observe([&] { return manager(store).delete_by_user_query(std::move(args)); });
  }

  // An add of one message with `metadata`, not inferred.
  Outcome observe_add(Store store, const std::string& owner, Json metadata) {
    clients::AddArgs args{.user_id = owner,
                          .agent_id = AGENT,
                          .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("a wide memory")},
                          .metadata = std::move(metadata),
                          .infer = false};
    return observe([&] { return manager(store).add(std::move(args)); });
  }

  Outcome update(Store store, const std::string& owner, const std::string& memory_id) {
    clients::UpdateArgs args{
        .memory_id = memory_id, .new_content = "changed by " + owner, .user_id = owner, .agent_id = AGENT};
    return observe([&]() -> host::Task<std::vector<Chunk>> {
      std::optional<Chunk> row = co_await manager(store).update(std::move(args));
      co_return row ? std::vector<Chunk>{*row} : std::vector<Chunk>{};
    });
  }

  // Runs `task` on the fixture's loop.
  template <class T>
  T run(host::Task<T> task) {
    return _loop.run_until_complete(std::move(task));
  }

 private:
  // The seed rows the store holds, read in one request.
  std::vector<mem0::VersionedRow> read_seed_rows(Store store) {
    auto* reader = dynamic_cast<mem0::SupportsConditionalDeleteMany*>(&vector_store(store));
    if (!reader) throw host::RuntimeError(std::string("the ") + name_of(store) + " store reads no rows in bulk");
    std::vector<std::string> ids;
    for (const SeedRow& row : _rows) ids.push_back(row.id);
    return reader->get_many_versioned(ids);
  }

  // The seed ids the self-hosted server holds.
  std::set<std::string> self_hosted_ids() const {
    const std::set<std::string> seeded = all_ids();
    std::set<std::string> ids;
    for (const Json& row : _servers.memory.memories()) {
      const std::string id = row.at("id").get<std::string>();
      if (seeded.contains(id)) ids.insert(id);
    }
    return ids;
  }

  // Seeds again every row the self-hosted server lost (only deletes change its rows here).
  std::set<std::string> restore_self_hosted() {
    const std::set<std::string> held = self_hosted_ids();
    for (const SeedRow& row : _rows) {
      if (!held.contains(row.id)) _servers.memory.seed(self_hosted_row(row));
    }
    return held;
  }

  // Lines of these loggers are what a caller of the client layer is told; each store's own
  // diagnostics are its own business.
  static bool is_client_layer(const std::string& logger) {
    return logger == "Mem0SDKClient" || logger == "Mem0Client" || logger == "Mem0FilterEnhancer" ||
           logger == "mem0.memory.main" || logger == "vesk_memory.clients.mem0.http.mem0_self_hosted_client";
  }

  template <class Operation>
  Outcome observe(Operation operation) {
    _logs.clear();
    Outcome outcome;
    try {
      for (const Chunk& row : run(operation())) outcome.ids.insert(row.id);
    } catch (const host::BaseException& e) {
      outcome.error = e.class_name();
    }
    for (const test_support::LogRecord& record : _logs.lines()) {
      if (record.level >= vesk_core::LogLevel::warning && is_client_layer(record.logger))
        outcome.complaints.push_back(comparable_complaint(record.text));
    }
    return outcome;
  }

  // A cause line without what is each store's own (its address, its status and wording): the
  // operation and the class of the failure are what both stores must agree on.
  static std::string comparable_complaint(const std::string& line) {
    if (!line.starts_with("memory_operation_failure_cause ")) return line;
    std::string kept = line;
    for (const char* field : {" status=", " endpoint=", " cause="}) {
      if (const std::size_t at = kept.find(field); at != std::string::npos) kept.erase(at);
    }
    return kept;
  }

  test_support::LoopbackManagerEnv _env;
  test_support::EngineRoadServers _servers;
  test_support::LogCapture _logs;
  const std::vector<SeedRow> _rows;
  host::EventLoop _loop;
  std::map<Store, std::unique_ptr<MemoryManager>> _managers;
};

// The five operations a filter reaches, each run for one owner; the deletes change the stores,
// which the caller restores.
using OwnerOperation = Outcome (TwoStores::*)(Store, const std::string&, std::optional<Json>);

struct NamedOwnerOperation {
  const char* name;
  OwnerOperation run;
  bool destructive;
};

inline constexpr NamedOwnerOperation OWNER_OPERATIONS[] = {
    {"list", &TwoStores::list, false},
    {"search", &TwoStores::search, false},
    {"delete by scope", &TwoStores::delete_by_scope, true},
    {"delete by ids", &TwoStores::delete_by_ids, true},
    {"delete by query", &TwoStores::delete_by_query, true},
};

// Runs `metadata` through every owner operation for every owner on both stores: the same rows,
// or, for an owner `refused` names, the index's refusal with nothing deleted. `after_search`
// runs after each search with the ids Elasticsearch returned (a search writes on its rows).
// The stores are restored after every delete.
inline void expect_same_rows_or_refusal(TwoStores& stores, const Json& metadata,
                                        const std::function<bool(const std::string& owner)>& refused,
                                        const std::function<void(const std::set<std::string>& returned)>&
                                            after_search = {}) {
  for (const NamedOwnerOperation& operation : OWNER_OPERATIONS) {
    for (const std::string& owner : OWNERS) {
      SCOPED_TRACE(std::string(operation.name) + " for " + owner + " with " + metadata.dump());
      const Outcome on_memory = (stores.*operation.run)(Store::memory, owner, metadata);
      const Outcome on_elasticsearch = (stores.*operation.run)(Store::elasticsearch, owner, metadata);
      if (refused(owner)) {
        EXPECT_TRUE(on_elasticsearch.ids.empty()) << describe(on_elasticsearch);
        EXPECT_FALSE(on_elasticsearch.complaints.empty()) << "a refusal is reported";
        EXPECT_EQ(stores.stored_ids(Store::elasticsearch), stores.all_ids()) << "a refused delete removes nothing";
      } else {
        EXPECT_EQ(disagreement(on_memory, on_elasticsearch, stores.rows_of(owner)), "");
      }
      if (operation.run == &TwoStores::search && after_search) {
        after_search(on_elasticsearch.ids);
        stores.restore();
      }
      if (operation.destructive) stores.restore();
    }
  }
}

// A table of cases over one pair of stores seeded with `Rows()` once for the whole suite: the
// seeding is the slow part, and every case restores what it changes.
template <class Case, std::vector<SeedRow> (*Rows)()>
class SharedStoresSuite : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { _shared_stores = new TwoStores({}, Rows()); }
  static void TearDownTestSuite() {
    delete _shared_stores;
    _shared_stores = nullptr;
  }
  static TwoStores& shared_stores() { return *_shared_stores; }

 private:
  static inline TwoStores* _shared_stores = nullptr;
};

// Writes every document of `index` (the first 1,000) again with its source as `rewrite` leaves
// it: the documents as an earlier build wrote them.
inline void rewrite_documents(const test_support::ElasticsearchTarget& target, const std::string& index,
                              const std::function<void(Json& source)>& rewrite) {
  target.client().indices().refresh({.index = index});
  const Json body = {{"size", 1000}, {"query", {{"match_all", Json::object()}}}};
  const Json answer = target.client().search({.index = index, .body = body}).body;
  std::vector<Json> operations;
  for (const Json& hit : answer["hits"]["hits"]) {
    Json source = hit["_source"];
    rewrite(source);
    operations.push_back({{"index", {{"_index", index}, {"_id", hit["_id"]}}}});
    operations.push_back(std::move(source));
  }
  if (!operations.empty()) target.client().bulk({.operations = std::move(operations)});
  target.client().indices().refresh({.index = index});
}

}  // namespace vesk_memory::filter_differential
