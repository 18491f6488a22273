// The other process of the two-process tests (support/peer_manager_process.hpp): a
// MemoryManager of its own, over the configuration given as JSON (support/peer_manager_config.hpp),
// whose stores are the test process's stand-ins reached over HTTP. It takes one request a line on its standard input and
// answers each with one line on its standard output, before it reads the next:
//
//   {"op": "list", "user_id": u, "agent_id": a}                       -> {"ids": [...], "texts": [...]}
//   {"op": "add", "user_id": u, "agent_id": a, "text": t}              -> {"ids": [...]}
//   {"op": "delete", "user_id": u, "agent_id": a, "memory_ids": [...]} -> {"ids": [...]}
//   {"op": "update", "user_id": u, "agent_id": a, "memory_id": id, "text": t} -> {"ids": [...]}
//   {"op": "dedupe", "user_id": u, "agent_id": a, "threshold": x}       -> {"deleted": n}
//
// A dedupe runs the dedupe job once over the owner's memories, through the manager's memory
// client, its put-back records kept by the maintenance store of the memory store: beside the
// Elasticsearch memory index, or beside the embedded store ("memory") the manager writes to.
// A dedupe may also carry:
//   "kill_at": "recorded"  the program kills itself (SIGKILL) once a put-back record is kept,
//                          before the duplicate's delete;
//              "settling"  once the duplicate is deleted, as the run settles it (before its
//                          record is dropped or claimed for a put-back);
//   "rewrite_kept": t      (embedded store) as the run's first delete of a memory starts, every
//                          other stored memory's text becomes t, so the run finds the kept
//                          memory changed after its delete.
//
// A delete without "memory_ids" deletes the owner's whole scope. A request that raised answers
// {"error": "<class>: <message>"}. It ends at the end of its input, its manager closed.
//
//   memory_manager_peer <configuration JSON>
//
// A program of its own, started with exec, so the test's process never forks with threads.
#include <exception>
#include <memory>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include <signal.h>
#include <unistd.h>

#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/peer_manager_config.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

using host::Json;
using vesk_core::Chunk;

Json ids_of(const std::vector<Chunk>& rows) {
  Json ids = Json::array();
  for (const Chunk& row : rows) ids.push_back(row.id);
  return ids;
}

namespace maintenance = vesk_memory::memory_maintenance;

// The put-back records of `inner`, the program killed at one step of them.
class KilledAtPutBackStep final : public maintenance::DuplicatePutBackStore {
 public:
  KilledAtPutBackStep(std::shared_ptr<maintenance::DuplicatePutBackStore> inner, std::string step)
      : _inner(std::move(inner)), _step(std::move(step)) {}

  host::Task<void> record_duplicate_put_back(maintenance::DuplicatePutBack record) override {
    co_await _inner->record_duplicate_put_back(std::move(record));
    _die_at("recorded");
  }
  host::Task<std::vector<maintenance::DuplicatePutBack>> load_duplicate_put_backs(int limit) override {
    co_return co_await _inner->load_duplicate_put_backs(limit);
  }
  host::Task<std::vector<maintenance::DuplicatePutBack>> load_duplicate_put_backs_after(int limit,
                                                                                       std::string after) override {
    co_return co_await _inner->load_duplicate_put_backs_after(limit, std::move(after));
  }
  host::Task<std::optional<maintenance::DuplicatePutBack>> load_duplicate_put_back(std::string id) override {
    co_return co_await _inner->load_duplicate_put_back(std::move(id));
  }
  host::Task<void> drop_duplicate_put_back(std::string id) override {
    _die_at("settling");
    co_await _inner->drop_duplicate_put_back(std::move(id));
  }
  host::Task<maintenance::PutBackClaim> claim_duplicate_put_back(std::string id) override {
    _die_at("settling");
    co_return co_await _inner->claim_duplicate_put_back(std::move(id));
  }
  host::Task<bool> drop_claimed_duplicate_put_back(std::string id, maintenance::PutBackClaim claim) override {
    co_return co_await _inner->drop_claimed_duplicate_put_back(std::move(id), claim);
  }

 private:
  void _die_at(const std::string& step) const {
    if (step == _step) ::kill(::getpid(), SIGKILL);
  }

  std::shared_ptr<maintenance::DuplicatePutBackStore> _inner;
  std::string _step;
};

// The embedded store the manager's engine writes to.
std::shared_ptr<mem0::MemoryVectorStore> embedded_store_of(vesk_memory::MemoryManager& manager) {
  auto client = std::dynamic_pointer_cast<vesk_memory::clients::Mem0SDKClient>(manager.memory_client());
  if (!client || !client->engine()) throw host::RuntimeError("the manager's engine has not started");
  auto store = std::dynamic_pointer_cast<mem0::MemoryVectorStore>(client->engine()->vector_store());
  if (!store) throw host::RuntimeError("the manager does not write to the embedded store");
  return store;
}

