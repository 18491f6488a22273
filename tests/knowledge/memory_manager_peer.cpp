// The other process of the two-process tests (support/peer_manager_process.hpp): a
// MemoryManager of its own, over the configuration given as JSON (support/peer_manager_config.hpp),
// whose stores are the test process's stand-ins reached over HTTP. It takes one request a line on its standard input and
// answers each with one line on its standard output, before it reads the next:
//
//   {"op": "list", "user_id": u, "agent_id": a}                       -> {"ids": [...], "texts": [...]}
//   {"op": "delete", "user_id": u, "agent_id": a, "memory_ids": [...]} -> {"ids": [...]}
//   {"op": "update", "user_id": u, "agent_id": a, "memory_id": id, "text": t} -> {"ids": [...]}
//
// A delete without "memory_ids" deletes the owner's whole scope. A request that raised answers
// {"error": "<class>: <message>"}. It ends at the end of its input, its manager closed.
//
//   memory_manager_peer <configuration JSON>
//
// A program of its own, started with exec, so the test's process never forks with threads.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/peer_manager_config.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

using host::Json;
using vesk_core::Chunk;

Json ids_of(const std::vector<Chunk>& rows) {
  Json ids = Json::array();
  for (const Chunk& row : rows) ids.push_back(row.id);
  return ids;
}

host::Task<Json> answer(vesk_memory::MemoryManager& manager, const Json& request) {
  const std::string op = request.value("op", "");
  const std::string user = request.value("user_id", "");
  const std::string agent = request.value("agent_id", "");
  if (op == "list") {
    const std::vector<Chunk> rows = co_await manager.list_memories({.user_id = user, .agent_id = agent});
    Json texts = Json::array();
    for (const Chunk& row : rows) texts.push_back(row.content.value_or(""));
    co_return Json{{"ids", ids_of(rows)}, {"texts", std::move(texts)}};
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
  co_return Json{{"error", "unknown op '" + op + "'"}};
}

host::Task<Json> answer_or_error(vesk_memory::MemoryManager& manager, const Json& request) {
  try {
    co_return co_await answer(manager, request);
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
    vesk_memory::MemoryManager manager({.config = test_support::manager_config_of(Json::parse(argv[1]))});
    std::string line;
    while (std::getline(std::cin, line)) {
      const Json reply = loop.run_until_complete(answer_or_error(manager, Json::parse(line)));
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
