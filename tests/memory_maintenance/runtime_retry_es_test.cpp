// Retry replay on the Elasticsearch store's stand-in: a replay that comes long after its
// failures were queued, with the knowledge orchestrator (the graph must follow the rows as
// they are now, not as they were when the synchronisation failed), and the store client's own
// failures as the replay reports them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "elasticsearch/client.hpp"
#include "es_store_fixture.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/fake_memory_client.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/memory_maintenance/runtime/retry.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace {

using test_support::LogLine;
using vesk_core::LogLevel;

// Extracts one fact per memory: its text.
class TextFactExtractor : public knowledge::BaseTextToGraphExtractor {
 public:
  host::Task<knowledge::ExtractedGraphPayload> extract(knowledge::ExtractArgs args) override {
    const std::string text = std::get<std::string>(args.messages.at(0).contents.at(0));
    knowledge::ExtractedGraphPayload payload;
    payload.nodes.push_back({.id = text, .type = "entity"});
    payload.facts.push_back(text);
    co_return payload;
  }
};

// The graph as facts by contribution source id.
class GraphModel : public knowledge::BaseKnowledgeClient {
 public:
  std::map<std::string, std::vector<std::string>> facts;

  host::Task<void> upsert_contribution(knowledge::GraphContribution contribution) override {
    facts[contribution.source_id] = contribution.facts;
    co_return;
  }
  host::Task<void> replace_contribution(knowledge::GraphContribution contribution) override {
    facts[contribution.source_id] = contribution.facts;
    co_return;
  }
  host::Task<void> delete_contribution(knowledge::KnowledgeDeleteTarget target) override {
    facts.erase(target.source_id);
    co_return;
  }
  host::Task<std::vector<knowledge::KnowledgeFact>> traverse(knowledge::TraverseArgs) override {
    co_return std::vector<knowledge::KnowledgeFact>{};
  }
};

class RuntimeRetryOnEs : public EsStoreTest {
 protected:
  vesk_core::Chunk stored_row(const std::string& id) {
    auto rows = run_task(scanner->get_memories({id}));
    return rows.at(0);
  }

  std::unique_ptr<ElasticsearchMemoryMaintenanceScanner> scanner = make_scanner();
  std::shared_ptr<GraphModel> graph = std::make_shared<GraphModel>();
  test_support::LogCapture runtime_logs{"vesk_memory.memory_maintenance.runtime"};
};

TEST_F(RuntimeRetryOnEs, TheGraphFollowsTheRowsAsTheyAreNow) {
  put_row("deleted", user_row("u1", "a1", "2024-05-01T10:00:00Z", {{"data", "Ana works at Acme"}}));
  put_row("updated", user_row("u1", "a1", "2024-05-01T10:00:00Z", {{"data", "Ben lives in Oslo"}}));
  // A maintenance run changed both rows, but their graph synchronisation failed: the graph
  // still holds the old facts and both rows are queued for a retry.
  graph->facts = {{"kg-memory-row:deleted", {"Ana works at Acme"}}, {"kg-memory-row:updated", {"Ben lives in Oslo"}}};
  run_task(scanner->persist_maintenance_mutation_failures(
      {.failed_updated_memories = {stored_row("deleted"), stored_row("updated")}}));

  // A week later: one row was deleted on the host's path, the other updated again.
  scanner->client()->delete_({.index = MEMORY_INDEX, .id = "deleted"});
  put_row("updated", user_row("u1", "a1", "2024-05-08T10:00:00Z", {{"data", "Ben lives in Bergen"}}));

  auto orchestrator = std::make_shared<knowledge::MemoryKnowledgeOrchestrator>(knowledge::MemoryKnowledgeOrchestrator::Options{
      .memory_client = std::make_shared<test_support::FakeMemoryClient>(),
      .text_to_graph_extractor = std::make_shared<TextFactExtractor>(),
      .knowledge_client = graph});
  run_task(_replay_maintenance_mutation_retries({.coordinator = orchestrator, .retry_store = scanner.get()}));

  // The deleted memory has no facts back; the updated one has the facts of its new text.
  EXPECT_EQ(graph->facts,
            (std::map<std::string, std::vector<std::string>>{{"kg-memory-row:updated", {"Ben lives in Bergen"}}}));
  EXPECT_TRUE(run_task(scanner->load_maintenance_mutation_retries(100)).empty());
  EXPECT_EQ(runtime_logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::info, "memory_maintenance_knowledge_retry_replayed loaded=2 resolved=2"}}));
}

struct StoreFailureCase {
  const char* name;
  test_support::HttpReply reply;
  LogLine line;
};

class RuntimeRetryStoreFailure : public EsStoreTest, public ::testing::WithParamInterface<StoreFailureCase> {};

// What the client raises for a store that cannot be reached or answers with an error status
// is classified as the client names it.
TEST_P(RuntimeRetryStoreFailure, IsReportedByTheClientsClassAndStatus) {
  auto scanner = make_scanner();
  auto coordinator = std::make_shared<test_support::FakeMutationCoordinator>();
  test_support::LogCapture logs{"vesk_memory.memory_maintenance.runtime"};
  server.inject_fault({.api = "*", .reply = GetParam().reply, .times = 100});

  run_task(_replay_maintenance_mutation_retries({.coordinator = coordinator, .retry_store = scanner.get()}));

  EXPECT_TRUE(coordinator->received.empty());
  EXPECT_EQ(logs.level_lines(), std::vector<LogLine>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeRetryStoreFailure,
    ::testing::Values(
        StoreFailureCase{"ConnectionClosed", test_support::HttpReply::close(),
                         {LogLevel::warning,
                          "memory_maintenance_knowledge_retry_replay_transient_failure error_type=ConnectionError "
                          "status_code=None"}},
        StoreFailureCase{"Unavailable", test_support::ElasticsearchServer::error_reply(503, "unavailable", "busy"),
                         {LogLevel::warning,
                          "memory_maintenance_knowledge_retry_replay_transient_failure error_type=ApiError "
                          "status_code=503"}},
        StoreFailureCase{"Forbidden", test_support::ElasticsearchServer::error_reply(403, "security_exception", "no"),
                         {LogLevel::error,
                          "memory_maintenance_knowledge_retry_replay_failed error_type=AuthorizationException "
                          "status_code=403"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk_memory::memory_maintenance::testing