host::Task<Json> deduplicate(vesk_memory::MemoryManager& manager, const Json& config, const Json& request) {
  const std::string user = request.value("user_id", "");
  const std::string agent = request.value("agent_id", "");
  const Json& section = config.at("sections").at("memory_store");
  auto scanner = std::make_shared<test_support::PutBackKeepingScanner>();
  scanner->pages = {co_await manager.list_memories({.user_id = user, .agent_id = agent})};
  std::shared_ptr<maintenance::DuplicatePutBackStore> records;
  if (section.value("provider", "") == "memory") {
    const std::shared_ptr<mem0::MemoryVectorStore> store = embedded_store_of(manager);
    records = std::make_shared<maintenance::EmbeddedMemoryMaintenanceScanner>(
        maintenance::EmbeddedMemoryMaintenanceScanner::Options{.store = store});
    if (request.contains("rewrite_kept")) {
      mem0::MemoryVectorStore::set_row_delete_hook(
          [store, text = request.at("rewrite_kept").get<std::string>(), fired = false](const std::string& id) mutable {
            if (std::exchange(fired, true)) return;
            for (const mem0::OutputData& row : store->list({})) {
              if (row.id == id) continue;
              Json payload = *row.payload;
              payload["data"] = text;
              store->update(row.id, std::nullopt, payload);
            }
          });
    }
  } else {
    records = std::make_shared<maintenance::ElasticsearchMemoryMaintenanceScanner>(
        maintenance::ElasticsearchMemoryMaintenanceScanner::Options{.vector_store = host::Value::from_json(section)});
  }
  if (request.contains("kill_at")) {
    records = std::make_shared<KilledAtPutBackStep>(std::move(records), request.at("kill_at").get<std::string>());
  }
  scanner->backend = std::move(records);
  vesk_memory::dedupe::SemanticMemoryDedupeJob job({.memory_client = manager.memory_client(), .scanner = scanner});
  const auto result = co_await job.run({.similarity_threshold = request.value("threshold", 0.85)});
  mem0::MemoryVectorStore::set_row_delete_hook({});
  co_return Json{{"deleted", result.deleted_memories}};
}

host::Task<Json> answer(vesk_memory::MemoryManager& manager, const Json& config, const Json& request) {
  const std::string op = request.value("op", "");
  const std::string user = request.value("user_id", "");
  const std::string agent = request.value("agent_id", "");
  if (op == "list") {
    const std::vector<Chunk> rows = co_await manager.list_memories({.user_id = user, .agent_id = agent});
    Json texts = Json::array();
    for (const Chunk& row : rows) texts.push_back(row.content.value_or(""));
    co_return Json{{"ids", ids_of(rows)}, {"texts", std::move(texts)}};
  }
  if (op == "add") {
    co_return Json{{"ids", ids_of(co_await manager.add(
                               {.user_id = user,
                                .agent_id = agent,
                                .messages = std::vector{vesk_inference::Message::user(request.value("text", ""))},
                                .infer = false}))}};
  }
  if (op == "delete") {
    vesk_memory::clients::DeleteArgs args{.user_id = user, .agent_id = agent};
    if (request.contains("memory_ids")) args.memory_ids = request["memory_ids"].get<std::vector<std::string>>();
    co_return Json{{"ids", ids_of(co_await manager.delete_(std::move(args)))}};
  }
  if (op == "update") {
    const std::optional<Chunk> updated = co_await manager.update(
        {.memory_id = request.value("memory_id", ""), .new_content = request.value("text", ""), .user_id = user,
         .agent_id = agent});
    co_return Json{{"ids", updated ? Json::array({updated->id}) : Json::array()}};
  }
  if (op == "dedupe") co_return co_await deduplicate(manager, config, request);
  co_return Json{{"error", "unknown op '" + op + "'"}};
}

host::Task<Json> answer_or_error(vesk_memory::MemoryManager& manager, const Json& config, const Json& request) {
  try {
    co_return co_await answer(manager, config, request);
  } catch (const host::Exception& error) {
    co_return Json{{"error", error.class_name() + ": " + error.message()}};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: memory_manager_peer <configuration JSON>\n";
    return 2;
  }
  try {
    host::EventLoop loop;
    const Json config = Json::parse(argv[1]);
    vesk_memory::MemoryManager manager({.config = test_support::manager_config_of(config)});
    std::string line;
    while (std::getline(std::cin, line)) {
      const Json reply = loop.run_until_complete(answer_or_error(manager, config, Json::parse(line)));
      std::cout << reply.dump() << std::endl;
    }
    loop.run_until_complete(manager.aclose());
    loop.close();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "memory_manager_peer: " << error.what() << "\n";
    return 1;
  }
}
