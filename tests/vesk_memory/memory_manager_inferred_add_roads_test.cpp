// An add with inference through MemoryManager on the in-process engine's two stores (the
// embedded "memory" store and the Elasticsearch store over the stand-in), the model's answers
// scripted on the OpenAI stand-in. The add answers exactly what it stored: a planned change of
// a memory deleted meanwhile is skipped, a write refused part-way stops the add with the changes
// made so far as its answer, and a retry stores no second copy. A runaway model answer is held
// to the plan's cap. Metadata numbers past the signed 64-bit range are stored as the double the
// filters compare.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/memory/main.hpp"
#include "sqlite/connection.hpp"
#include "support/engine_roads.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_inferred_add_roads_test {
namespace {

using host::Json;
using test_support::run_task;
using test_support::sorted_contents;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* INFERRED_ADD_AGENT = "concierge";

// One manager over one store, its history in a file a test can reach.
class InferredAddRoad {
 public:
  explicit InferredAddRoad(const std::string& store)
      : manager(test_support::engine_road_options(servers, store, history_path())) {}

  std::string history_path() const { return (dir.path() / "history.db").string(); }

  host::Task<std::vector<Chunk>> add(std::string text, bool infer = true, std::optional<Json> metadata = std::nullopt) {
    co_return co_await manager.add({.user_id = "alice",
                                    .agent_id = INFERRED_ADD_AGENT,
                                    .messages = std::vector<Message>{Message::user(std::move(text))},
                                    .metadata = std::move(metadata),
                                    .infer = infer});
  }

  host::Task<std::vector<Chunk>> listing(std::optional<Json> metadata = std::nullopt) {
    co_return co_await manager.list_memories(
        {.user_id = "alice", .agent_id = INFERRED_ADD_AGENT, .metadata = std::move(metadata), .page_size = 1000});
  }

  test_support::LoopbackManagerEnv env;
  test_support::TempDir dir;
  test_support::EngineRoadServers servers;
  MemoryManager manager;
};

// Each row as "id: content", sorted: what was stored under which id.
std::vector<std::string> stored_pairs(const std::vector<Chunk>& rows) {
  std::set<std::string> pairs;
  for (const Chunk& row : rows) pairs.insert(row.id + ": " + row.content.value_or("<none>"));
  return {pairs.begin(), pairs.end()};
}

std::vector<Chunk> joined(std::vector<Chunk> first, const std::vector<Chunk>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<std::string> warnings_starting(const test_support::LogCapture& logs, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& text : logs.texts(LogLevel::warning)) {
    if (text.rfind(prefix, 0) == 0) found.push_back(text);
  }
  return found;
}

const char* const BOTH_FACTS = R"({"facts": ["Alice likes black tea", "Alice plays chess"]})";

// ---- A planned target deleted between the model's two calls -----------------------------------

struct VanishedTargetCase {
  const char* name;
  const char* plan;  // the update answer; memory "0" is the one deleted meanwhile
  const char* verb;  // "updates" or "deletes", as the warning says
  std::vector<std::string> stored;
};

const VanishedTargetCase VANISHED_TARGET_CASES[] = {
    {"Update",
     R"({"memory": [{"id": "0", "text": "Alice likes black tea", "event": "UPDATE"},
                    {"text": "Alice plays chess", "event": "ADD"}]})",
     "updates", {"Alice plays chess"}},
    {"Delete",
     R"({"memory": [{"id": "0", "event": "DELETE"}, {"text": "Alice likes black tea", "event": "ADD"},
                    {"text": "Alice plays chess", "event": "ADD"}]})",
     "deletes", {"Alice likes black tea", "Alice plays chess"}},
};

class InferredAddVanishedTarget
    : public ::testing::TestWithParam<std::tuple<const char*, VanishedTargetCase>> {};

