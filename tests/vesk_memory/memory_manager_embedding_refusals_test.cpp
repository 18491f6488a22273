// An embeddings answer that cannot mean anything is refused where it enters the engine, on every
// store and for every operation that embeds: a vector of another width than configured, one
// holding NaN, Infinity or -Infinity, one of all zeros, or fewer vectors than texts. The
// operation answers empty with one cause line naming the embedder's fault, nothing is stored
// or changed, no request to Elasticsearch carries a token that is not JSON, and the memories
// stored before are still found first by their own texts.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/embedder_roads.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_embedding_refusals_test {
namespace {

using host::Json;
using test_support::EmbedderFault;
using test_support::EngineRoadServers;
using test_support::ScriptedEMInvoker;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
// A text holding this word gets the faulty answer.
constexpr const char* POISONED = "Alice POISON likes mint";

const std::vector<std::string> SEEDED = {"Alice drinks green tea", "Alice plays chess on sundays",
                                         "Alice reads old novels"};

struct FaultCase {
  const char* name;
  EmbedderFault fault;
  const char* cause;  // what the cause line says of the embedder
};

const FaultCase FAULTS[] = {
    {"SixteenOfEight", EmbedderFault::too_wide, "the embedder answered a vector of 16 dimensions; 8 are configured"},
    {"NaN", EmbedderFault::nan, "the embedder answered a vector whose element 2 of 8 is NaN"},
    {"Infinity", EmbedderFault::infinity, "the embedder answered a vector whose element 2 of 8 is Infinity"},
    {"MinusInfinity", EmbedderFault::minus_infinity, "the embedder answered a vector whose element 2 of 8 is -Infinity"},
    {"AllZeros", EmbedderFault::all_zeros, "the embedder answered a vector of all zeros, which no search can find"},
    {"FewerVectors", EmbedderFault::fewer_vectors, "the embedder answered 0 vectors for 1 inputs"},
};

enum class Operation { inferred_add, plain_add, update, search };

struct OperationCase {
  const char* name;
  Operation operation;
  const char* label;  // the cause line's operation
};

const OperationCase OPERATIONS[] = {
    {"InferredAdd", Operation::inferred_add, "memory.add"},
    {"PlainAdd", Operation::plain_add, "memory.add"},
    {"Update", Operation::update, "memory.update"},
    {"Search", Operation::search, "memory.search"},
};

struct Store {
  const char* name;
  const char* provider;  // "memory" or "elasticsearch"
  bool in_file;
};

void PrintTo(const Store& store, std::ostream* out) { *out << store.name; }

const Store STORES[] = {
    {"EmbeddedInMemory", "memory", false},
    {"EmbeddedInFile", "memory", true},
    {"Elasticsearch", "elasticsearch", false},
};

host::Task<std::vector<Chunk>> search(MemoryManager& manager, std::string query) {
  co_return co_await manager.search(
      {.query = std::move(query), .user_id = USER, .agent_id = AGENT, .threshold = 0.0, .top_k = 3});
}

host::Task<std::vector<std::string>> listed(MemoryManager& manager) {
  co_return test_support::sorted_contents(co_await manager.list_memories({.user_id = USER, .agent_id = AGENT}));
}

// What the operation answered: its rows (empty, or none for an update that changed nothing).
host::Task<std::size_t> run_operation(MemoryManager& manager, EngineRoadServers& servers, Operation operation,
                                      const std::string& seeded_id) {
  switch (operation) {
    case Operation::inferred_add:
      servers.openai.push_reply(Json{{"facts", {POISONED}}}.dump());
      co_return (co_await manager.add({.user_id = USER,
                                       .agent_id = AGENT,
                                       .messages = std::vector<Message>{Message::user("I like mint, POISON or not")},
                                       .infer = true}))
          .size();
    case Operation::plain_add:
      co_return (co_await manager.add({.user_id = USER,
                                       .agent_id = AGENT,
                                       .messages = std::vector<Message>{Message::user(POISONED)},
                                       .infer = false}))
          .size();
    case Operation::update:
      co_return (co_await manager.update(
                     {.memory_id = seeded_id, .new_content = POISONED, .user_id = USER, .agent_id = AGENT}))
                 .has_value()
          ? 1
          : 0;
    case Operation::search:
      co_return (co_await search(manager, POISONED)).size();
  }
  co_return 0;
}

// Every body sent to Elasticsearch is JSON: no bare NaN or Infinity.
void expect_only_json_sent(EngineRoadServers& servers) {
  for (const auto& request : servers.elasticsearch.requests()) {
    EXPECT_EQ(request.text.find("NaN"), std::string::npos) << request.api << ": " << request.text;
    EXPECT_EQ(request.text.find("Infinity"), std::string::npos) << request.api << ": " << request.text;
  }
}

host::Task<void> refusals_table(MemoryManager& manager, EngineRoadServers& servers, ScriptedEMInvoker& embedder,
                                bool elasticsearch) {
  std::vector<std::string> ids;
  for (const std::string& text : SEEDED) {
    const std::vector<Chunk> added = co_await manager.add(
        {.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user(text)}, .infer = false});
    EXPECT_EQ(added.size(), 1u) << text;
    if (added.empty()) co_return;
    ids.push_back(added[0].id);
  }
  for (const FaultCase& fault : FAULTS) {
    for (const OperationCase& operation : OPERATIONS) {
      SCOPED_TRACE(std::string(fault.name) + " x " + operation.name);
      embedder.set_fault(fault.fault);
      if (elasticsearch) servers.elasticsearch.clear_requests();
      std::size_t answered = 0;
      {
        test_support::LogCapture logs;
        answered = co_await run_operation(manager, servers, operation.operation, ids[0]);
        const std::string expected = std::string("memory_operation_failure_cause operation=") + operation.label +
                                     " error_type=EmbeddingAnswerError cause=" + fault.cause;
        std::vector<std::string> causes;
        for (const std::string& line : logs.texts(vesk_core::LogLevel::warning))
          if (line.rfind("memory_operation_failure_cause ", 0) == 0) causes.push_back(line);
        EXPECT_EQ(causes, std::vector<std::string>{expected});
      }
      EXPECT_EQ(answered, 0u);
      embedder.set_fault(EmbedderFault::none);
      if (elasticsearch) {
        expect_only_json_sent(servers);
        // Refused before anything was written or searched: no request carried the text (the
        // retrieval stamps of the searches before may still be written meanwhile).
        for (const auto& request : servers.elasticsearch.requests())
          EXPECT_EQ(request.text.find(test_support::FAULTY_TEXT_MARK), std::string::npos) << request.text;
        // Reads by id (an update's) search by ids; no search went by vector.
        for (const auto& request : servers.elasticsearch.requests("search"))
          EXPECT_FALSE(request.body.is_object() && request.body.contains("knn")) << request.text;
      }
      // Nothing stored or changed, and every earlier memory is found first by its own text.
      EXPECT_EQ(co_await listed(manager), SEEDED);
      for (const std::string& text : SEEDED) {
        const std::vector<Chunk> found = co_await search(manager, text);
        EXPECT_FALSE(found.empty()) << text;
        if (!found.empty()) EXPECT_EQ(found[0].content, text);
      }
    }
  }
  co_await manager.aclose();
}

class EmbeddingRefusals : public ::testing::TestWithParam<Store> {
 protected:
  test_support::LoopbackManagerEnv env;
  EngineRoadServers servers;
  test_support::TempDir dir;
};

TEST_P(EmbeddingRefusals, EveryFaultyAnswerIsRefusedWithItsCauseAndNothingIsStored) {
  const Store& store = GetParam();
  auto embedder = std::make_shared<ScriptedEMInvoker>("embed-a");
  std::optional<std::string> path;
  if (store.in_file) path = (dir.path() / "memories.db").string();
  MemoryManager manager({.config = test_support::embedder_road_config(servers, store.provider, embedder, path)});
  run_task(refusals_table(manager, servers, *embedder, std::string(store.provider) == "elasticsearch"));
}

INSTANTIATE_TEST_SUITE_P(Stores, EmbeddingRefusals, ::testing::ValuesIn(STORES),
                         [](const ::testing::TestParamInfo<Store>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_embedding_refusals_test
}  // namespace vesk_memory
