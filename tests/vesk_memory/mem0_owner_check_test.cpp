// Mem0OwnerCheck: which answered rows belong to the owner and scopes a request named.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/json.hpp"
#include "support/log_capture.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/core/mem0_owner_check.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace mem0_owner_check_test {
namespace {

using host::Json;

const std::set<MemoryScope> USER{MemoryScope::USER};
const std::set<MemoryScope> ASSISTANT{MemoryScope::ASSISTANT};
const std::set<MemoryScope> BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

// A row as a service answers it: identifiers on top, the direction in its metadata.
Json row(Json identifiers, Json metadata) {
  Json out = {{"id", "m"}, {"memory", "likes tea"}};
  for (auto& [key, value] : identifiers.items()) out[key] = value;
  if (!metadata.is_null()) out["metadata"] = metadata;
  return out;
}

// alice's row with the agent, in the user lane and in the assistant lane.
const Json USER_LANE = row({{"user_id", "alice"}}, {{"source", "alice"}, {"target", "bot"}});
const Json ASSISTANT_LANE =
    row({{"user_id", "bot"}, {"agent_id", "alice"}}, {{"source", "bot"}, {"target", "alice"}});

struct Case {
  const char* name;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::set<MemoryScope> scopes;
  Json row;
  bool owned;
};

std::vector<Case> owner_cases() {
  return {
      {"the user lane of the pair", "alice", "bot", USER, USER_LANE, true},
      {"identifiers are trimmed as the filters trim them", " alice ", "bot\t", USER, USER_LANE, true},
      {"the assistant lane of the pair", "alice", "bot", ASSISTANT, ASSISTANT_LANE, true},
      {"either lane when both are asked for", "alice", "bot", BOTH, ASSISTANT_LANE, true},
      {"the user alone, user scope", "alice", std::nullopt, USER, USER_LANE, true},
      {"the user alone, both scopes", "alice", std::nullopt, BOTH, ASSISTANT_LANE, true},
      {"another user", "alice", "bot", USER, row({{"user_id", "bob"}}, {{"source", "bob"}, {"target", "bot"}}), false},
      {"another agent", "alice", "bot", USER, row({{"user_id", "alice"}}, {{"source", "alice"}, {"target", "butler"}}),
       false},
      {"the other lane", "alice", "bot", USER, ASSISTANT_LANE, false},
      {"the user alone, the other lane", "alice", std::nullopt, USER, ASSISTANT_LANE, false},
      {"the direction left out", "alice", "bot", USER, row({{"user_id", "alice"}}, nullptr), false},
      {"no identifiers at all", "alice", "bot", USER, row(Json::object(), {{"source", "alice"}, {"target", "bot"}}),
       false},
      // A caller's metadata never stands in for the service's own identifiers.
      {"a user id only in the metadata", "alice", std::nullopt, USER,
       row(Json::object(), {{"user_id", "alice"}}), false},
      {"the user id of another kind", "alice", std::nullopt, USER, row({{"user_id", 7}}, nullptr), false},
      {"metadata that is no mapping", "alice", "bot", USER, row({{"user_id", "alice"}}, "alice"), false},
      {"a row that is no mapping", "alice", "bot", USER, Json("alice"), false},
      {"no identifier asked for", std::nullopt, std::nullopt, USER, USER_LANE, false},
      {"no scope asked for", "alice", "bot", {}, USER_LANE, false},
  };
}

TEST(Mem0OwnerCheck, HoldsEachRowToTheRequestedOwnerAndScopes) {
  for (const Case& c : owner_cases()) {
    EXPECT_EQ(Mem0OwnerCheck(c.user_id, c.agent_id, c.scopes).owns(c.row), c.owned) << c.name;
  }
}

// Every lane row the library writes, for every owner of a few identifiers whose pairs mirror
// each other (alice with the concierge, the concierge with alice), shown the way each store
// shows it: a service keeps the lane marker in the metadata, the engine's listing promotes it
// to the row's top level. A two-identifier owner owns exactly the rows it wrote in its scopes,
// whichever store, never the mirrored owner's.
TEST(Mem0OwnerCheck, MirroredOwnersNeverOwnEachOthersLanes) {
  struct Written {
    std::string user, agent;
    MemoryScope lane;
  };
  const std::vector<std::string> ids{"alice", "concierge", "7", "42"};
  std::vector<Written> written;
  for (const std::string& user : ids)
    for (const std::string& agent : ids)
      if (user != agent)
        for (MemoryScope lane : {MemoryScope::USER, MemoryScope::ASSISTANT}) written.push_back({user, agent, lane});

  // The row of one lane: the assistant lane swaps the pair.
  const auto row_of = [](const Written& w, bool promoted) {
    const bool user_lane = w.lane == MemoryScope::USER;
    const std::string& first = user_lane ? w.user : w.agent;
    const std::string& second = user_lane ? w.agent : w.user;
    Json metadata{{"source", first}, {"target", second}};
    Json identifiers{{"user_id", first}, {"agent_id", second}};
    const char* role = user_lane ? "user" : "assistant";
    if (promoted) {
      identifiers["role"] = role;
    } else {
      metadata["role"] = role;
    }
    return row(std::move(identifiers), std::move(metadata));
  };
  for (const LaneMarking store : {LaneMarking::where_written, LaneMarking::every_row}) {
    for (const bool promoted : {false, true}) {
      for (const Written& owner : written) {
        for (const std::set<MemoryScope>& scopes : {USER, ASSISTANT, BOTH}) {
          if (!scopes.contains(owner.lane)) continue;
          const Mem0OwnerCheck check(owner.user, owner.agent, scopes, store);
          for (const Written& w : written) {
            const bool mine = w.user == owner.user && w.agent == owner.agent && scopes.contains(w.lane);
            const Json lane_row = row_of(w, promoted);
            // A row that shows its whole owner is judged the same by what it shows.
            for (const bool shown : {false, true}) {
              EXPECT_EQ(shown ? check.shows_no_other_owner(lane_row) : check.owns(lane_row), mine)
                  << owner.user << "/" << owner.agent << " asked " << scopes.size() << " scope(s), row of " << w.user
                  << "/" << w.agent << (w.lane == MemoryScope::USER ? " user lane" : " assistant lane")
                  << (promoted ? ", marker promoted" : "") << (store == LaneMarking::every_row ? ", every row" : "")
                  << (shown ? ", by what it shows" : "");
            }
          }
        }
      }
    }
  }
}

// The answer to a write shows what the service echoes of it: each owner field it does show must
// be the caller's, one it leaves out is not asked for, and a row showing none is no other
// owner's. Listed rows, held to owns(), must show it all.
TEST(Mem0OwnerCheck, AWritesAnswerIsHeldToTheOwnerFieldsItShows) {
  struct ShownCase {
    const char* name;
    std::set<MemoryScope> scopes;
    Json row;
    bool not_foreign;
  };
  const Json bare = {{"id", "m"}, {"memory", "likes tea"}, {"event", "ADD"}};
  const ShownCase cases[] = {
      {"no owner field at all", USER, bare, true},
      {"no owner field at all, both scopes", BOTH, bare, true},
      {"the user alone", USER, row({{"user_id", "alice"}}, nullptr), true},
      {"the direction alone", USER, row(Json::object(), {{"source", "alice"}}), true},
      {"the whole user lane", USER, USER_LANE, true},
      {"the assistant lane's identifiers, both scopes", BOTH, row({{"user_id", "bot"}, {"agent_id", "alice"}}, nullptr),
       true},
      {"another user", USER, row({{"user_id", "bob"}}, nullptr), false},
      {"another user, both scopes", BOTH, row({{"user_id", "bob"}}, nullptr), false},
      {"the user id of another kind", USER, row({{"user_id", 7}}, nullptr), false},
      {"another direction", USER, row({{"user_id", "alice"}}, {{"source", "bob"}}), false},
      {"another direction at the top level", USER, row({{"source", "bob"}}, nullptr), false},
      {"another agent", USER, row(Json::object(), {{"target", "butler"}}), false},
      {"the other lane's marker", USER, row({{"user_id", "alice"}}, {{"role", "assistant"}}), false},
      {"the other lane's identifiers", USER, row({{"user_id", "bot"}, {"agent_id", "alice"}}, nullptr), false},
      {"a row that is no mapping", USER, Json("alice"), false},
  };
  for (const ShownCase& c : cases) {
    const Mem0OwnerCheck check("alice", "bot", c.scopes);
    EXPECT_EQ(check.shows_no_other_owner(c.row), c.not_foreign) << c.name;
    // Showing the owner whole is needed for a listed row; showing another owner is never enough.
    if (!c.not_foreign) EXPECT_FALSE(check.owns(c.row)) << c.name;
  }
  // Nobody asked: nothing passes.
  EXPECT_FALSE(Mem0OwnerCheck(std::nullopt, std::nullopt, USER).shows_no_other_owner(bare));

  test_support::LogCapture logs("owner-check-shown-test");
  vesk_core::Logger& logger = *vesk_core::LoggerManager().get_logger("owner-check-shown-test");
  const Json rows = Json::array({bare, row({{"id", "b1"}, {"user_id", "bob"}}, nullptr), 5});
  const Json kept = Mem0OwnerCheck("alice", "bot", USER).keep_not_foreign(rows, logger);
  EXPECT_EQ(kept, Json::array({bare, 5}));
  ASSERT_EQ(logs.texts(vesk_core::LogLevel::warning).size(), 1u);
  EXPECT_TRUE(logs.texts(vesk_core::LogLevel::warning)[0].starts_with("memory_foreign_row_dropped memory_id=b1 "));
}

// A row without a lane marker passes on identity and direction alone only where the store's
// rows may predate the marker (a memory service's); where every row carries one, it is nobody's.
TEST(Mem0OwnerCheck, ARowWithoutItsLaneMarkerIsOwnedOnlyWhereTheStoreMayHoldOlderRows) {
  for (const std::set<MemoryScope>& scopes : {USER, BOTH}) {
    EXPECT_TRUE(Mem0OwnerCheck("alice", "bot", scopes, LaneMarking::where_written).owns(USER_LANE));
    EXPECT_FALSE(Mem0OwnerCheck("alice", "bot", scopes, LaneMarking::every_row).owns(USER_LANE));
  }
  // A marker of another kind is no marker of the lane.
  Json odd = USER_LANE;
  odd["metadata"]["role"] = 1;
  EXPECT_FALSE(Mem0OwnerCheck("alice", "bot", USER, LaneMarking::where_written).owns(odd));
}

// Checks for one owner share what is read of its tree; a check made for another owner in
// between, or on another thread, never changes what an earlier check decides.
// A blank identifier is refused as the identifier rule refuses it, never read as "any user" or
// "any agent" (which would hold alice's rows with every agent to be hers with "bot").
TEST(Mem0OwnerCheck, ABlankIdentifierIsRefusedNotWidened) {
  struct BlankCase {
    const char* name;
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    const char* message;
  };
  const BlankCase cases[] = {
      {"both blank", " ", "", "user_id is blank; leave user_id out to mean every user"},
      {"a blank agent beside a user", "alice", " \t", "agent_id is blank; leave agent_id out to mean every agent"},
  };
  for (const BlankCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> refused;
    try {
      (void)Mem0OwnerCheck(c.user_id, c.agent_id, USER).owns(USER_LANE);
    } catch (const MemoryInputError& e) {
      refused = e.message();
    }
    EXPECT_EQ(refused, c.message);
  }
}

TEST(Mem0OwnerCheck, ChecksMadeOneAfterAnotherKeepTheirOwnOwner) {
  const std::vector<Case> cases = owner_cases();
  std::vector<Mem0OwnerCheck> checks;
  for (const Case& c : cases) checks.emplace_back(c.user_id, c.agent_id, c.scopes);
  std::vector<Mem0OwnerCheck> elsewhere;
  std::thread([&] {
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) elsewhere.emplace_back(it->user_id, it->agent_id, it->scopes);
  }).join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(checks[i].owns(c.row), c.owned) << c.name;
    EXPECT_EQ(elsewhere[cases.size() - 1 - i].owns(c.row), c.owned) << c.name << " (made on another thread)";
    // Every check against every row decides as a check made just now for its own owner.
    for (const Case& other : cases)
      EXPECT_EQ(checks[i].owns(other.row), Mem0OwnerCheck(c.user_id, c.agent_id, c.scopes).owns(other.row))
          << c.name << " / " << other.name;
  }
}

