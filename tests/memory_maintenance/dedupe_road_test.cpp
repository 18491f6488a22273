// Semantic deduplication over the real road: rows written by the in-process engine client into
// each memory store maintenance runs over (the Elasticsearch stand-in, the embedded store in
// memory and in a file; embeddings from the OpenAI-compatible stand-in), then the dedupe job
// over that store's scanner. Each case says which rows are stored, how often the job runs (and
// how many engine deletes fail in its first run), and which partitions the candidate search
// answers from besides the anchor's own.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <tuple>
#include <map>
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
#include "support/log_capture.hpp"
#include "support/maintenance_store_roads.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"

namespace vesk_memory::dedupe {
namespace {

using host::Json;
using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string INDEX = "memories";

struct Stored {
  const char* label;
  const char* user;
  const char* agent;
  MemoryScope scope;
  const char* text;
  int age_days;  // 0: as written; otherwise created and updated that many days ago
};

struct Case {
  const char* name;
  std::vector<Stored> rows;
  // Partitions the candidate search answers from, for every anchor, besides the anchor's own.
  std::vector<SemanticMemoryDedupeTarget::Fields> searched_too;
  int failing_deletes = 0;  // engine deletes refused during the first run
  int runs = 1;
  // By label: the text the row keeps, or nothing when it is deleted.
  std::map<std::string, std::optional<std::string>> expected;
  // A week's window by default: every row is an anchor, even one alone in its partition.
  // 0: no window, every row of the store.
  long long lookback_days = 7;
  long long max_target_memories = DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES;  // 0: no safeguard
  int skipped_large_targets = 0;      // partitions the safeguard skips in each run
};

// The real candidate search, run for the anchor's partition and then for `searched_too`: a
// search that answers rows of other partitions too.
class SearchingElsewhereToo final : public BaseSemanticMemoryDedupeStrategy {
 public:
  explicit SearchingElsewhereToo(std::vector<SemanticMemoryDedupeTarget::Fields> elsewhere)
      : _elsewhere(std::move(elsewhere)) {}

  host::Task<std::vector<Chunk>> find_duplicate_candidates(FindDuplicateCandidatesArgs args) override {
    EmbeddingSemanticMemoryDedupeStrategy real;
    std::vector<Chunk> found = co_await real.find_duplicate_candidates(args);
    for (const SemanticMemoryDedupeTarget::Fields& fields : _elsewhere) {
      std::vector<Chunk> there = co_await real.find_duplicate_candidates({.client = args.client,
                                                                         .target = SemanticMemoryDedupeTarget::create(fields),
                                                                         .anchor = args.anchor,
                                                                         .threshold = args.threshold,
                                                                         .top_k = args.top_k});
      found.insert(found.end(), there.begin(), there.end());
    }
    co_return found;
  }

