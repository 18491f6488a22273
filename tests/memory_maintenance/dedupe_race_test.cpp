// Deduplication racing the owner: while a maintenance run holds at a fixed point, the owner
// rewrites the row the job keeps (the anchor, whose text the duplicate's lives on in) or the
// duplicate the job would delete (the partner). The points: right after the anchor's candidate
// search, just before the partner's delete, inside the partner's delete request (the request
// held at the Elasticsearch stand-in, or the embedded store's delete entered), and between the
// delete and the job's read of the anchor after it. The owner rewrites through the job's own
// client, or through a manager of its own in another process (memory_manager_peer) over the same
// Elasticsearch index. Each case runs ROUNDS times, each round an owner of its own.
//
// What every round shows: no memory the owner wrote is lost or renamed. Each is still stored
// under its own id with its own text (the rewritten one where the owner's rewrite was
// acknowledged, the merged one for the kept row), or it is a partner deleted while it and its
// anchor stayed as the job read them (the anchor then holds its text). A partner deleted while
// its anchor changed is back under its own id with its payload, vector and history (ADD,
// DELETE, ADD); no id appears that the owner did not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task_handle.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/peer_manager_config.hpp"
#include "support/peer_manager_process.hpp"
#include "support/sanitizer_build.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/dedupe/semantic/helpers.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch.hpp"

namespace vesk_memory::dedupe::race_test {
namespace {

using host::Json;
using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string INDEX = "memories";
const std::string REWRITTEN = "alice now drinks coffee at noon";
constexpr int ROUNDS = 20;
constexpr std::string_view RESTORED = "semantic_memory_dedupe_duplicates_restored ";

// The two texts of a duplicate pair: equal (nothing to merge, the kept row is checked as read)
// or a part of the other (merged first, the kept row then checked as the job wrote it).
struct Pair {
  std::string first;
  std::string second;
};
const Pair EQUAL{"alice drinks tea every morning", "alice drinks tea every morning"};
const Pair MERGED{"alice drinks green tea every morning", "alice drinks tea every morning"};

// Which row of a pair the owner rewrites, and where the job is held meanwhile.
enum class Target { anchor, partner };
// `delete_answer_cut`: the rewrite made before the delete, whose answer is then lost after the
// store applied it (the connection closed), so the transport sends it again.
enum class Hold { after_the_search, before_the_delete, inside_the_delete, after_the_delete, delete_answer_cut };
struct Plan {
  Target target;
  Hold hold;
};

// Who rewrites: the owner through the job's own client, or another process's manager.
enum class Rewriter { job_client, another_process };

// A store and who rewrites on it. Another process reaches the Elasticsearch store alone: the
// embedded one's file is one process's own.
struct Road {
  std::string name;
  std::string store;
  Rewriter rewriter;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

const Road ROADS[] = {{"Memory", "memory", Rewriter::job_client},
                      {"Elasticsearch", "elasticsearch", Rewriter::job_client},
                      {"Elasticsearch_AnotherProcess", "elasticsearch", Rewriter::another_process}};

bool on_elasticsearch(const std::string& store) { return store == "elasticsearch"; }

// The engine client, whose delete and read by id first let the hooks set for a partner run:
// before its delete request, beside it (started with it, awaited after it), and before the read
// that follows it.
class HookedClient final : public clients::BaseMemoryClient,
                           public clients::ReadsMemoryById,
                           public clients::RestoresDeletedMemories {
 public:
  using Hook = std::function<host::Task<void>()>;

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
  host::Task<std::vector<Chunk>> delete_(clients::DeleteArgs args) override {
    return _engine->delete_(std::move(args));
  }
  host::Task<std::vector<Chunk>> delete_by_user_query(clients::DeleteByUserQueryArgs args) override {
    return _engine->delete_by_user_query(std::move(args));
  }
  host::Task<std::optional<Json>> read_memory(std::string memory_id) override {
    if (Hook hook = std::exchange(_before_next_read, nullptr)) co_await hook();
    co_return co_await _engine->read_memory(std::move(memory_id));
  }
  host::Task<clients::DeletedMemoryRecords> delete_keeping_records(clients::DeleteArgs args) override {
    const std::string id = args.memory_ids.value_or(std::vector<std::string>{""}).front();
    if (Hook hook = take(before_delete, id)) co_await hook();
    std::optional<host::TaskHandle<void>> beside;
    if (Hook hook = take(inside_delete, id)) beside.emplace(host::create_task(hook()));
    clients::DeletedMemoryRecords records = co_await _engine->delete_keeping_records(std::move(args));
    if (beside) co_await beside->wait();
    _before_next_read = take(after_delete, id);
    co_return records;
  }
  host::Task<std::optional<clients::StoredMemoryRecord>> read_memory_record(std::string memory_id) override {
    return _engine->read_memory_record(std::move(memory_id));
  }
  host::Task<clients::MemoryRestore> restore_memory(clients::StoredMemoryRecord record) override {
    return _engine->restore_memory(std::move(record));
  }

  std::map<std::string, Hook> before_delete, inside_delete, after_delete;  // by partner id

 private:
  static Hook take(std::map<std::string, Hook>& hooks, const std::string& id) {
    const auto found = hooks.find(id);
    if (found == hooks.end()) return nullptr;
    Hook hook = std::move(found->second);
    hooks.erase(found);
    return hook;
  }

  std::shared_ptr<clients::Mem0SDKClient> _engine;
  Hook _before_next_read;
};

// The real candidate search; each time it answers, `after_search` gets the group the job will
// resolve (the anchor and its candidates).
class HookedSearch final : public BaseSemanticMemoryDedupeStrategy {
 public:
  explicit HookedSearch(std::function<host::Task<void>(std::vector<Chunk>)> after_search)
      : _after_search(std::move(after_search)) {}