TEST(Mem0OwnerCheck, AClientsOwnTreeReadsLiftedKeysFromMetadataThenTheRow) {
  // As an engine reads: identifiers and direction as plain keys, "role" promoted to the row.
  const Mem0OwnerCheck lane = Mem0OwnerCheck::from_tree(
      "alice", "bot", USER,
      Json{{"AND", {{{"user_id", "alice"}}, {{"agent_id", "bot"}}, {{"role", "user"}}, {{"source", "alice"}}}}});
  const Json engine_row = {{"id", "m"}, {"user_id", "alice"}, {"agent_id", "bot"}, {"role", "user"},
                           {"metadata", {{"source", "alice"}}}};
  EXPECT_TRUE(lane.owns(engine_row));
  Json other_role = engine_row;
  other_role["role"] = "assistant";
  EXPECT_FALSE(lane.owns(other_role));
  // A tree this check does not know (an operator, a group it cannot read) owns nothing.
  EXPECT_FALSE(Mem0OwnerCheck::from_tree("alice", std::nullopt, USER, Json{{"user_id", {{"ne", "bob"}}}}).owns(engine_row));
  EXPECT_FALSE(Mem0OwnerCheck::from_tree("alice", std::nullopt, USER, Json{{"NOT", {{{"user_id", "bob"}}}}}).owns(engine_row));
  EXPECT_FALSE(Mem0OwnerCheck::from_tree("alice", std::nullopt, USER, Json::object()).owns(engine_row));
}

