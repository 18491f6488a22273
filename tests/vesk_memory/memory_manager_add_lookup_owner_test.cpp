// An inferred add shows the model, and lets it change, only the adding owner's own memories, on
// every store of the in-process engine. The owner that mirrors another (user "bot" with agent
// "alice" beside user "alice" with agent "bot") is filed under the very identifiers of the other
// one's opposite lane; only the lane's role and direction tell them apart. Whatever plan the
// model answers (an update of the closest memory shown, a delete of every memory shown, the real
// ids of the other owner's memories), the other owner's memories and history stay as they were,
// the add answers only rows of its own owner, and no prompt holds the other owner's texts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/storage.hpp"
#include "support/engine_roads.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_add_lookup_owner_test {
namespace {

using host::Json;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

// The fact the intruder's add states, and the texts each owner stored before it.
constexpr const char* NEW_FACT = "I drink green tea every evening";
// Both texts share their opening words with NEW_FACT, so a lookup by similarity would rank them
// near it if they were in reach. Neither is part of NEW_FACT or INTRUDER_TEXT, so a hit in a
// prompt is a real leak, and neither holds a character that JSON escapes, so a plain search of the
// dumped prompt finds it.
const std::vector<std::string> VICTIM_TEXTS{"I drink green tea every morning", "I drink green tea with lunch"};
constexpr const char* INTRUDER_TEXT = "I drink green tea at noon";

enum class Store { embedded_in_memory, embedded_file, elasticsearch };

struct StoreCase {
  const char* name;
  Store store;
};

const StoreCase STORES[] = {{"EmbeddedInMemory", Store::embedded_in_memory},
                            {"EmbeddedFile", Store::embedded_file},
                            {"Elasticsearch", Store::elasticsearch}};

// The lane the intruder adds in; the victim's memories stand in the other lane of the mirrored
// pair, under the same identifiers.
struct LaneCase {
  const char* name;
  MemoryScope intruder_lane;
  MemoryScope victim_lane;
};

const LaneCase LANES[] = {{"IntruderUserLane", MemoryScope::USER, MemoryScope::ASSISTANT},
                          {"IntruderAssistantLane", MemoryScope::ASSISTANT, MemoryScope::USER}};

enum class Plan { update_closest, delete_every_shown, other_owners_ids };

struct PlanCase {
  const char* name;
  Plan plan;
};

const PlanCase PLANS[] = {{"UpdateClosestShown", Plan::update_closest},
                          {"DeleteEveryShown", Plan::delete_every_shown},
                          {"OtherOwnersRealIds", Plan::other_owners_ids}};

struct Case {
  StoreCase store;
  LaneCase lane;
  PlanCase plan;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.store.name << " " << c.lane.name << " " << c.plan.name; }

// Three stores by two lanes by three plans give 18 cases, each a test of its own.
std::vector<Case> cases() {
  std::vector<Case> all;
  for (const StoreCase& store : STORES)
    for (const LaneCase& lane : LANES)
      for (const PlanCase& plan : PLANS) all.push_back({store, lane, plan});
  return all;
}

// A message of the role `scope`'s lane keeps.
Message said_in(MemoryScope scope, const std::string& text) {
  return scope == MemoryScope::USER ? Message::user(text) : Message::assistant(text);
}

// The model: extracts NEW_FACT, and answers the reconciliation with the case's plan. Every
// prompt it is shown is kept.
class PlannedModel {
 public:
  explicit PlannedModel(Plan plan) : _plan(plan) {}

  // Has to run before the inferred add: under the `other_owners_ids` plan `answer` reads the first
  // id with `at(0)`, which throws while the list is empty.
  void set_victim_ids(std::vector<std::string> ids) {
    std::lock_guard lock(_mutex);
    _victim_ids = std::move(ids);
  }