host::Task<void> add_while_the_target_is_deleted(InferredAddRoad& road, const VanishedTargetCase& c) {
  test_support::LogCapture logs;
  const std::vector<Chunk> shown = co_await road.add("Alice likes green tea", false);
  EXPECT_EQ(shown.size(), 1u);
  if (shown.size() != 1) co_return;
  const std::string target = shown[0].id;

  road.servers.openai.push_reply(BOTH_FACTS);
  road.servers.openai.push_reply(c.plan);
  const std::shared_ptr<test_support::RequestHold> decision = road.servers.openai.hold("chat/completions", 1);
  auto adding = host::create_task(road.add("I switched to black tea and I play chess"));
  EXPECT_TRUE(co_await host::to_thread([decision] { return decision->wait_held(); }));
  const std::vector<Chunk> deleted = co_await road.manager.delete_(
      {.memory_ids = std::vector<std::string>{target}, .user_id = "alice", .agent_id = INFERRED_ADD_AGENT});
  EXPECT_EQ(deleted.size(), 1u);
  decision->release();
  const std::vector<Chunk> reported = co_await adding.wait();

  // The answer is what the store holds now: the changes applied, nothing more, nothing less.
  EXPECT_EQ(sorted_contents(reported), c.stored);
  EXPECT_EQ(stored_pairs(reported), stored_pairs(co_await road.listing()));
  EXPECT_EQ(warnings_starting(logs, "Memory update answer"),
            std::vector<std::string>{std::string("Memory update answer ") + c.verb + " memory " + target +
                                     ", which is no longer stored; that action is skipped"});
  EXPECT_TRUE(warnings_starting(logs, "[add]").empty());

  // The caller retries; the model, asked again, adds both facts. What the first attempt stored
  // is not stored twice, what it skipped is stored now.
  road.servers.openai.push_reply(BOTH_FACTS);
  road.servers.openai.push_reply(R"({"memory": [{"text": "Alice likes black tea", "event": "ADD"},
                                                {"text": "Alice plays chess", "event": "ADD"}]})");
  const std::vector<Chunk> retried = co_await road.add("I switched to black tea and I play chess");
  const std::vector<Chunk> after = co_await road.listing();
  EXPECT_EQ(sorted_contents(after), (std::vector<std::string>{"Alice likes black tea", "Alice plays chess"}));
  EXPECT_EQ(stored_pairs(after), stored_pairs(joined(reported, retried)));
  co_await road.manager.aclose();
}