// A tree of equalities only is checked leaf by leaf; the same tree under a one-branch "OR" is
// walked. Over trees of every leaf kind and rows that meet, miss, or hide each leaf, both
// decide alike.
TEST(Mem0OwnerCheck, EqualityTreesDecideAsTheGeneralWalkDoes) {
  struct Tree {
    Json tree;
    bool owns_some;  // of the rows below
  };
  const Tree trees[] = {
      {Json{{"user_id", "alice"}}, true},
      {Json{{"AND", {{{"user_id", "alice"}}, {{"agent_id", "bot"}}, {{"role", "user"}}}}}, true},
      {Json{{"AND", {{{"user_id", "alice"}}, {{"metadata", {{"source", "alice"}, {"target", "bot"}}}}}}}, true},
      {Json{{"AND", {{{"AND", {{{"user_id", "alice"}}}}}, {{"metadata", {{"user_id", "alice"}}}}}}}, true},
      {Json{{"app_id", "app"}, {"source", "alice"}, {"AND", {{{"run_id", 7}}}}}, true},
      {Json{{"score", 1.5}, {"metadata", {{"flag", true}}}}, true},
      // Shapes that own nothing: an empty group, a null or structured value, an empty mapping.
      {Json{{"AND", Json::array()}}, false},
      {Json{{"AND", {{{"user_id", "alice"}}, Json::object()}}}, false},
      {Json{{"user_id", nullptr}}, false},
      {Json{{"user_id", {"alice"}}}, false},
      {Json{{"metadata", Json::object()}}, false},
      {Json{{"metadata", "alice"}}, false},
  };
  std::vector<Json> rows;
  const Json identities[] = {Json::object(), Json{{"user_id", "alice"}}, Json{{"user_id", "bob"}},
                             Json{{"user_id", "alice"}, {"agent_id", "bot"}, {"app_id", "app"}, {"run_id", 7}}};
  const Json metadatas[] = {nullptr, "flat", Json::object(),
                            Json{{"source", "alice"}, {"target", "bot"}, {"role", "user"}, {"flag", true}},
                            Json{{"user_id", "alice"}, {"source", nullptr}, {"score", 1.5}},
                            Json{{"source", "bob"}, {"app_id", "app"}}};
  for (const Json& identity : identities) {
    for (const Json& metadata : metadatas) {
      rows.push_back(row(identity, metadata));
      Json promoted = row(identity, metadata);
      promoted["role"] = "user";
      promoted["source"] = "alice";
      promoted["score"] = 1.5;
      rows.push_back(std::move(promoted));
    }
  }
  rows.push_back(Json("not a row"));
  for (const auto& [tree, owns_some] : trees) {
    const Mem0OwnerCheck leaves = Mem0OwnerCheck::from_tree("alice", "bot", USER, tree);
    const Mem0OwnerCheck walked = Mem0OwnerCheck::from_tree("alice", "bot", USER, Json{{"OR", Json::array({tree})}});
    bool owned_any = false;
    for (const Json& r : rows) {
      SCOPED_TRACE(tree.dump() + " / " + r.dump());
      EXPECT_EQ(leaves.owns(r), walked.owns(r));
      owned_any = owned_any || leaves.owns(r);
    }
    EXPECT_EQ(owned_any, owns_some) << tree.dump();
  }
}