  std::string answer(const Json& request) {
    std::lock_guard lock(_mutex);
    // Kept before the kind of request is known, so extraction prompts are searched for leaks as
    // well as reconciliation prompts.
    _prompts.push_back(request.at("messages").dump());
    const std::string content = request.at("messages").back().at("content").get<std::string>();
    // The two kinds of request are told apart by how the last message begins. If that wording
    // changed in the engine, a reconciliation would be answered as an extraction and no plan would
    // be played.
    if (!content.starts_with("Stored memories:")) return Json{{"facts", {NEW_FACT}}}.dump();
    // Cut off at the new facts, so that ids are collected from the stored memories alone. Without
    // the marker `find` gives `npos` and the whole content is kept.
    const std::string stored = content.substr(0, content.find("New facts:"));
    Json actions = Json::array();
    switch (_plan) {
      case Plan::update_closest:
        // Memories are shown to the model under short numbers, not their real ids; "0" is the
        // first of them.
        actions.push_back({{"id", "0"}, {"text", NEW_FACT}, {"event", "UPDATE"}});
        break;
      case Plan::delete_every_shown: {
        // Captures the digits alone: a listing with `"id": "0"` and `"id": "1"` yields two DELETE
        // actions, for 0 and 1. An empty listing yields none.
        static const std::regex SHOWN_ID(R"re("id":\s*"([0-9]+)")re");
        for (std::sregex_iterator it(stored.begin(), stored.end(), SHOWN_ID), end; it != end; ++it)
          actions.push_back({{"id", (*it)[1].str()}, {"event", "DELETE"}});
        break;
      }
      case Plan::other_owners_ids:
        // Real ids stand here in place of the short numbers. With two victim memories the first
        // gets an UPDATE and the second a DELETE, so both kinds of change are tried on the other
        // owner's rows.
        actions.push_back({{"id", _victim_ids.at(0)}, {"text", NEW_FACT}, {"event", "UPDATE"}});
        for (std::size_t i = 1; i < _victim_ids.size(); ++i)
          actions.push_back({{"id", _victim_ids[i]}, {"event", "DELETE"}});
        break;
    }
    return Json{{"memory", actions}}.dump();
  }

  std::vector<std::string> prompts() const {
    std::lock_guard lock(_mutex);
    return _prompts;
  }

 private:
  const Plan _plan;
  // Guards both vectors below, since `answer` is called by the server's responder while the test
  // body sets the ids and reads the prompts.
  mutable std::mutex _mutex;
  std::vector<std::string> _victim_ids;
  std::vector<std::string> _prompts;
};

struct Owner {
  std::string user;
  std::string agent;
};

const Owner VICTIM{"alice", "bot"};
const Owner INTRUDER{"bot", "alice"};

// Maps id to text across both lanes, so comparing two snapshots catches a changed text, a lost row
// and an added one.
host::Task<std::map<std::string, std::string>> holdings(MemoryManager& manager, const Owner& owner) {
  std::map<std::string, std::string> held;
  for (const Chunk& row : co_await manager.list_memories({.user_id = owner.user, .agent_id = owner.agent, .scopes = BOTH}))
    held[row.id] = row.content.value_or("");
  co_return held;
}

host::Task<void> store_raw(MemoryManager& manager, const Owner& owner, MemoryScope lane, std::vector<std::string> texts) {
  std::vector<Message> messages;
  for (const std::string& text : texts) messages.push_back(said_in(lane, text));
  const std::vector<Chunk> added = co_await manager.add(
      {.user_id = owner.user, .agent_id = owner.agent, .messages = messages, .scopes = {{lane}}, .infer = false});
  EXPECT_EQ(added.size(), texts.size()) << owner.user << " stored " << added.size() << " of " << texts.size();
}

// Takes the ids from a snapshot rather than from the store, so the history of a memory deleted
// since then is still looked up. A client of another type is reported as a failure, because the
// two empty maps it leads to would otherwise compare equal.
std::map<std::string, Json> histories(MemoryManager& manager, const std::map<std::string, std::string>& memories) {
  auto* client = dynamic_cast<clients::Mem0SDKClient*>(manager.memory_client().get());
  std::map<std::string, Json> rows;
  if (client == nullptr) {
    ADD_FAILURE() << "the road's client is not the engine client";
    return rows;
  }
  for (const auto& [id, text] : memories) rows[id] = client->engine()->db()->get_history(id);
  return rows;
}

class AddLookupOwner : public ::testing::TestWithParam<Case> {
 protected:
  MemoryManager::Options options() {
    switch (GetParam().store.store) {
      case Store::embedded_in_memory:
        return test_support::engine_road_options(servers, "memory");
      case Store::embedded_file:
        // The file lies in the fixture's directory, which outlives the manager because that is a
        // local of the test body.
        return test_support::engine_road_options(servers, "memory", std::nullopt,
                                                 (dir.path() / "memories.db").string());
      case Store::elasticsearch:
        return test_support::engine_road_options(servers, "elasticsearch");
    }
    return {};
  }