 private:
  std::vector<SemanticMemoryDedupeTarget::Fields> _elsewhere;
};

SemanticMemoryDedupeTarget::Fields partition(MemoryScope scope, const char* user, const char* agent) {
  return {.scope = scope, .user_id = user, .agent_id = agent};
}

// Two owners' writes interleave: the scan must still deliver each partition whole, or a
// partition arrives as lone rows that find no twin; with no window (every row of the store) and
// within the default one.
Case two_owners_written_in_turn(const char* name, bool windowed) {
  Case c{name,
         {{"a", "alice", "bot", MemoryScope::USER, "alice drinks green tea every morning", 2},
          {"x", "bob", "bot", MemoryScope::USER, "bob plays chess on sundays", 1},
          {"a2", "alice", "bot", MemoryScope::USER, "alice drinks green tea every morning too", 0},
          {"x2", "bob", "bot", MemoryScope::USER, "bob plays chess on sundays online", 0}},
         {},
         0,
         1,
         {{"a", std::nullopt},
          {"a2", "alice drinks green tea every morning too; alice drinks green tea every morning"},
          {"x", std::nullopt},
          {"x2", "bob plays chess on sundays online; bob plays chess on sundays"}}};
  if (!windowed) c.lookback_days = 0;
  return c;
}

const Case CASES[] = {
    {"a part the kept row already holds is not appended again",
     {{"merged", "alice", "bot", MemoryScope::USER,
       "alice drinks green tea every morning; alice drinks tea every morning", 0},
      {"part", "alice", "bot", MemoryScope::USER, "alice drinks tea every morning", 2}},
     {},
     0,
     1,
     {{"merged", "alice drinks green tea every morning; alice drinks tea every morning"}, {"part", std::nullopt}}},
    {"after a failed delete the next run appends nothing again",
     {{"online", "bob", "bot", MemoryScope::USER, "bob plays chess on sundays online", 0},
      {"plain", "bob", "bot", MemoryScope::USER, "bob plays chess on sundays", 1}},
     {},
     1,
     3,
     {{"online", "bob plays chess on sundays online; bob plays chess on sundays"}, {"plain", std::nullopt}}},
    {"a memory's own repeated pieces stay when its duplicate is merged in",
     {{"own", "carol", "bot", MemoryScope::USER, "carol walks the dog; carol feeds the cat; carol walks the dog", 0},
      {"copy", "carol", "bot", MemoryScope::USER, "Carol walks the dog; carol feeds the cat; carol walks the dog", 2}},
     {},
     0,
     1,
     {{"own", "carol walks the dog; carol feeds the cat; carol walks the dog"}, {"copy", std::nullopt}}},
    {"another user's row with the same words is never merged",
     {{"old", "alice", "bot", MemoryScope::USER, "alice drinks green tea every morning", 2},
      {"new", "alice", "bot", MemoryScope::USER, "alice drinks green tea every morning too", 0},
      {"bobs", "bob", "bot", MemoryScope::USER, "alice drinks green tea every morning", 0}},
     {partition(MemoryScope::USER, "bob", "bot")},
     0,
     1,
     {{"old", std::nullopt},
      {"new", "alice drinks green tea every morning too; alice drinks green tea every morning"},
      {"bobs", "alice drinks green tea every morning"}}},
    {"the agent's words to the same user in the other scope are never merged",
     {{"said", "alice", "bot", MemoryScope::USER, "alice drinks green tea every morning", 2},
      {"heard", "alice", "bot", MemoryScope::ASSISTANT, "alice drinks green tea every morning", 0}},
     {partition(MemoryScope::USER, "alice", "bot"), partition(MemoryScope::ASSISTANT, "alice", "bot")},
     0,
     1,
     {{"said", "alice drinks green tea every morning"}, {"heard", "alice drinks green tea every morning"}}},
    {"the same user's row with another agent is never merged",
     {{"bot", "alice", "bot", MemoryScope::USER, "alice drinks green tea every morning", 2},
      {"butler", "alice", "butler", MemoryScope::USER, "alice drinks green tea every morning", 0}},
     {partition(MemoryScope::USER, "alice", "bot"), partition(MemoryScope::USER, "alice", "butler")},
     0,
     1,
     {{"bot", "alice drinks green tea every morning"}, {"butler", "alice drinks green tea every morning"}}},
    two_owners_written_in_turn("near duplicates of two owners written in turn are merged without a window", false),
    two_owners_written_in_turn("near duplicates of two owners written in turn are merged within a window", true),
    // The safeguard counts the whole partition, however another owner's rows split its writes.
    {"a partition over the safeguard split by another owner's rows is skipped whole",
     {{"a", "alice", "bot", MemoryScope::USER, "alice drinks green tea every morning", 3},
      {"x", "bob", "bot", MemoryScope::USER, "bob plays chess on sundays", 1},
      {"a2", "alice", "bot", MemoryScope::USER, "alice drinks green tea every morning too", 2},
      {"x2", "bob", "bot", MemoryScope::USER, "bob plays chess on sundays online", 0},
      {"a3", "alice", "bot", MemoryScope::USER, "alice drinks green tea every single morning", 0}},
     {},
     0,
     1,
     {{"a", "alice drinks green tea every morning"},
      {"a2", "alice drinks green tea every morning too"},
      {"a3", "alice drinks green tea every single morning"},
      {"x", std::nullopt},
      {"x2", "bob plays chess on sundays online; bob plays chess on sundays"}},
     0,
     2,
     1},
};

using test_support::StoreRoad;

// Refuses the next `times` deletes of one row of the embedded store, as the stand-in's injected
// fault refuses Elasticsearch's; the hook is the process's, so it goes with the test.
class RefusedEmbeddedDeletes {
 public:
  explicit RefusedEmbeddedDeletes(int times) {
    if (times == 0) return;
    mem0::MemoryVectorStore::set_row_delete_hook([left = std::make_shared<int>(times)](const std::string&) {
      if (*left > 0 && (*left)-- > 0) throw host::RuntimeError("refused");
    });
  }
  ~RefusedEmbeddedDeletes() { mem0::MemoryVectorStore::set_row_delete_hook({}); }
  RefusedEmbeddedDeletes(const RefusedEmbeddedDeletes&) = delete;
  RefusedEmbeddedDeletes& operator=(const RefusedEmbeddedDeletes&) = delete;
};

class DedupeRoad : public ::testing::TestWithParam<std::tuple<Case, StoreRoad>> {
 protected:
  test_support::ElasticsearchServer es;
  test_support::MaintenanceStoreRoad road{std::get<1>(GetParam()), es, INDEX};
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::LogCapture logs{"vesk_memory.dedupe.semantic.job"};
};

TEST_P(DedupeRoad, KeepsWhatItShould) {
  const Case& c = std::get<0>(GetParam());
  const host::Value config =
      test_support::engine_config({.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = road.vector_store(DIMS)});
  auto client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config});

