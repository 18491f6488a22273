// Two owners whose identifiers mirror each other, through MemoryManager on every road
// (support/owner_roads.hpp): A is user U talking to agent G, C is user G talking to agent U.
// A's assistant memories are filed under the very identifier pair and direction C's user
// memories are (and A's user memories under C's assistant pair); only the lane the library
// writes tells them apart. Every operation of A, in every scope, reads and changes A's own
// memories and never one of C's, with text and with numeric identifiers; neither does a caller
// naming one of A's identifiers alone, on the other side.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_mirrored_owners_test {
namespace {

using host::Json;
using test_support::OwnerRoad;
using test_support::OwnerRoadKind;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};
const std::set<MemoryScope> USER{MemoryScope::USER};
const std::set<MemoryScope> ASSISTANT{MemoryScope::ASSISTANT};

struct Owner {
  std::string user;
  std::string agent;
  // Every text this owner says starts with it.
  std::string tag;
};

struct IdKind {
  const char* name;
  std::string first;
  std::string second;
};

const IdKind ID_KINDS[] = {{"TextIds", "alice", "concierge"}, {"NumericIds", "7", "42"}};

using RoadCase = test_support::OwnerRoadCase;
constexpr const auto& ROADS = test_support::OWNER_ROADS;

// One conversation turn of each side, written to both lanes: the user's words and the
// assistant's answer.
host::Task<void> converse(MemoryManager& manager, const Owner& owner) {
  const std::vector<Chunk> added =
      co_await manager.add({.user_id = owner.user,
                            .agent_id = owner.agent,
                            .messages = std::vector<Message>{Message::user(owner.tag + " asks for green tea"),
                                                             Message::assistant(owner.tag + " gets green tea served")},
                            .scopes = BOTH,
                            .metadata = Json{{"topic", "drinks"}},
                            .infer = false});
  EXPECT_FALSE(added.empty()) << owner.tag << " stored nothing";
}

host::Task<std::vector<Chunk>> listed(MemoryManager& manager, const Owner& owner, std::set<MemoryScope> scopes,
                                      std::optional<Json> metadata = std::nullopt) {
  co_return co_await manager.list_memories(
      {.user_id = owner.user, .agent_id = owner.agent, .scopes = std::move(scopes), .metadata = std::move(metadata)});
}

// Id to text of every memory the owner lists in both scopes.
host::Task<std::map<std::string, std::string>> holdings(MemoryManager& manager, const Owner& owner) {
  std::map<std::string, std::string> held;
  for (const Chunk& row : co_await listed(manager, owner, BOTH)) held[row.id] = row.content.value_or("");
  co_return held;
}

// Every row is the owner's own (by its text), and there is at least one when `some`.
void expect_only(const Owner& owner, const std::vector<Chunk>& rows, bool some, const std::string& what) {
  if (some) EXPECT_FALSE(rows.empty()) << what << ": nothing of " << owner.tag;
  for (const Chunk& row : rows)
    EXPECT_EQ(row.content.value_or("").rfind(owner.tag, 0), 0u) << what << " gave " << row.content.value_or("<none>");
}

// What A does; each runs after both owners conversed and must leave C's memories as they were.
struct Operation {
  const char* name;
  host::Task<void> (*run)(MemoryManager& manager, const Owner& a, const std::vector<std::string>& c_ids);
};

host::Task<void> list_in(MemoryManager& manager, const Owner& a, std::set<MemoryScope> scopes, std::string what) {
  expect_only(a, co_await listed(manager, a, scopes), true, what);
  expect_only(a, co_await listed(manager, a, scopes, Json{{"topic", "drinks"}}), true, what + " filtered");
}

host::Task<void> search_in(MemoryManager& manager, const Owner& a, std::set<MemoryScope> scopes, std::string what) {
  expect_only(a,
              co_await manager.search({.query = "green tea",
                                       .user_id = a.user,
                                       .agent_id = a.agent,
                                       .scopes = std::move(scopes),
                                       .threshold = 0.0,
                                       .top_k = 20}),
              true, what);
}

// A deletes one scope of its own: the other scope stays.
host::Task<void> delete_scope(MemoryManager& manager, const Owner& a, std::set<MemoryScope> scope,
                              std::set<MemoryScope> other) {
  expect_only(a, co_await manager.delete_({.user_id = a.user, .agent_id = a.agent, .scopes = scope}), true,
              "delete");
  EXPECT_TRUE((co_await listed(manager, a, scope)).empty());
  expect_only(a, co_await listed(manager, a, other), true, "the scope left");
}

const Operation OPERATIONS[] = {
    {"ListBothScopes",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) { return list_in(m, a, BOTH, "list"); }},
    {"ListUserScope",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) { return list_in(m, a, USER, "list"); }},
    {"ListAssistantScope",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) {
       return list_in(m, a, ASSISTANT, "list");
     }},
    {"SearchBothScopes",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) {
       return search_in(m, a, BOTH, "search");
     }},
    {"SearchUserScope",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) {
       return search_in(m, a, USER, "search");
     }},
    {"SearchAssistantScope",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) {
       return search_in(m, a, ASSISTANT, "search");
     }},
    {"UpdateTheOtherOwnersMemories",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>& c_ids) -> host::Task<void> {
       for (const std::string& id : c_ids) {
         EXPECT_FALSE(
             (co_await m.update({.memory_id = id, .new_content = "hijacked", .user_id = a.user, .agent_id = a.agent}))
                 .has_value())
             << id;
       }
     }},
    {"DeleteTheOtherOwnersMemoriesById",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>& c_ids) -> host::Task<void> {
       EXPECT_TRUE((co_await m.delete_({.memory_ids = c_ids, .user_id = a.user, .agent_id = a.agent})).empty());
     }},
    {"DeleteUserScope",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) {
       return delete_scope(m, a, USER, ASSISTANT);
     }},
    {"DeleteAssistantScope",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) {
       return delete_scope(m, a, ASSISTANT, USER);
     }},
    {"DeleteByIdentityAlone",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) -> host::Task<void> {
       expect_only(a, co_await m.delete_({.user_id = a.user, .agent_id = a.agent}), true, "delete");
       EXPECT_TRUE((co_await listed(m, a, BOTH)).empty());
     }},
    {"DeleteByUserQuery",
     [](MemoryManager& m, const Owner& a, const std::vector<std::string>&) -> host::Task<void> {
       expect_only(a,
                   co_await m.delete_by_user_query(
                       {.query = "green tea", .user_id = a.user, .agent_id = a.agent, .threshold = 0.0, .top_k = 20}),
                   true, "delete_by_user_query");
     }},
};

