// Deduplication racing the owner: the owner rewrites one row of a duplicate pair after the
// job has read the pair and before it deletes. The job deletes only a row that is still what it
// read, and only while the row it keeps (the one the duplicate's text lives on in) is still as
// read too, on both stores: the rewritten row keeps its new text, no text is lost, and the skip
// is logged. The rewrite lands at a fixed point of the run (right after the anchor's candidate
// search, or inside the duplicate's delete request), not at a time. The owner rewrites through
// the job's own client, or through a manager of its own in another process
// (memory_manager_peer) over the same Elasticsearch index; each case runs ROUNDS times.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/peer_manager_process.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/dedupe/semantic/helpers.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"

namespace vesk_memory::dedupe::race_test {
namespace {

using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string INDEX = "memories";
const std::string KEPT = "alice drinks green tea every morning";
const std::string PART = "alice drinks tea every morning";
const std::string REWRITTEN = "alice now drinks coffee at noon";
constexpr int ROUNDS = 20;

// Which row the owner rewrites, and when.
enum class Rewrite {
  kept_row_after_the_search,       // the row the job keeps, before the job merges into it
  partner_after_the_search,        // the duplicate the job would delete
  kept_row_during_the_delete,      // the kept row, inside the duplicate's delete request
};

// Who rewrites: the owner through the job's own client, or another process's manager.
enum class Rewriter { job_client, another_process };

struct RaceCase {
  const char* name;
  const char* store;
  Rewriter rewriter;
  std::string first_text;  // the two stored rows' texts: equal texts need no merge
  std::string second_text;
  Rewrite rewrite;
  // The first line of the warning that tells of the skip.
  std::vector<std::string> logged;
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

// The owner's own rewrite of `memory_id`, as the owner's update would: through the job's client,
// or through the manager of another process (`peer`).
host::Task<void> rewrite_as_owner(clients::BaseMemoryClient& client,
                                  std::shared_ptr<test_support::PeerManagerProcess> peer, std::string owner,
                                  std::string memory_id) {
  if (peer) {
    const host::Json request{{"op", "update"}, {"memory_id", memory_id}, {"text", REWRITTEN},
                             {"user_id", owner}, {"agent_id", "bot"}};
    const host::Json answer = co_await host::to_thread([peer, request] { return peer->call(request); });
    if (answer.at("ids").empty()) throw host::RuntimeError("the other process's rewrite failed");
    co_return;
  }
  const std::optional<Chunk> updated = co_await client.update(
      {.memory_id = std::move(memory_id), .new_content = REWRITTEN, .user_id = std::move(owner), .agent_id = "bot"});
  if (!updated) throw host::RuntimeError("the owner's rewrite failed");
}

// The engine client, whose next delete request first lets `before_delete` run (once).
class HookedClient final : public clients::BaseMemoryClient, public clients::ReadsMemoryById {
 public:
  explicit HookedClient(std::shared_ptr<clients::Mem0SDKClient> engine) : _engine(std::move(engine)) {}

  host::Task<std::vector<Chunk>> add(clients::AddArgs args) override { return _engine->add(std::move(args)); }
  host::Task<std::vector<Chunk>> search(clients::SearchArgs args) override {
    return _engine->search(std::move(args));
  }
  host::Task<std::vector<Chunk>> list_memories(clients::ListMemoriesArgs args) override {
    return _engine->list_memories(std::move(args));
  }
  host::Task<std::optional<Chunk>> update(clients::UpdateArgs args) override {
    return _engine->update(std::move(args));
  }
  host::Task<std::vector<Chunk>> delete_by_user_query(clients::DeleteByUserQueryArgs args) override {
    return _engine->delete_by_user_query(std::move(args));
  }
  host::Task<std::optional<host::Json>> read_memory(std::string memory_id) override {
    return _engine->read_memory(std::move(memory_id));
  }
  host::Task<std::vector<Chunk>> delete_(clients::DeleteArgs args) override {
    if (auto hook = std::exchange(before_delete, nullptr)) co_await hook();
    co_return co_await _engine->delete_(std::move(args));
  }