  std::map<std::string, std::string> id_of;  // by label
  std::vector<SemanticMemoryDedupeRunResult> results;
  std::optional<RefusedEmbeddedDeletes> refused;
  // One loop for the whole road: the engine client belongs to the loop it first ran on.
  auto whole_road = [&]() -> host::Task<void> {
    for (const Stored& row : c.rows) {
      const bool user_scope = row.scope == MemoryScope::USER;
      std::vector<Chunk> written = co_await client->add(
          {.user_id = row.user,
           .agent_id = row.agent,
           .messages = std::vector{user_scope ? vesk_inference::Message::user(row.text)
                                              : vesk_inference::Message::assistant(row.text)},
           .scopes = std::set<MemoryScope>{row.scope},
           .infer = false});
      if (written.size() != 1) throw host::RuntimeError(std::string("expected one stored row for ") + row.label);
      id_of[row.label] = written[0].id;
      if (row.age_days > 0) road.backdate(*client, written[0].id, row.age_days);
    }
    if (c.failing_deletes > 0 && road.embedded()) refused.emplace(c.failing_deletes);
    if (c.failing_deletes > 0 && !road.embedded()) {
      es.inject_fault({.api = "delete",
                       .reply = test_support::ElasticsearchServer::error_reply(500, "exception", "refused"),
                       .times = c.failing_deletes});
    }
    std::shared_ptr<memory_maintenance::BaseMemoryMaintenanceStoreScanner> scanner = road.scanner(*client, DIMS);
    SemanticMemoryDedupeJob job({.memory_client = client,
                                 .scanner = scanner,
                                 .strategy = std::make_shared<SearchingElsewhereToo>(c.searched_too),
                                 .retain_decisions = true});
    for (int run = 0; run < c.runs; ++run) {
      results.push_back(co_await job.run({.similarity_threshold = 0.85,
                                          .max_target_memories = c.max_target_memories,
                                          .lookback_days = c.lookback_days}));
    }
    if (auto* closable = dynamic_cast<memory_maintenance::AsyncClosable*>(scanner.get())) co_await closable->close();
  };
  host::EventLoop loop;
  loop.run_until_complete(whole_road());
  loop.close();
  refused.reset();

  auto stored_text = [&](const std::string& id) -> std::optional<std::string> {
    const std::optional<Json> payload = road.stored_payload(*client, id);
    if (!payload) return std::nullopt;
    return payload->at("data").get<std::string>();
  };
  for (const auto& [label, text] : c.expected) EXPECT_EQ(stored_text(id_of.at(label)), text) << label;
  for (const SemanticMemoryDedupeRunResult& result : results) {
    EXPECT_EQ(result.skipped_large_targets, c.skipped_large_targets);
  }
  // The refused delete left the first run's group partial.
  if (c.failing_deletes > 0) EXPECT_EQ(results.front().partial_groups, 1);
  // No group ever took in a row of another partition.
  for (const SemanticMemoryDedupeRunResult& result : results) {
    for (const SemanticMemoryDedupeDecision& decision : result.decisions) {
      for (const std::string& id : decision.group_memory_ids()) {
        bool in_partition = false;
        for (const Stored& row : c.rows) {
          in_partition = in_partition || (id_of.at(row.label) == id && row.user == decision.user_id() &&
                                          row.agent == decision.agent_id() && row.scope == decision.scope());
        }
        EXPECT_TRUE(in_partition) << id << " in a group of " << decision.user_id();
      }
    }
  }
  if (!c.searched_too.empty()) {
    bool dropped = false;
    for (const std::string& line : logs.texts(vesk_core::LogLevel::warning))
      dropped = dropped || line.starts_with("semantic_memory_dedupe_candidate_outside_partition ");
    EXPECT_TRUE(dropped);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DedupeRoad, ::testing::Combine(::testing::ValuesIn(CASES), ::testing::ValuesIn(test_support::ALL_STORE_ROADS)),
    [](const ::testing::TestParamInfo<std::tuple<Case, StoreRoad>>& info) {
      // The case's words in CamelCase, then the road.
      std::string name;
      bool word_start = true;
      for (const char* p = std::get<0>(info.param).name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c)) {
          word_start = *p == ' ';
          continue;
        }
        name += static_cast<char>(word_start ? std::toupper(c) : c);
        word_start = false;
      }
      return name + "_" + test_support::store_road_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace vesk_memory::dedupe
