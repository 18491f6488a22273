// The Elasticsearch memory index changed under a running manager: each call that meets it either
// fails naming the change or answers with its cause logged; none answers a bare empty list, and
// no add or update lands in an index the store did not make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/engine_roads.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory::memory_manager_es_index_changes_test {
namespace {

using host::Json;
using vesk_inference::Message;

// The changes, the document checks and the wording matched in `names_change` all use this one
// name, so it must stay the index that the manager's options select.
const std::string INDEX = test_support::ENGINE_ROAD_COLLECTION;

// `apply` runs once the manager's first add has finished and before the call under test; `name`
// only labels the trace.
struct Change {
  const char* name;
  std::function<void(test_support::ElasticsearchServer&)> apply;
};

// Goes through a client of its own, so the manager under test takes no part in the deletion.
void delete_index(test_support::ElasticsearchServer& server) {
  elasticsearch::Elasticsearch client({.hosts = {server.base_url()}});
  (void)client.indices().delete_({.index = INDEX});
}

// The first change leaves no index, so the test then requires that the call does not bring one
// back. The other two leave an index of the same name, whose document ids must stay as they were.
const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"deleted", delete_index},
      {"deleted, then recreated by another program's write",
       [](auto& server) {
         delete_index(server);
         // By default Elasticsearch creates a missing index on the first document write, which is
         // why the deletion comes first. The ids noted before the call are then just "stray", and
         // an add landing here would make them two.
         elasticsearch::Elasticsearch client({.hosts = {server.base_url()}});
         (void)client.index({.index = INDEX,
                             .id = "stray",
                             .document = {{"vector", {0.5, 0.5}}, {"metadata", {{"data", "stray"}, {"user_id", "alice"}}}}});
       }},
      {"recreated 32 wide",
       [](auto& server) {
         delete_index(server);
         // This index starts with no documents, so a single id found in it after the call is a
         // failure.
         server.create_index(INDEX, {{"mappings", {{"properties", {{"vector", {{"type", "dense_vector"}, {"dims", 32}}}}}}}});
       }},
  };
  return all;
}

// Gives every operation one shape, so that the test can check them alike. `id` is the memory added
// before the change; add, search and list ignore it.
struct Call {
  const char* name;
  std::function<host::Task<std::vector<vesk_core::Chunk>>(MemoryManager&, const std::string& id)> run;
};

const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"add",
       [](MemoryManager& manager, const std::string&) {
         return manager.add({.user_id = "alice", .agent_id = "bot",
                             .messages = std::vector<Message>{Message::user("Alice keeps bees")},
                             .infer = false});
       }},
      {"search", [](MemoryManager& manager, const std::string&) { return manager.search({.query = "tea", .user_id = "alice", .agent_id = "bot"}); }},
      {"list", [](MemoryManager& manager, const std::string&) { return manager.list_memories({.user_id = "alice", .agent_id = "bot"}); }},
      {"update",
       [](MemoryManager& manager, const std::string& id) -> host::Task<std::vector<vesk_core::Chunk>> {
         // An update answers an optional row, and none becomes an empty list. The coroutine holds
         // `id` by reference, so the caller must keep that string alive until the task is done.
         std::vector<vesk_core::Chunk> rows;
         if (auto row = co_await manager.update({.memory_id = id, .new_content = "Alice likes green tea", .user_id = "alice", .agent_id = "bot"}))
           rows.push_back(std::move(*row));
         co_return rows;
       }},
      {"delete",
       [](MemoryManager& manager, const std::string& id) {
         return manager.delete_({.memory_ids = std::vector<std::string>{id}, .user_id = "alice", .agent_id = "bot"});
       }},
  };
  return all;
}

// The cause, in an error's message or its chain: the store's own error, or the operation's
// error in the store's words.
bool names_change(const host::BaseException& error) {
  // Starts at the error itself and follows its causes until one is missing or is not a
  // `BaseException`.
  for (const host::BaseException* at = &error; at != nullptr; at = host::as_base_exception(at->cause())) {
    if (at->class_name() == "MemoryIndexChangedError") return true;
    // This class alone does not prove the cause, so the message must also name the index in the
    // store's phrase.
    if (at->class_name() == "MemoryOperationError" &&
        at->message().find("The Elasticsearch memory index '" + INDEX + "'") != std::string::npos)
      return true;
  }
  return false;
}

// Each of the fifteen pairs gets its own servers and manager, since a change spoils the index for
// whatever runs next.
TEST(MemoryManagerEsIndexChanges, EveryCallMeetsTheChangeNamedAndWritesNothingThere) {
  for (const Change& change : changes()) {
    for (const Call& call : calls()) {
      SCOPED_TRACE(std::string(change.name) + " x " + call.name);
      test_support::LoopbackManagerEnv env;
      test_support::EngineRoadServers servers;
      MemoryManager manager(test_support::engine_road_options(servers, "elasticsearch"));
      bool existed = false;
      std::vector<std::string> before;
      test_support::LogCapture logs;
      // One loop throughout: the manager's engine, and its store, are the ones that took the index.
      test_support::run_task([&]() -> host::Task<void> {
        // Outside the `try` below, so a failed setup cannot pass for a failure that names the
        // change.
        const std::vector<vesk_core::Chunk> first = co_await manager.add(
            {.user_id = "alice", .agent_id = "bot", .messages = std::vector<Message>{Message::user("Alice likes tea")}, .infer = false});
        const std::string id = first.at(0).id;
        change.apply(servers.elasticsearch);
        // Noted after the change and before the call, so later differences come from the call.
        existed = servers.elasticsearch.index_exists(INDEX);
        if (existed) before = servers.elasticsearch.document_ids(INDEX);
        // Drops what the setup logged, so a cause found below was logged during the call.
        logs.clear();
        servers.elasticsearch.clear_requests();
        std::exception_ptr failure;
        std::vector<vesk_core::Chunk> rows;
        try {
          rows = co_await call.run(manager, id);
        } catch (const host::BaseException&) {
          failure = std::current_exception();
        }
        // Ends only the coroutine; the index checks after it still run for a call that failed.
        if (failure) {
          const host::BaseException* error = host::as_base_exception(failure);
          EXPECT_TRUE(names_change(*error)) << error->class_name() << ": " << error->message();
          co_return;
        }
        // Answered: nothing from another index, and the cause said.
        EXPECT_TRUE(rows.empty());
        bool cause_logged = false;
        for (const auto& record : logs.lines())
          cause_logged = cause_logged || record.text.find("MemoryIndexChangedError") != std::string::npos;
        EXPECT_TRUE(cause_logged) << "an empty answer without its cause";
      }());
      // The request list is built only when the expectation fails.
      EXPECT_EQ(servers.elasticsearch.index_exists(INDEX), existed) << [&] {
        std::string apis;
        for (const auto& request : servers.elasticsearch.requests()) apis += request.api + " " + request.path + "\n";
        return apis;
      }();
      if (existed) EXPECT_EQ(servers.elasticsearch.document_ids(INDEX), before) << "written into an index not the store's";
      test_support::run_task(manager.aclose());
    }
  }
}

}  // namespace
}  // namespace vesk_memory::memory_manager_es_index_changes_test