TEST_P(InferredAddVanishedTarget, AnswersExactlyWhatItStoredAndARetryStoresNoCopy) {
  InferredAddRoad road(std::get<0>(GetParam()));
  run_task(add_while_the_target_is_deleted(road, std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Roads, InferredAddVanishedTarget,
                         ::testing::Combine(::testing::Values("memory", "elasticsearch"),
                                            ::testing::ValuesIn(VANISHED_TARGET_CASES)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// ---- A write refused part-way --------------------------------------------------------------------

// The plan: two new memories (stored first, in one job) and an update of the shown memory.
const char* const PART_WAY_FACTS =
    R"({"facts": ["Alice likes black tea", "Alice plays chess", "Alice reads novels"]})";
const char* const PART_WAY_PLAN = R"({"memory": [{"text": "Alice plays chess", "event": "ADD"},
                                                 {"id": "0", "text": "Alice likes black tea", "event": "UPDATE"},
                                                 {"text": "Alice reads novels", "event": "ADD"}]})";

enum class Refusal {
  history_of_new_memories,  // the history takes no ADD row: the new memories stand, the update is not made
  history_of_updates,       // the history takes no UPDATE row: the update stands too
  store_update,             // Elasticsearch refuses the update
  store_refresh,            // Elasticsearch stores the new memories, then fails their refresh
  store_bulk,               // Elasticsearch refuses the new memories: nothing is applied
};

struct PartWayCase {
  const char* name;
  const char* store;
  Refusal refusal;
  std::vector<std::string> reported;
  std::vector<std::string> listed;
  const char* warning;  // the warning's start: the add stopped part-way, or failed as a whole
};

const std::vector<std::string> NEW_TWO = {"Alice plays chess", "Alice reads novels"};
const std::vector<std::string> NEW_TWO_AND_OLD = {"Alice likes green tea", "Alice plays chess", "Alice reads novels"};
const std::vector<std::string> ALL_THREE = {"Alice likes black tea", "Alice plays chess", "Alice reads novels"};

const PartWayCase PART_WAY_CASES[] = {
    {"MemoryHistoryOfNewMemories", "memory", Refusal::history_of_new_memories, NEW_TWO, NEW_TWO_AND_OLD,
     "Add stopped part-way: writing the history row of memory "},
    {"MemoryHistoryOfUpdates", "memory", Refusal::history_of_updates, ALL_THREE, ALL_THREE,
     "Add stopped part-way: writing the history row of memory "},
    {"ElasticsearchHistoryOfNewMemories", "elasticsearch", Refusal::history_of_new_memories, NEW_TWO,
     NEW_TWO_AND_OLD, "Add stopped part-way: writing the history row of memory "},
    {"ElasticsearchHistoryOfUpdates", "elasticsearch", Refusal::history_of_updates, ALL_THREE, ALL_THREE,
     "Add stopped part-way: writing the history row of memory "},
    {"ElasticsearchRefusesTheUpdate", "elasticsearch", Refusal::store_update, NEW_TWO, NEW_TWO_AND_OLD,
     "Add stopped part-way: updating memory "},
    // The new memories stand once written: a refused refresh is named and the add goes on.
    {"ElasticsearchRefreshFailsAfterTheNewMemories", "elasticsearch", Refusal::store_refresh, ALL_THREE, ALL_THREE,
     "Elasticsearch refresh of index "},
    {"ElasticsearchRefusesTheNewMemories", "elasticsearch", Refusal::store_bulk, {}, {"Alice likes green tea"},
     "[add] Mem0 SDK add failed for scope=USER"},
};

void refuse_history_rows(const std::string& path, const std::string& event) {
  auto connection = sqlite::connect(path, std::chrono::seconds(5));
  connection->execute("CREATE TRIGGER refuse_" + event + " BEFORE INSERT ON history WHEN NEW.event = '" + event +
                      "' BEGIN SELECT RAISE(ABORT, 'history refuses " + event + " rows'); END");
  connection->close();
}

class InferredAddRefusedPartWay : public ::testing::TestWithParam<PartWayCase> {};

host::Task<void> add_refused_part_way(InferredAddRoad& road, const PartWayCase& c) {
  const std::vector<Chunk> shown = co_await road.add("Alice likes green tea", false);
  EXPECT_EQ(shown.size(), 1u);
  test_support::LogCapture logs;
  const test_support::HttpReply refused = test_support::ElasticsearchServer::error_reply(503, "unavailable_shards_exception",
                                                                           "the shard is not available");
  switch (c.refusal) {
    case Refusal::history_of_new_memories: refuse_history_rows(road.history_path(), "ADD"); break;
    case Refusal::history_of_updates: refuse_history_rows(road.history_path(), "UPDATE"); break;
    case Refusal::store_update: road.servers.elasticsearch.inject_fault({.api = "update", .reply = refused}); break;
    case Refusal::store_refresh:
      road.servers.elasticsearch.inject_fault({.api = "indices.refresh", .reply = refused});
      break;
    case Refusal::store_bulk: road.servers.elasticsearch.inject_fault({.api = "bulk", .reply = refused}); break;
  }
  road.servers.openai.push_reply(PART_WAY_FACTS);
  road.servers.openai.push_reply(PART_WAY_PLAN);

  const std::vector<Chunk> reported = co_await road.add("Black tea, chess and novels");
  road.servers.elasticsearch.clear_faults();
  const std::vector<Chunk> listed = co_await road.listing();

  EXPECT_EQ(sorted_contents(reported), c.reported);
  EXPECT_EQ(sorted_contents(listed), c.listed);
  // Every reported row is stored under the reported id with the reported text.
  const std::vector<std::string> listed_pairs = stored_pairs(listed);
  for (const std::string& pair : stored_pairs(reported)) {
    EXPECT_TRUE(std::find(listed_pairs.begin(), listed_pairs.end(), pair) != listed_pairs.end()) << pair;
  }
  EXPECT_EQ(warnings_starting(logs, c.warning).size(), 1u) << ::testing::PrintToString(logs.texts(LogLevel::warning));
  if (c.reported.empty()) {
    EXPECT_TRUE(warnings_starting(logs, "Add stopped part-way").empty());
  } else {
    EXPECT_TRUE(warnings_starting(logs, "[add]").empty());
  }
  co_await road.manager.aclose();
}

TEST_P(InferredAddRefusedPartWay, AnswersTheChangesMadeBeforeTheRefusal) {
  InferredAddRoad road(GetParam().store);
  run_task(add_refused_part_way(road, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Refusals, InferredAddRefusedPartWay, ::testing::ValuesIn(PART_WAY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Runaway model answers ------------------------------------------------------------------------

constexpr std::size_t RUNAWAY_ITEMS = 100'000;

// `{"<key>":[item(0),...]}` as compact JSON text: the answers are written as text, not built as
// a Json tree and dumped, since at this size building the tree costs more than the add itself.
// `item` appends item i to the text.
std::string runaway_answer(const char* key, const std::function<void(std::string&, std::size_t)>& item) {
  std::string text = std::string("{\"") + key + "\":[";
  for (std::size_t i = 0; i < RUNAWAY_ITEMS; ++i) {
    if (i > 0) text += ',';
    item(text, i);
  }
  return text + "]}";
}

struct RunawayCase {
  const char* name;
  bool memory_shown;  // the owner holds one memory, so the model is asked for a plan
  std::function<std::string()> facts;
  std::function<std::string()> plan;
  std::size_t stored;  // the owner's memories afterwards
  std::vector<std::string> warnings;
};

const std::string CAP = std::to_string(mem0::MAX_ADD_PLAN_ITEMS);
const std::string PAST_CAP = std::to_string(RUNAWAY_ITEMS - mem0::MAX_ADD_PLAN_ITEMS);

std::string three_facts() {
  return Json{{"facts", {"Alice likes black tea", "Alice plays chess", "Alice reads novels"}}}.dump();
}

const RunawayCase RUNAWAY_CASES[] = {
    {"ExtractionOfManyFacts", false,
     [] { return runaway_answer("facts", [](std::string& text, std::size_t i) {
         text.append("\"fact ").append(std::to_string(i)).append("\"");
       }); },
     nullptr, mem0::MAX_ADD_PLAN_ITEMS,
     {"Fact extraction answer holds " + PAST_CAP + " facts past the cap of " + CAP + "; they are dropped"}},
    {"PlanOfManyAdds", true, three_facts,
     [] {
       return runaway_answer("memory", [](std::string& text, std::size_t i) {
         text.append(R"({"text":"new memory )").append(std::to_string(i)).append(R"(","event":"ADD"})");
       });
     },
     1 + 3,
     {"Memory update answer holds " + PAST_CAP + " actions past the cap of " + CAP + "; they are dropped",
      "Memory update answer adds more memories than the 3 facts it was asked about (count " +
          std::to_string(mem0::MAX_ADD_PLAN_ITEMS - 3) + "); the extra ADD actions are dropped"}},
    {"PlanOfManyUpdatesOfOneMemory", true, three_facts,
     [] {
       return runaway_answer("memory", [](std::string& text, std::size_t i) {
         text.append(R"({"id":"0","text":"text )").append(std::to_string(i)).append(R"(","event":"UPDATE"})");
       });
     },
     1,
     {"Memory update answer holds " + PAST_CAP + " actions past the cap of " + CAP + "; they are dropped",
      "Memory update answer changes memories more than once (count " +
          std::to_string(mem0::MAX_ADD_PLAN_ITEMS - 1) + ", first id 0); the later actions are skipped"}},
    {"PlanOfManyUnknownIds", true, three_facts,
     [] {
       return runaway_answer("memory", [](std::string& text, std::size_t i) {
         text.append(R"({"id":")").append(std::to_string(i + 1)).append(R"(","event":"DELETE"})");
       });
     },
     1,
     {"Memory update answer holds " + PAST_CAP + " actions past the cap of " + CAP + "; they are dropped",
      "Memory update answer names unknown memory ids (count " + CAP + ", first 1); those actions are skipped"}},
};

class InferredAddRunawayAnswer : public ::testing::TestWithParam<std::tuple<const char*, RunawayCase>> {};

host::Task<void> add_with_a_runaway_answer(InferredAddRoad& road, const RunawayCase& c) {
  if (c.memory_shown) co_await road.add("Alice likes green tea", false);
  road.servers.openai.push_reply(c.facts());
  if (c.plan) road.servers.openai.push_reply(c.plan());
  test_support::LogCapture logs("mem0.memory.main");

  const std::vector<Chunk> reported = co_await road.add("Tell me everything");
  const std::vector<Chunk> listed = co_await road.listing();

  EXPECT_EQ(listed.size(), c.stored);
  EXPECT_LE(reported.size(), mem0::MAX_ADD_PLAN_ITEMS);
  EXPECT_EQ(logs.texts(LogLevel::warning), c.warnings);
  co_await road.manager.aclose();
}

TEST_P(InferredAddRunawayAnswer, HoldsThePlanToTheCapWithOneWarningPerReason) {
  InferredAddRoad road(std::get<0>(GetParam()));
  run_task(add_with_a_runaway_answer(road, std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Roads, InferredAddRunawayAnswer,
                         ::testing::Combine(::testing::Values("memory", "elasticsearch"),
                                            ::testing::ValuesIn(RUNAWAY_CASES)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// ---- Metadata numbers that are doubles past the signed 64-bit range --------------------------------
// (An integer past 2^63 - 1 is refused before anything is stored: memory_manager_reserved_keys_test.)

struct WideNumberCase {
  const char* name;
  Json given;     // as the caller passes it
  double stored;  // the double every store holds and every filter compares
};

const WideNumberCase WIDE_NUMBER_CASES[] = {
    {"NegativeWholeText", Json::parse("-1000000000000000000000000000000"), -1e30},
    {"BelowTheRange", Json::parse("-9223372036854775809"), -9223372036854775808.0},
};

class InferredAddWideNumbers : public ::testing::TestWithParam<std::tuple<const char*, WideNumberCase>> {};

host::Task<void> store_wide_numbers(InferredAddRoad& road, const WideNumberCase& c) {
  test_support::LogCapture logs;
  const std::vector<Chunk> added = co_await road.add("Alice counts stars", false, Json{{"n", c.given}});
  EXPECT_EQ(added.size(), 1u);
  if (added.size() != 1) co_return;
  const std::optional<Chunk> updated = co_await road.manager.update({.memory_id = added[0].id,
                                                                     .metadata = Json{{"m", c.given}},
                                                                     .user_id = "alice",
                                                                     .agent_id = INFERRED_ADD_AGENT});
  EXPECT_TRUE(updated.has_value());

  const std::vector<Chunk> listed = co_await road.listing();
  EXPECT_EQ(listed.size(), 1u);
  for (const Chunk& row : listed) {
    for (const char* key : {"n", "m"}) {
      EXPECT_TRUE(row.metadata.contains(key) && row.metadata[key].is_number_float()) << row.metadata.dump();
      if (row.metadata.contains(key)) EXPECT_EQ(row.metadata[key].get<double>(), c.stored) << key;
    }
  }
  // The number given finds the memory again; a bound beside it does not.
  EXPECT_EQ(sorted_contents(co_await road.listing(Json{{"n", {{"eq", c.given}}}})),
            std::vector<std::string>{"Alice counts stars"});
  EXPECT_EQ(sorted_contents(co_await road.listing(Json{{"m", {{"gte", c.given}}}})),
            std::vector<std::string>{"Alice counts stars"});
  EXPECT_TRUE((co_await road.listing(Json{{"n", {{"lt", c.given}}}})).empty());
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty()) << ::testing::PrintToString(logs.texts(LogLevel::warning));
  co_await road.manager.aclose();
}

TEST_P(InferredAddWideNumbers, AreStoredAsTheDoubleTheFiltersCompare) {
  InferredAddRoad road(std::get<0>(GetParam()));
  run_task(store_wide_numbers(road, std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Roads, InferredAddWideNumbers,
                         ::testing::Combine(::testing::Values("memory", "elasticsearch"),
                                            ::testing::ValuesIn(WIDE_NUMBER_CASES)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace memory_manager_inferred_add_roads_test
}  // namespace vesk_memory
