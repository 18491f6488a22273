// Two managers in one process, each with an embedding endpoint of its own, both embedding through
// the engine's one shared model loop: while one endpoint answers a search's embedding with
// numbers for ever, the other manager's search answers; the first search then answers empty,
// its one cause line naming the bound its answer passed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/embedder_roads.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/answer_bounds.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_model_answer_bounds_test {
namespace {

using test_support::EngineRoadServers;
using test_support::HttpReply;
using test_support::OpenAIServer;
using vesk_core::Chunk;
using vesk_inference::Message;

// A healthy manager stores one memory, then both managers search at once under host::gather. A
// shared flag orders the two: the flooded endpoint sends only the head of its reply until the
// healthy search has returned, and then streams numbers without end. If the waiting reply blocked
// the shared loop, the flag would never be set. The flooded search is judged by its empty result
// together with its single logged cause.
constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";

// Each call builds a separate invoker bound to the given server, so the managers share no
// endpoint.
std::shared_ptr<vesk_inference::OpenAIEMInvoker> embedder_of(const OpenAIServer& server) {
  return std::make_shared<vesk_inference::OpenAIEMInvoker>(vesk_inference::OpenAIEMInvoker::Options{
      .model_name = "embed-e",
      .base_url = server.base_url(),
      .default_hyperparameters = host::Json{{"dimensions", test_support::EMBEDDER_ROAD_DIMS}}});
}

// A body that never ends: one vector's head, then numbers for ever once `go` is set.
HttpReply endless_vector(std::shared_ptr<std::atomic<bool>> go) {
  // Each repeat adds 6 bytes, so the loop stops after 10923 of them at 65538 bytes, the first
  // length not below 65536.
  std::string filler;
  while (filler.size() < 64 * 1024) filler += "0.125,";
  // Held by pointer because the lambda is not mutable and copies of it must agree on whether the
  // head has gone out.
  auto sent_head = std::make_shared<bool>(false);
  return HttpReply::chunked([filler, go, sent_head]() -> std::optional<std::string> {
    if (!*sent_head) {
      *sent_head = true;
      // Opens the embedding array and leaves it unclosed, so the JSON never becomes complete
      // however much follows.
      return std::string(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)");
    }
    // An empty string, not nullopt, keeps the reply open while there is nothing to send.
    if (!go->load()) return std::string();  // held until the other manager has answered
    return filler;
  });
}

host::Task<std::vector<Chunk>> search(MemoryManager& manager, std::string query) {
  co_return co_await manager.search(
      {.query = std::move(query), .user_id = USER, .agent_id = AGENT, .threshold = 0.0, .top_k = 3});
}

host::Task<std::vector<Chunk>> search_then_go(MemoryManager& manager, std::shared_ptr<std::atomic<bool>> go) {
  std::vector<Chunk> found = co_await search(manager, "green tea");
  // Must follow the awaited search: setting the flag earlier would let the flood begin before the
  // healthy answer is in, and the test would no longer show that one search can finish while the
  // other waits.
  go->store(true);
  co_return found;
}

host::Task<void> searches_beside_an_endless_answer(MemoryManager& flooded, MemoryManager& healthy,
                                                   OpenAIServer& flooded_endpoint) {
  // Only the healthy manager is given a memory, and this happens before the endless reply is
  // queued.
  const std::vector<Chunk> added = co_await healthy.add(
      {.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user("Alice drinks green tea")},
       .infer = false});
  EXPECT_EQ(added.size(), 1u);

  auto go = std::make_shared<std::atomic<bool>>(false);
  flooded_endpoint.push_embedding_reply(endless_vector(go));
  // Begins after the add, so only warnings from the two searches and later are captured.
  test_support::LogCapture logs;
  const auto [flooded_found, healthy_found] = co_await host::gather(search(flooded, "green tea"), search_then_go(healthy, go));

  EXPECT_FALSE(healthy_found.empty());
  if (!healthy_found.empty()) EXPECT_EQ(healthy_found[0].content, "Alice drinks green tea");
  // The flooded manager stored nothing, so an empty result alone would not show a failure; the
  // cause line checked below does.
  EXPECT_TRUE(flooded_found.empty());
  std::vector<std::string> causes;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning))
    if (line.rfind("memory_operation_failure_cause ", 0) == 0) causes.push_back(line);
  // One input, because a search embeds just its query.
  const std::uint64_t bound = vesk_inference::embedding_answer_bound(1, test_support::EMBEDDER_ROAD_DIMS);
  // Comparing whole vectors requires exactly one cause line, so a repeated warning fails too. The
  // 8 is written out while the bound follows EMBEDDER_ROAD_DIMS, so changing that constant means
  // changing this text.
  EXPECT_EQ(causes, std::vector<std::string>{
                        "memory_operation_failure_cause operation=memory.search error_type=EmbeddingAnswerError "
                        "cause=the embedder answered more than " +
                        std::to_string(bound) + " bytes, the bound for 1 input of 8 numbers"});
  co_await flooded.aclose();
  co_await healthy.aclose();
}

TEST(ModelAnswerBounds, AnEndlessEmbeddingAnswerFailsItsSearchByNameWhileAnotherManagersSearchAnswers) {
  test_support::LoopbackManagerEnv env;
  // Servers and endpoints are declared before the managers that use them, so they are destroyed
  // after them.
  EngineRoadServers flooded_servers;
  EngineRoadServers healthy_servers;
  OpenAIServer flooded_endpoint({.dimensions = test_support::EMBEDDER_ROAD_DIMS});
  OpenAIServer healthy_endpoint({.dimensions = test_support::EMBEDDER_ROAD_DIMS});
  MemoryManager flooded(
      {.config = test_support::embedder_road_config(flooded_servers, "memory", embedder_of(flooded_endpoint))});
  MemoryManager healthy(
      {.config = test_support::embedder_road_config(healthy_servers, "memory", embedder_of(healthy_endpoint))});
  test_support::run_task(searches_beside_an_endless_answer(flooded, healthy, flooded_endpoint));
}

}  // namespace
}  // namespace memory_manager_model_answer_bounds_test
}  // namespace vesk_memory