  host::Task<std::vector<Chunk>> find_duplicate_candidates(FindDuplicateCandidatesArgs args) override {
    EmbeddingSemanticMemoryDedupeStrategy real;
    std::vector<Chunk> found = co_await real.find_duplicate_candidates(args);
    std::vector<Chunk> group{args.anchor};
    for (const Chunk& row : found) {
      if (row.id != args.anchor.id) group.push_back(row);
    }
    co_await _after_search(std::move(group));
    co_return found;
  }

 private:
  std::function<host::Task<void>(std::vector<Chunk>)> _after_search;
};

// The ids of an "...=['a', 'b']" field of a log line.
std::vector<std::string> ids_field(const std::string& line, const std::string& field) {
  std::vector<std::string> ids;
  const std::size_t start = line.find(" " + field + "=[");
  if (start == std::string::npos) return ids;
  const std::size_t end = line.find(']', start);
  std::size_t at = start;
  while ((at = line.find('\'', at)) != std::string::npos && at < end) {
    const std::size_t close = line.find('\'', at + 1);
    ids.push_back(line.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  return ids;
}

// Lets a held request of the stand-in be answered once `rewrite` has run while it waits.
host::Task<void> rewrite_while_held(std::shared_ptr<test_support::ElasticsearchHold> hold,
                                    std::function<host::Task<void>()> rewrite) {
  auto wait = [hold] { return hold->wait_held(); };
  const bool held = co_await host::to_thread(std::move(wait));
  std::exception_ptr failure;
  if (held) {
    try {
      co_await rewrite();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  hold->release();
  if (!held) throw host::RuntimeError("the partner's delete request never came");
  if (failure) std::rethrow_exception(failure);
}

host::Task<void> nothing() { co_return; }

// One memory as the owner wrote it, as stored before the run.
struct Written {
  std::size_t pair = 0;
  std::string text;
  Json row;     // read by id
  Json vector;  // as its store keeps it
};

class DedupeBesideTheOwner : public ::testing::Test {
 protected:
  void TearDown() override { mem0::MemoryVectorStore::set_row_delete_hook({}); }

  // Runs ROUNDS rounds: the owner writes `pairs`, the job runs once while the owner carries out
  // `plan_of(pair, round)` on each pair; then every round's outcome is checked. `logged`: lines
  // of the job's warnings (their starts) each round must show.
  void run_rounds(const std::string& store, Rewriter rewriter, const std::vector<Pair>& pairs,
                  const std::function<std::optional<Plan>(std::size_t pair, int round)>& plan_of,
                  const std::function<std::vector<std::string>(int round)>& logged) {
    const host::Value vector_store = on_elasticsearch(store)
                                         ? test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)
                                         : test_support::memory_vector_store(DIMS);
    const host::Value config =
        test_support::engine_config({.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = vector_store});
    auto engine_client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config});
    auto client = std::make_shared<HookedClient>(engine_client);
    std::shared_ptr<test_support::PeerManagerProcess> peer;
    if (rewriter == Rewriter::another_process) {
      peer = std::make_shared<test_support::PeerManagerProcess>(test_support::peer_manager_config(config));
    }
    // On Elasticsearch the put-back records are kept where a run of another process finds them.
    std::shared_ptr<memory_maintenance::DuplicatePutBackStore> put_back_store;
    if (on_elasticsearch(store)) put_back_store = elasticsearch_put_backs(vector_store);
    // One loop for every round: the engine client belongs to the loop it first ran on.
    host::EventLoop loop;
    for (int round = 1; round <= ROUNDS; ++round) {
      const std::string owner = "alice" + std::to_string(round);
      SCOPED_TRACE(owner);
      logs.clear();
      auto scanner = std::make_shared<test_support::PutBackKeepingScanner>();
      scanner->backend = put_back_store;
      std::map<std::string, Written> written;        // by id
      std::map<std::string, bool> acknowledged;       // the owner's rewrites, by id
      std::map<std::size_t, std::pair<std::string, std::string>> kept_and_partner;  // by pair
      std::set<std::size_t> searched;
      std::map<std::string, Json> row_after, vector_after, history_after;  // of restored partners
      std::vector<std::string> after_ids;
      std::map<std::string, std::string> after_texts;

      // The owner's rewrite of `id` as an update of its own would make it, acknowledged or not.
      auto rewrite = [&, owner](std::string id) -> host::Task<void> {
        bool done = false;
        if (peer) {
          const Json request{{"op", "update"}, {"memory_id", id}, {"text", REWRITTEN}, {"user_id", owner},
                             {"agent_id", "bot"}};
          auto call = [peer, request] { return peer->call(request); };
          const Json answer = co_await host::to_thread(std::move(call));
          done = !answer.at("ids").empty();
        } else {
          clients::UpdateArgs update{.memory_id = id, .new_content = REWRITTEN, .user_id = owner, .agent_id = "bot"};
          done = (co_await engine_client->update(std::move(update))).has_value();
        }
        acknowledged[id] = done;
      };
      auto rewrite_of = [&](std::string id) { return [&rewrite, id]() { return rewrite(id); }; };
      // The rewrite made inside the partner's delete request, by the store's means of holding it.
      auto inside = [&](std::string partner, std::string victim) -> HookedClient::Hook {
        if (on_elasticsearch(store)) {
          return [this, &rewrite_of, victim]() {
            return rewrite_while_held(es.hold("delete"), rewrite_of(victim));
          };
        }
        return [&loop, &rewrite_of, partner, victim]() {
          mem0::MemoryVectorStore::set_row_delete_hook([&loop, &rewrite_of, partner, victim](const std::string& id) {
            if (id != partner) return;
            mem0::MemoryVectorStore::set_row_delete_hook({});
            loop.submit(rewrite_of(victim)()).get();
          });
          return nothing();
        };
      };
      auto after_search = [&](std::vector<Chunk> group) -> host::Task<void> {
        if (group.size() < 2) co_return;
        const std::size_t pair = written.at(group.front().id).pair;
        if (!searched.insert(pair).second) co_return;
        const std::string kept = _select_canonical_memory(group).id;
        const std::string partner = group[0].id == kept ? group[1].id : group[0].id;
        kept_and_partner[pair] = {kept, partner};
        const std::optional<Plan> plan = plan_of(pair, round);
        if (!plan) co_return;
        const std::string victim = plan->target == Target::anchor ? kept : partner;
        switch (plan->hold) {
          case Hold::after_the_search:
            co_await rewrite(victim);
            break;
          case Hold::before_the_delete:
            client->before_delete[partner] = rewrite_of(victim);
            break;
          case Hold::inside_the_delete:
            client->inside_delete[partner] = inside(partner, victim);
            break;
          case Hold::after_the_delete:
            client->after_delete[partner] = rewrite_of(victim);
            break;
          case Hold::delete_answer_cut:
            client->before_delete[partner] = [this, &rewrite_of, victim]() -> host::Task<void> {
              co_await rewrite_of(victim)();
              es.inject_fault({.api = "delete", .reply = test_support::HttpReply::close(), .after_applying = true});
            };
            break;
        }
      };
      auto road = [&]() -> host::Task<void> {
        for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
          for (const std::string& text : {pairs[pair].first, pairs[pair].second}) {
            clients::AddArgs add{.user_id = owner,
                                 .agent_id = "bot",
                                 .messages = std::vector{vesk_inference::Message::user(text)},
                                 .scopes = std::set<MemoryScope>{MemoryScope::USER},
                                 .infer = false};
            std::vector<Chunk> rows = co_await client->add(std::move(add));
            if (rows.size() != 1) throw host::RuntimeError("expected one stored row");
            written[rows[0].id] = Written{.pair = pair, .text = text};
          }
        }
        for (auto& [id, memory] : written) {
          memory.row = *co_await engine_client->read_memory(id);
          memory.vector = stored_vector(*engine_client, store, id);
        }
        // What the store holds, as the job's scan reads it.
        clients::ListMemoriesArgs listing{.user_id = owner, .agent_id = "bot"};
        scanner->pages = {co_await client->list_memories(std::move(listing))};
        SemanticMemoryDedupeJob job(
            {.memory_client = client, .scanner = scanner, .strategy = std::make_shared<HookedSearch>(after_search)});
        (void)co_await job.run({.similarity_threshold = 0.85});
        es.clear_faults();
        // Every delete was settled within the run: no put-back record is left.
        std::vector<std::string> left;
        for (const auto& record : co_await scanner->load_duplicate_put_backs(1000)) left.push_back(record.duplicate.id);
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        clients::ListMemoriesArgs again{.user_id = owner, .agent_id = "bot"};
        for (const Chunk& row : co_await client->list_memories(std::move(again))) {
          after_ids.push_back(row.id);
          after_texts[row.id] = row.content.value_or("");
        }
        for (const std::string& line : logs.texts(vesk_core::LogLevel::warning)) {
          if (!line.starts_with(RESTORED)) continue;
          for (const std::string& id : ids_field(line, "restored_memory_ids")) {
            if (!written.contains(id)) continue;
            const std::optional<Json> row = co_await engine_client->read_memory(id);
            row_after[id] = row ? *row : Json();
            vector_after[id] = stored_vector(*engine_client, store, id);
            history_after[id] = co_await engine_client->engine()->history(id);
          }
        }
      };
      loop.run_until_complete(road());
      ASSERT_EQ(written.size(), 2 * pairs.size());
      ASSERT_EQ(searched.size(), pairs.size()) << "a pair was never searched";
      EXPECT_TRUE(client->before_delete.empty() && client->inside_delete.empty() && client->after_delete.empty())
          << "a hold point was never reached";

      // No id the owner did not write.
      for (const std::string& id : after_ids) EXPECT_TRUE(written.contains(id)) << "a new memory " << id;
      for (const auto& [id, memory] : written) {
        SCOPED_TRACE(memory.text + " " + id);
        const auto& [kept, partner] = kept_and_partner.at(memory.pair);
        const bool rewritten = acknowledged.contains(id) && acknowledged.at(id);
        const auto stored = after_texts.find(id);
        if (rewritten) {
          ASSERT_NE(stored, after_texts.end());
          EXPECT_EQ(stored->second, REWRITTEN);
        } else if (stored != after_texts.end()) {
          EXPECT_NE(stored->second.find(memory.text), std::string::npos) << stored->second;
        } else {
          // Deleted: only a partner whose anchor kept its text and was not rewritten.
          EXPECT_EQ(id, partner);
          ASSERT_TRUE(after_texts.contains(kept));
          EXPECT_FALSE(acknowledged.contains(kept) && acknowledged.at(kept));
          EXPECT_NE(after_texts.at(kept).find(memory.text), std::string::npos) << after_texts.at(kept);
        }
      }
      // A pair the owner left alone is deduplicated.
      for (const auto& [pair, ids] : kept_and_partner) {
        if (!plan_of(pair, round)) EXPECT_FALSE(after_texts.contains(ids.second)) << "pair " << pair;
      }
      // A partner put back is the memory it was, under its own id, with its history.
      const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
      for (const std::string& line : warnings) {
        if (!line.starts_with(RESTORED)) continue;
        EXPECT_EQ(ids_field(line, "restored_memory_ids"), ids_field(line, "memory_ids")) << line;
        for (const std::string& id : ids_field(line, "restored_memory_ids")) {
          ASSERT_TRUE(written.contains(id)) << "restored as a new memory: " << line;
          EXPECT_EQ(row_after.at(id), written.at(id).row);
          EXPECT_EQ(vector_after.at(id), written.at(id).vector);
          std::vector<std::string> events;
          for (const Json& entry : history_after.at(id)) events.push_back(entry.at("event").get<std::string>());
          // A delete whose answer was lost is settled by reading it back, so it writes its DELETE
          // row like any other.
          EXPECT_EQ(events, (std::vector<std::string>{"ADD", "DELETE", "ADD"}));
          const Json& back = history_after.at(id).back();
          EXPECT_EQ(back.at("new_memory"), written.at(id).text);
          EXPECT_EQ(back.at("created_at"), written.at(id).row.at("created_at"));
        }
      }
      // The warnings that tell of it, texts left out; one put back per partner put back.
      std::map<std::string, long> expected;
      for (const std::string& start : logged(round)) ++expected[start];
      expected.try_emplace(std::string(RESTORED), 0);
      for (const auto& entry : expected) {
        const std::string& start = entry.first;
        const long times = entry.second;
        const long count = std::count_if(warnings.begin(), warnings.end(), [&](const std::string& line) {
          return line.starts_with(start) && line.find(REWRITTEN) == std::string::npos;
        });
        if (start == RESTORED) {
          EXPECT_EQ(count, times) << ::testing::PrintToString(warnings);
        } else {
          EXPECT_GE(count, times) << start << ::testing::PrintToString(warnings);
        }
      }
    }
    loop.close();
  }

  // The put-back records of the maintenance store over the Elasticsearch memory index.
  static std::shared_ptr<memory_maintenance::DuplicatePutBackStore> elasticsearch_put_backs(
      const host::Value& vector_store) {
    return std::make_shared<memory_maintenance::ElasticsearchMemoryMaintenanceScanner>(
        memory_maintenance::ElasticsearchMemoryMaintenanceScanner::Options{.vector_store = vector_store});
  }

  // The vector of `id` as its store keeps it, as JSON; null when it is not stored.
  Json stored_vector(clients::Mem0SDKClient& engine_client, const std::string& store, const std::string& id) {
    if (on_elasticsearch(store)) {
      const std::optional<test_support::StoredDocument> document = es.stored(INDEX, id);
      return document ? document->source.at("vector") : Json();
    }
    auto* restorer = dynamic_cast<mem0::SupportsRowRestore*>(engine_client.engine()->vector_store().get());
    const std::optional<mem0::VersionedWholeRow> whole = restorer->get_whole(id);
    return whole ? Json(whole->row.vector) : Json();
  }

  test_support::ElasticsearchServer es;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::LogCapture logs;
};

// ---- One pair -------------------------------------------------------------------------------

struct RaceCase {
  std::string name;
  std::string store;
  Rewriter rewriter;
  Pair texts;
  Plan plan;
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

// The warning that tells what the job did about the owner's rewrite.
std::vector<std::string> told(const Pair& texts, Plan plan) {
  if (plan.target == Target::partner) {
    // Deleted first, the partner's rewrite finds it gone: nothing of the job's to tell.
    if (plan.hold == Hold::after_the_delete) return {};
    return {"memory_delete_skipped_changed "};
  }
  if (plan.hold == Hold::after_the_search) {
    // A merge is written only while the kept row is as read; equal texts need none, and the
    // kept row's own check keeps the partner.
    return {texts.first == texts.second ? "semantic_memory_dedupe_partial " : "memory_update_skipped_changed "};
  }
  // The partner was deleted while the kept row changed (its delete's answer lost or not): it
  // is put back.
  return {std::string(RESTORED), "semantic_memory_dedupe_partial "};
}

std::vector<RaceCase> race_cases() {
  const std::pair<const char*, Hold> holds[] = {{"AfterTheSearch", Hold::after_the_search},
                                                {"BeforeTheDelete", Hold::before_the_delete},
                                                {"DuringTheDelete", Hold::inside_the_delete},
                                                {"AfterTheDelete", Hold::after_the_delete}};
  const std::pair<const char*, Target> targets[] = {{"KeptRow", Target::anchor}, {"Partner", Target::partner}};
  const std::pair<const char*, Pair> texts[] = {{"EqualTexts", EQUAL}, {"MergedTexts", MERGED}};
  std::vector<RaceCase> cases;
  for (const Road& road : ROADS) {
    for (const auto& [target_name, target] : targets) {
      for (const auto& [hold_name, hold] : holds) {
        // The job's own client cannot rewrite a partner inside its delete: the delete holds the
        // partner's write section, which the rewrite waits for.
        if (target == Target::partner && hold == Hold::inside_the_delete && road.rewriter == Rewriter::job_client)
          continue;
        for (const auto& [texts_name, pair] : texts) {
          cases.push_back({.name = std::string(target_name) + "Rewritten" + hold_name + "_" + texts_name + "_" +
                                   road.name,
                           .store = road.store,
                           .rewriter = road.rewriter,
                           .texts = pair,
                           .plan = {target, hold}});
        }
      }
    }
    // The kept row rewritten, then the delete applied with its answer lost: read back, the
    // delete is found applied, this job's own, and settled by reading the kept row.
    if (!on_elasticsearch(road.store)) continue;
    for (const auto& [texts_name, pair] : texts) {
      cases.push_back({.name = "KeptRowRewrittenThenTheDeleteAnswerCut_" + std::string(texts_name) + "_" + road.name,
                       .store = road.store,
                       .rewriter = road.rewriter,
                       .texts = pair,
                       .plan = {Target::anchor, Hold::delete_answer_cut}});
    }
  }
  return cases;
}

class OnePair : public DedupeBesideTheOwner, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(OnePair, NoMemoryIsLostOrRenamed) {
  const RaceCase& c = GetParam();
  run_rounds(
      c.store, c.rewriter, {c.texts}, [&](std::size_t, int) { return std::optional<Plan>(c.plan); },
      [&](int) { return told(c.texts, c.plan); });
}

INSTANTIATE_TEST_SUITE_P(Stores, OnePair, ::testing::ValuesIn(race_cases()),
                         [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

// ---- A run killed after a delete ------------------------------------------------------------

// The job runs in another process (memory_manager_peer) over the Elasticsearch index. While its
// delete of the partner waits at the stand-in, the owner rewrites the kept row; the delete is
// then applied, and the job's process is killed before it reads the kept row again. The next
// run, in this process, finds the put-back record the killed run left and puts the partner back
// under its own id.
// Every round forces the same order and starts a manager process of its own, which under a
// sanitizer costs seconds: there a few rounds check the path that every round takes, and the
// other builds run all ROUNDS.
constexpr int KILLED_RUN_ROUNDS_SANITIZED = 4;

TEST_F(DedupeBesideTheOwner, AJobKilledAfterItsDeleteLeavesThePutBackToTheNextRun) {
  const host::Value vector_store = test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS);
  const host::Value config =
      test_support::engine_config({.openai_base_url = openai.base_url(), .dims = DIMS, .vector_store = vector_store});
  auto engine_client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config});
  host::EventLoop loop;
  const int rounds = test_support::SANITIZER_BUILD ? KILLED_RUN_ROUNDS_SANITIZED : ROUNDS;
  for (int round = 1; round <= rounds; ++round) {
    const std::string owner = "carol" + std::to_string(round);
    SCOPED_TRACE(owner);
    std::map<std::string, std::string> texts;  // by id, as written
    loop.run_until_complete([&]() -> host::Task<void> {
      for (const std::string& text : {EQUAL.first, EQUAL.second}) {
        clients::AddArgs add{.user_id = owner,
                             .agent_id = "bot",
                             .messages = std::vector{vesk_inference::Message::user(text)},
                             .scopes = std::set<MemoryScope>{MemoryScope::USER},
                             .infer = false};
        for (const Chunk& row : co_await engine_client->add(std::move(add))) texts[row.id] = text;
      }
    }());
    ASSERT_EQ(texts.size(), 2u);

    auto peer = std::make_unique<test_support::PeerManagerProcess>(test_support::peer_manager_config(config));
    std::shared_ptr<test_support::ElasticsearchHold> delete_held = es.hold("delete");
    peer->send({{"op", "dedupe"}, {"user_id", owner}, {"agent_id", "bot"}});
    ASSERT_TRUE(delete_held->wait_held()) << "the job never deleted";
    const std::string path = es.requests("delete").back().path;
    const std::string partner = path.substr(path.rfind('/') + 1, path.find('?') == std::string::npos
                                                                      ? std::string::npos
                                                                      : path.find('?') - path.rfind('/') - 1);
    ASSERT_TRUE(texts.contains(partner)) << path;
    const std::string kept = texts.begin()->first == partner ? std::next(texts.begin())->first : texts.begin()->first;
    // The owner rewrites the kept row while the delete waits; the delete then lands, and the
    // job's process ends at its next read.
    const bool rewritten = loop.run_until_complete([&]() -> host::Task<bool> {
      clients::UpdateArgs update{.memory_id = kept, .new_content = REWRITTEN, .user_id = owner, .agent_id = "bot"};
      co_return (co_await engine_client->update(std::move(update))).has_value();
    }());
    ASSERT_TRUE(rewritten);
    std::shared_ptr<test_support::ElasticsearchHold> next_read = es.hold("get");
    delete_held->release();
    ASSERT_TRUE(next_read->wait_held()) << "the job never read after its delete";
    peer->kill_now();
    next_read->release();
    ASSERT_FALSE(es.stored(INDEX, partner).has_value()) << "the delete was expected to land";

    // The next run settles what the killed one left.
    std::map<std::string, std::string> after;
    loop.run_until_complete([&]() -> host::Task<void> {
      auto scanner = std::make_shared<test_support::PutBackKeepingScanner>();
      scanner->backend = elasticsearch_put_backs(vector_store);
      clients::ListMemoriesArgs listing{.user_id = owner, .agent_id = "bot"};
      scanner->pages = {co_await engine_client->list_memories(std::move(listing))};
      SemanticMemoryDedupeJob job({.memory_client = engine_client, .scanner = scanner});
      (void)co_await job.run({.similarity_threshold = 0.85});
      EXPECT_TRUE((co_await scanner->load_duplicate_put_backs(1000)).empty());
      clients::ListMemoriesArgs again{.user_id = owner, .agent_id = "bot"};
      for (const Chunk& row : co_await engine_client->list_memories(std::move(again)))
        after[row.id] = row.content.value_or("");
    }());
    EXPECT_EQ(after, (std::map<std::string, std::string>{{kept, REWRITTEN}, {partner, texts.at(partner)}}));
  }
  loop.close();
}

// ---- Several pairs in one run ---------------------------------------------------------------

// Five pairs of one owner, words of their own: no pair is a duplicate of another.
const std::vector<Pair> FIVE_PAIRS = {
    {"drinks green tea every morning", "drinks tea every morning"},
    {"plays chess on sunday afternoons", "plays chess on sunday afternoons"},
    {"walks her dog along the river", "walks her dog along the river daily"},
    {"reads science fiction novels at night", "reads science fiction novels at night"},
    {"cooks pasta with fresh basil leaves", "cooks pasta with fresh basil"},
};

// What the owner does to each pair, shifted by one pair each round, so every pair meets every
// plan; one pair in six is left alone.
const std::vector<std::optional<Plan>> SCHEDULE = {
    Plan{Target::anchor, Hold::before_the_delete},  Plan{Target::partner, Hold::after_the_search},
    std::nullopt,                                   Plan{Target::anchor, Hold::inside_the_delete},
    Plan{Target::partner, Hold::before_the_delete}, Plan{Target::anchor, Hold::after_the_delete},
};

class SeveralPairs : public DedupeBesideTheOwner, public ::testing::WithParamInterface<Road> {};

TEST_P(SeveralPairs, NoMemoryIsLostOrRenamed) {
  const std::string& store = GetParam().store;
  const Rewriter rewriter = GetParam().rewriter;
  auto plan_of = [](std::size_t pair, int round) { return SCHEDULE[(pair + round) % SCHEDULE.size()]; };
  run_rounds(store, rewriter, FIVE_PAIRS, plan_of, [&](int round) {
    std::vector<std::string> lines;
    for (std::size_t pair = 0; pair < FIVE_PAIRS.size(); ++pair) {
      if (const std::optional<Plan> plan = plan_of(pair, round)) {
        for (std::string& line : told(FIVE_PAIRS[pair], *plan)) lines.push_back(std::move(line));
      }
    }
    return lines;
  });
}

INSTANTIATE_TEST_SUITE_P(Stores, SeveralPairs, ::testing::ValuesIn(ROADS),
                         [](const ::testing::TestParamInfo<Road>& info) { return info.param.name; });

}  // namespace
}  // namespace vesk_memory::dedupe::race_test