  std::function<host::Task<void>()> before_delete;

 private:
  std::shared_ptr<clients::Mem0SDKClient> _engine;
};

// The real candidate search; the first time it answers, `after_search` gets the group the job
// will resolve (the anchor and its candidates).
class HookedSearch final : public BaseSemanticMemoryDedupeStrategy {
 public:
  explicit HookedSearch(std::function<host::Task<void>(std::vector<Chunk>)> after_search)
      : _after_search(std::move(after_search)) {}

  host::Task<std::vector<Chunk>> find_duplicate_candidates(FindDuplicateCandidatesArgs args) override {
    EmbeddingSemanticMemoryDedupeStrategy real;
    std::vector<Chunk> found = co_await real.find_duplicate_candidates(args);
    if (auto hook = std::exchange(_after_search, nullptr)) {
      std::vector<Chunk> group{args.anchor};
      for (const Chunk& row : found) {
        if (row.id != args.anchor.id) group.push_back(row);
      }
      co_await hook(std::move(group));
    }
    co_return found;
  }

 private:
  std::function<host::Task<void>(std::vector<Chunk>)> _after_search;
};

class DedupeBesideTheOwner : public ::testing::TestWithParam<RaceCase> {
 protected:
  host::Value vector_store() const {
    return std::string(GetParam().store) == "elasticsearch"
               ? test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)
               : test_support::memory_vector_store(DIMS);
  }

  test_support::ElasticsearchServer es;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::LogCapture logs;
};

TEST_P(DedupeBesideTheOwner, NoTextIsLostAndTheRewriteStands) {
  const RaceCase& c = GetParam();
  const host::Value config =
      test_support::engine_config({.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = vector_store()});
  auto client = std::make_shared<HookedClient>(
      std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config}));
  std::shared_ptr<test_support::PeerManagerProcess> peer;
  if (c.rewriter == Rewriter::another_process) peer = std::make_shared<test_support::PeerManagerProcess>(test_support::peer_manager_config(config));
  // One loop for every round: the engine client belongs to the loop it first ran on.
  host::EventLoop loop;
  for (int round = 1; round <= ROUNDS; ++round) {
    // Each round an owner of its own, so the rounds before leave it nothing.
    const std::string owner = "alice" + std::to_string(round);
    SCOPED_TRACE(owner);
    logs.clear();
    auto scanner = test_support::FakeMaintenanceScanner::create();
    std::vector<Chunk> before, after;
    std::string kept_id;
    std::string untouched;  // the text of the row the owner leaves alone
    auto after_search = [&](std::vector<Chunk> group) -> host::Task<void> {
      kept_id = _select_canonical_memory(group).id;
      std::string victim = kept_id;
      for (const Chunk& row : group) {
        if (row.id != kept_id && c.rewrite == Rewrite::partner_after_the_search) victim = row.id;
      }
      for (const Chunk& row : group) {
        if (row.id != victim) untouched = row.content.value_or("");
      }
      if (c.rewrite == Rewrite::kept_row_during_the_delete) {
        client->before_delete = [&client, peer, owner, victim]() {
          return rewrite_as_owner(*client, peer, owner, victim);
        };
        co_return;
      }
      co_await rewrite_as_owner(*client, peer, owner, victim);
    };
    auto road = [&]() -> host::Task<void> {
      for (const std::string& text : {c.first_text, c.second_text}) {
        std::vector<Chunk> written =
            co_await client->add({.user_id = owner,
                                  .agent_id = "bot",
                                  .messages = std::vector{vesk_inference::Message::user(text)},
                                  .scopes = std::set<MemoryScope>{MemoryScope::USER},
                                  .infer = false});
        if (written.size() != 1) throw host::RuntimeError("expected one stored row");
      }
      // What the store holds, as the job's scan reads it.
      before = co_await client->list_memories({.user_id = owner, .agent_id = "bot"});
      scanner->pages = {before};
      SemanticMemoryDedupeJob job(
          {.memory_client = client, .scanner = scanner, .strategy = std::make_shared<HookedSearch>(after_search)});
      (void)co_await job.run({.similarity_threshold = 0.85});
      after = co_await client->list_memories({.user_id = owner, .agent_id = "bot"});
    };
    loop.run_until_complete(road());
    ASSERT_EQ(before.size(), 2u);
    ASSERT_FALSE(untouched.empty()) << "the job never searched";

    std::vector<std::string> texts;
    for (const Chunk& row : after) texts.push_back(row.content.value_or(""));
    // The rewritten row holds its new text, and each text the owner did not rewrite is stored.
    EXPECT_NE(std::find(texts.begin(), texts.end(), REWRITTEN), texts.end()) << ::testing::PrintToString(texts);
    const bool part_kept = std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
      return text != REWRITTEN && text.find(untouched) != std::string::npos;
    });
    EXPECT_TRUE(part_kept) << ::testing::PrintToString(texts);
    if (c.rewrite == Rewrite::kept_row_after_the_search) {
      // The partner was deleted by no one: it is stored under its own id.
      std::set<std::string> ids_after;
      for (const Chunk& row : after) ids_after.insert(row.id);
      for (const Chunk& row : before) EXPECT_TRUE(ids_after.contains(row.id)) << row.id;
    }
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    const bool logged = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
      return std::any_of(c.logged.begin(), c.logged.end(), [&](const std::string& start) {
        return line.starts_with(start) && line.find(REWRITTEN) == std::string::npos;
      });
    });
    EXPECT_TRUE(logged) << ::testing::PrintToString(warnings);
  }
  loop.close();
}