TEST(Mem0OwnerCheck, KeepsOwnedRowsInOrderAndLogsEachForeignOne) {
  test_support::LogCapture logs("owner-check-test");
  vesk_core::Logger& logger = *vesk_core::LoggerManager().get_logger("owner-check-test");
  Json bobs = row({{"user_id", "bob"}}, {{"source", "bob"}, {"target", "bot"}});
  bobs["id"] = "b1";
  Json recorded = {{"memory_id", "b2"}, {"user_id", "bob"}, {"metadata", {{"source", "bob"}, {"target", "bot"}}}};
  const Json rows = Json::array({USER_LANE, bobs, "not a row", recorded});

  const Json kept = Mem0OwnerCheck("alice", "bot", BOTH).keep_owned(rows, logger);

  // What is no mapping is left to the caller's conversion, which reports or refuses it.
  EXPECT_EQ(kept, Json::array({USER_LANE, "not a row"}));
  EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
            (std::vector<std::string>{
                "memory_foreign_row_dropped memory_id=b1 user_id=alice agent_id=bot scopes={'USER', 'ASSISTANT'}",
                "memory_foreign_row_dropped memory_id=b2 user_id=alice agent_id=bot scopes={'USER', 'ASSISTANT'}"}));
  EXPECT_EQ(Mem0OwnerCheck("alice", "bot", BOTH).keep_owned(Json{{"results", 1}}, logger), (Json{{"results", 1}}));
}

}  // namespace
}  // namespace mem0_owner_check_test
}  // namespace vesk_memory::clients
