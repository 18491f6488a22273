// A graph store nobody answers at: each memory is still stored and answered, and the warning of
// its graph write names the endpoint that could not be reached, so a host knows where to look.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "support/graph_component.hpp"
#include "support/graph_extraction_responder.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace graph_unreachable_test {
namespace {

constexpr int DIMS = 16;
// Port 1 on loopback: nothing listens there, so every connection is refused at once.
constexpr const char* UNREACHABLE_GRAPH = "http://127.0.0.1:1";

host::Task<std::size_t> add_two(MemoryManager& manager) {
  clients::AddArgs args{.user_id = "gina",
                        .agent_id = "graph-agent",
                        .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user("Ana works at Acme"),
                                                                         vesk_inference::Message::user("Bo lives in Lisbon")},
                        .infer = false};
  const std::size_t added = (co_await manager.add(std::move(args))).size();
  co_await manager.aclose();
  co_return added;
}

TEST(GraphUnreachable, EachGraphWriteNamesTheEndpointItCouldNotReach) {
  if (!test_support::graph_component_linked()) GTEST_SKIP() << test_support::NO_GRAPH_COMPONENT;
  test_support::LoopbackManagerEnv env;
  test_support::OpenAIServer openai;
  openai.set_chat_responder(test_support::graph_extraction_reply);
  auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(
      vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-test", .base_url = openai.base_url()});
  builder::MemoryManagerConfigBuilder config;
  config.memory_store.register_("memory", host::Value::Map{{"embedding_model_dims", DIMS}});
  config.embedding.register_(std::make_shared<vesk_inference::HashingEMInvoker>(
                                 vesk_inference::HashingEMInvoker::Options{.dimensions = DIMS}),
                             {.embedding_dims = DIMS});
  config.llm.register_(lm);
  config.knowledge_graph.enable(lm, {.uri = UNREACHABLE_GRAPH, .user = "neo4j", .password = "secret"});
  test_support::LogCapture logs{"MemoryKnowledgeOrchestrator"};
  MemoryManager manager({.config = config.build()});

  EXPECT_EQ(test_support::run_task(add_two(manager)), 2u);
  const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 2u);
  for (const std::string& warning : warnings) {
    EXPECT_EQ(warning.rfind("knowledge_ingestion_failed source_id=", 0), 0u) << warning;
    EXPECT_TRUE(warning.ends_with(" endpoint=127.0.0.1:1")) << warning;
  }
}

}  // namespace
}  // namespace graph_unreachable_test
}  // namespace vesk_memory