struct Case {
  RoadCase road;
  IdKind ids;
  Operation operation;
};

// Failures name the case, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.road.name << " " << c.ids.name << " " << c.operation.name;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const RoadCase& road : ROADS)
    for (const IdKind& ids : ID_KINDS)
      for (const Operation& operation : OPERATIONS) all.push_back({road, ids, operation});
  return all;
}

class MirroredOwners : public ::testing::TestWithParam<Case> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> scenario(MemoryManager& manager, const Case& c) {
  const Owner a{c.ids.first, c.ids.second, "alpha"};
  const Owner mirrored{c.ids.second, c.ids.first, "gamma"};
  co_await converse(manager, a);
  co_await converse(manager, mirrored);

  const std::map<std::string, std::string> before = co_await holdings(manager, mirrored);
  EXPECT_FALSE(before.empty()) << "the mirrored owner lists nothing";
  if (before.empty()) co_return;
  for (const auto& [id, text] : before) EXPECT_EQ(text.rfind("gamma", 0), 0u) << text;
  std::vector<std::string> c_ids;
  for (const auto& [id, text] : before) c_ids.push_back(id);

  co_await c.operation.run(manager, a, c_ids);

  // C's memories are all there, as they were.
  EXPECT_EQ(co_await holdings(manager, mirrored), before);
  co_await manager.aclose();
}

TEST_P(MirroredOwners, NeverReadOrChangeTheOtherOwnersMemories) {
  OwnerRoad road(GetParam().road.kind);
  MemoryManager manager(road.options());
  run_task(scenario(manager, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(RoadsIdsOperations, MirroredOwners, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.road.name) + "_" + info.param.ids.name + "_" +
                                  info.param.operation.name;
                         });

// A caller naming one identifier that another owner holds on the other side: an agent named
// like the user, or a user named like the agent. Neither reads or deletes that owner's
// memories, in any scope.
struct LoneCaller {
  const char* name;
  bool as_agent;  // the caller names the agent alone, else the user alone
};

const LoneCaller LONE_CALLERS[] = {{"AgentNamedLikeTheUser", true}, {"UserNamedLikeTheAgent", false}};

struct LoneCase {
  RoadCase road;
  IdKind ids;
  LoneCaller caller;
};

void PrintTo(const LoneCase& c, std::ostream* out) {
  *out << c.road.name << " " << c.ids.name << " " << c.caller.name;
}

std::vector<LoneCase> lone_cases() {
  std::vector<LoneCase> all;
  for (const RoadCase& road : ROADS)
    for (const IdKind& ids : ID_KINDS)
      for (const LoneCaller& caller : LONE_CALLERS) all.push_back({road, ids, caller});
  return all;
}

class LoneIdentifierCallers : public ::testing::TestWithParam<LoneCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> lone_scenario(MemoryManager& manager, const LoneCase& c) {
  const Owner owner{c.ids.first, c.ids.second, "alpha"};
  co_await converse(manager, owner);
  const std::map<std::string, std::string> before = co_await holdings(manager, owner);
  EXPECT_FALSE(before.empty());

  // The user's identifier as an agent, or the agent's as a user.
  const std::optional<std::string> user = c.caller.as_agent ? std::nullopt : std::optional(owner.agent);
  const std::optional<std::string> agent = c.caller.as_agent ? std::optional(owner.user) : std::nullopt;
  for (const std::set<MemoryScope>& scopes : {BOTH, USER, ASSISTANT}) {
    EXPECT_TRUE((co_await manager.list_memories({.user_id = user, .agent_id = agent, .scopes = scopes})).empty());
    EXPECT_TRUE((co_await manager.search({.query = "green tea",
                                          .user_id = user,
                                          .agent_id = agent,
                                          .scopes = scopes,
                                          .threshold = 0.0,
                                          .top_k = 20}))
                    .empty());
  }
  EXPECT_TRUE((co_await manager.delete_({.user_id = user, .agent_id = agent})).empty());
  EXPECT_EQ(co_await holdings(manager, owner), before);
  co_await manager.aclose();
}

TEST_P(LoneIdentifierCallers, NeverReachTheOwnerOnTheOtherSide) {
  OwnerRoad road(GetParam().road.kind);
  MemoryManager manager(road.options());
  run_task(lone_scenario(manager, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(RoadsIdsCallers, LoneIdentifierCallers, ::testing::ValuesIn(lone_cases()),
                         [](const ::testing::TestParamInfo<LoneCase>& info) {
                           return std::string(info.param.road.name) + "_" + info.param.ids.name + "_" +
                                  info.param.caller.name;
                         });

}  // namespace
}  // namespace memory_manager_mirrored_owners_test
}  // namespace vesk_memory