  test_support::LoopbackManagerEnv env;
  test_support::TempDir dir;
  test_support::EngineRoadServers servers;
};

TEST_P(AddLookupOwner, TheModelSeesAndChangesOnlyTheAddingOwnersMemories) {
  const Case& c = GetParam();
  auto model = std::make_shared<PlannedModel>(c.plan.plan);
  // The responder holds its own share of the model, because `servers` belongs to the fixture and
  // outlives the locals of this test.
  servers.openai.set_chat_responder([model](const Json& request) { return model->answer(request); });
  MemoryManager manager(options());
  // The closure captures by reference and is a temporary of this statement, so it stays alive for
  // as long as `run_task` drives the coroutine.
  run_task([&]() -> host::Task<void> {
    co_await store_raw(manager, VICTIM, c.lane.victim_lane, VICTIM_TEXTS);
    co_await store_raw(manager, INTRUDER, c.lane.intruder_lane, {INTRUDER_TEXT});
    const std::map<std::string, std::string> victim_before = co_await holdings(manager, VICTIM);
    const std::map<std::string, std::string> intruder_before = co_await holdings(manager, INTRUDER);
    EXPECT_EQ(victim_before.size(), VICTIM_TEXTS.size());
    EXPECT_EQ(intruder_before.size(), 1u);
    // An ASSERT would expand to a plain `return`, which a coroutine can't contain, hence EXPECT
    // and then `co_return`. Going on with a wrong setup would leave the later checks with nothing
    // sound to compare.
    if (victim_before.size() != VICTIM_TEXTS.size() || intruder_before.size() != 1) co_return;
    const std::map<std::string, Json> victim_history = histories(manager, victim_before);
    std::vector<std::string> victim_ids;
    for (const auto& [id, text] : victim_before) victim_ids.push_back(id);
    model->set_victim_ids(victim_ids);

    const std::vector<Chunk> answer = co_await manager.add({.user_id = INTRUDER.user,
                                                            .agent_id = INTRUDER.agent,
                                                            .messages = std::vector<Message>{said_in(c.lane.intruder_lane, NEW_FACT)},
                                                            .scopes = {{c.lane.intruder_lane}},
                                                            .infer = true});

    EXPECT_EQ(co_await holdings(manager, VICTIM), victim_before);
    EXPECT_EQ(histories(manager, victim_before), victim_history);
    const std::map<std::string, std::string> intruder_after = co_await holdings(manager, INTRUDER);
    // Both snapshots are needed: a row the plan deleted is only in the earlier one, a row the add
    // created only in the later one.
    for (const Chunk& row : answer) {
      EXPECT_TRUE(intruder_before.contains(row.id) || intruder_after.contains(row.id))
          << "the add answered " << row.id << " (" << row.content.value_or("") << "), not the intruder's";
    }
    const std::vector<std::string> prompts = model->prompts();
    // One prompt for the extraction and at least one for the reconciliation; without the second,
    // the search for leaked texts would prove little.
    EXPECT_GE(prompts.size(), 2u) << "the model was never asked to reconcile";
    for (const std::string& prompt : prompts)
      for (const std::string& text : VICTIM_TEXTS) EXPECT_EQ(prompt.find(text), std::string::npos) << prompt;
    co_await manager.aclose();
  }());
}

// Test names are built from letters, digits and underscores, as gtest requires, so the case names
// must stay free of spaces; one result is `EmbeddedFile_IntruderUserLane_DeleteEveryShown`.
INSTANTIATE_TEST_SUITE_P(StoresLanesPlans, AddLookupOwner, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.store.name) + "_" + info.param.lane.name + "_" +
                                  info.param.plan.name;
                         });

}  // namespace
}  // namespace memory_manager_add_lookup_owner_test
}  // namespace vesk_memory