std::vector<RaceCase> race_cases() {
  // Texts that need a merge: it is conditional on the kept row, so it is refused.
  const std::vector<RaceCase> kinds{
      {"KeptRowRewrittenBeforeTheMerge", "", Rewriter::job_client, KEPT, PART, Rewrite::kept_row_after_the_search,
       {"memory_update_skipped_changed "}},
      // Equal texts: nothing to merge, so only the kept row's own check keeps the duplicate.
      {"KeptRowRewrittenBeforeTheDelete", "", Rewriter::job_client, PART, PART, Rewrite::kept_row_after_the_search,
       {"semantic_memory_dedupe_partial "}},
      {"PartnerRewrittenBeforeTheDelete", "", Rewriter::job_client, PART, PART, Rewrite::partner_after_the_search,
       {"memory_delete_skipped_changed "}},
      // Inside the delete: the duplicate is gone when the kept row is read again, so it is
      // written back.
      {"KeptRowRewrittenDuringTheDelete", "", Rewriter::job_client, PART, PART, Rewrite::kept_row_during_the_delete,
       {"semantic_memory_dedupe_duplicates_restored "}},
  };
  std::vector<RaceCase> cases;
  for (const char* store : {"memory", "elasticsearch"}) {
    for (RaceCase kind : kinds) {
      kind.store = store;
      cases.push_back(std::move(kind));
    }
  }
  // Another process reaches the Elasticsearch store alone: the embedded one's file is one
  // process's own.
  for (RaceCase kind : kinds) {
    kind.store = "elasticsearch";
    kind.rewriter = Rewriter::another_process;
    cases.push_back(std::move(kind));
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Stores, DedupeBesideTheOwner, ::testing::ValuesIn(race_cases()),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return std::string(info.param.name) +
                                  (info.param.store == std::string("memory") ? "_Memory" : "_Elasticsearch") +
                                  (info.param.rewriter == Rewriter::another_process ? "_AnotherProcess" : "");
                         });

}  // namespace
}  // namespace vesk_memory::dedupe::race_test
