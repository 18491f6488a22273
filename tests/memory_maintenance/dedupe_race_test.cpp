// Deduplication racing the owner: the owner rewrites one row of a duplicate pair after the
// job has read the pair and before it deletes. The job deletes only a row that is still what it
// read, on both stores: the rewritten row keeps its new text, the text it replaced survives in
// the merged row, and the skip is logged. The rewrite lands at a fixed point of the run (right
// after the anchor's candidate search), not at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"

namespace vesk_memory::dedupe::race_test {
namespace {

using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string INDEX = "memories";
const std::string KEPT = "alice drinks green tea every morning";
const std::string PART = "alice drinks tea every morning";
const std::string REWRITTEN = "alice now drinks coffee at noon";

// The real candidate search; the first time it answers, the owner rewrites `victim` through
// the same client, as the owner's own update would.
class OwnerRewritesAfterTheSearch final : public BaseSemanticMemoryDedupeStrategy {
 public:
  OwnerRewritesAfterTheSearch(std::shared_ptr<clients::BaseMemoryClient> client, std::string victim)
      : _client(std::move(client)), _victim(std::move(victim)) {}

  host::Task<std::vector<Chunk>> find_duplicate_candidates(FindDuplicateCandidatesArgs args) override {
    EmbeddingSemanticMemoryDedupeStrategy real;
    std::vector<Chunk> found = co_await real.find_duplicate_candidates(args);
    if (!_rewritten) {
      _rewritten = true;
      const std::optional<Chunk> updated = co_await _client->update(
          {.memory_id = _victim, .new_content = REWRITTEN, .user_id = "alice", .agent_id = "bot"});
      if (!updated) throw host::RuntimeError("the owner's rewrite failed");
    }
    co_return found;
  }

 private:
  std::shared_ptr<clients::BaseMemoryClient> _client;
  std::string _victim;
  bool _rewritten = false;
};

class DedupeBesideTheOwner : public ::testing::TestWithParam<const char*> {
 protected:
  host::Value vector_store() const {
    return std::string(GetParam()) == "elasticsearch" ? test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)
                                                      : test_support::memory_vector_store(DIMS);
  }

  test_support::ElasticsearchServer es;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::LogCapture logs;
};

TEST_P(DedupeBesideTheOwner, ARowRewrittenAfterTheReadIsNotDeletedAsADuplicate) {
  const host::Value config =
      test_support::engine_config({.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = vector_store()});
  auto client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config});
  auto scanner = test_support::FakeMaintenanceScanner::create();

  std::vector<Chunk> after;
  std::string kept_id, part_id;
  auto road = [&]() -> host::Task<void> {
    for (const std::string& text : {KEPT, PART}) {
      std::vector<Chunk> written =
          co_await client->add({.user_id = "alice",
                                .agent_id = "bot",
                                .messages = std::vector{vesk_inference::Message::user(text)},
                                .scopes = std::set<MemoryScope>{MemoryScope::USER},
                                .infer = false});
      if (written.size() != 1) throw host::RuntimeError("expected one stored row");
      (text == KEPT ? kept_id : part_id) = written[0].id;
    }
    // What the store holds, as the job's scan reads it: the later row is the anchor and the
    // canonical one, the earlier its duplicate.
    std::vector<Chunk> rows = co_await client->list_memories({.user_id = "alice", .agent_id = "bot"});
    scanner->pages = {std::move(rows)};
    SemanticMemoryDedupeJob job({.memory_client = client,
                                 .scanner = scanner,
                                 .strategy = std::make_shared<OwnerRewritesAfterTheSearch>(client, kept_id)});
    (void)co_await job.run({.similarity_threshold = 0.85});
    after = co_await client->list_memories({.user_id = "alice", .agent_id = "bot"});
  };
  host::EventLoop loop;
  loop.run_until_complete(road());
  loop.close();

  std::vector<std::string> texts;
  for (const Chunk& row : after) texts.push_back(row.content.value_or(""));
  std::sort(texts.begin(), texts.end());
  // Whichever row the job kept, the rewritten one still holds its new text and no text is lost.
  bool rewritten_kept = false, part_kept = false;
  for (const std::string& text : texts) {
    rewritten_kept = rewritten_kept || text == REWRITTEN;
    part_kept = part_kept || text.find(PART) != std::string::npos;
  }
  EXPECT_TRUE(rewritten_kept) << ::testing::PrintToString(texts);
  EXPECT_TRUE(part_kept) << ::testing::PrintToString(texts);
  bool logged = false;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning)) {
    logged = logged || line.starts_with("memory_delete_skipped_changed ") || line.starts_with("memory_update_skipped_changed ");
  }
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(Stores, DedupeBesideTheOwner, ::testing::Values("memory", "elasticsearch"));

}  // namespace
}  // namespace vesk_memory::dedupe::race_test
