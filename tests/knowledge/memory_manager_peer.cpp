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
// client, its put-back records kept by the Elasticsearch maintenance store of the memory index.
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
#include "support/fake_maintenance_scanner.hpp"
#include "support/peer_manager_config.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

using host::Json;
using vesk_core::Chunk;

Json ids_of(const std::vector<Chunk>& rows) {
  Json ids = Json::array();
  for (const Chunk& row : rows) ids.push_back(row.id);
  return ids;
}

host::Task<Json> deduplicate(vesk_memory::MemoryManager& manager, const Json& config, const std::string& user,
                            const std::string& agent, double threshold) {
  namespace maintenance = vesk_memory::memory_maintenance;
  auto scanner = std::make_shared<test_support::PutBackKeepingScanner>();
  scanner->backend = std::make_shared<maintenance::ElasticsearchMemoryMaintenanceScanner>(
      maintenance::ElasticsearchMemoryMaintenanceScanner::Options{
          .vector_store = host::Value::from_json(config.at("sections").at("memory_store"))});
  scanner->pages = {co_await manager.list_memories({.user_id = user, .agent_id = agent})};
  vesk_memory::dedupe::SemanticMemoryDedupeJob job({.memory_client = manager.memory_client(), .scanner = scanner});
  const auto result = co_await job.run({.similarity_threshold = threshold});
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
  if (op == "dedupe") co_return co_await deduplicate(manager, config, user, agent, request.value("threshold", 0.85));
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
