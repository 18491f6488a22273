/*
 * Checks how identifiers and scopes become the base tree that decides whose memories a search
 * reads. Which identifiers are given and which scopes are asked for together select one or two
 * lanes, each a set of owner clauses; two lanes are joined by "OR". The tables list the exact tree
 * for every pairing, first unmarked and then with a role clause per lane. The other tests cover
 * inputs that give no tree and identifiers that are stripped or refused.
 */
#include "vesk_memory/clients/mem0/core/mem0_filter_strategy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace mem0_filter_strategy_test {
namespace {

using host::Json;
using Scopes = std::optional<std::set<MemoryScope>>;
using Id = std::optional<std::string>;

const Scopes USER_ONLY = std::set{MemoryScope::USER};
const Scopes ASSISTANT_ONLY = std::set{MemoryScope::ASSISTANT};
// The callers' set of both scopes: the "both" trees below depend on it naming exactly those.
const Scopes BOTH = BOTH_SCOPES_SET;

// An (identifier mode, scope key) pair with its exact tree; clause order matters.
struct TreeCase {
  // The mode and scope key only label a failure; the strategy sees just the identifiers and scopes
  // below.
  const char* mode;
  const char* scope_key;
  Id user_id;
  Id agent_id;
  Scopes scopes;
  // JSON text, parsed and dumped again before the comparison, so line breaks and spacing in the
  // tables do not matter.
  const char* tree;
};

void expect_base_trees(const Mem0FilterStrategy& strategy, const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " x " + c.scope_key);
    const auto tree = strategy.get_base_filters(c.user_id, c.agent_id, c.scopes);
    // Guards the dereference below. It returns from this helper only, so the remaining rows of the
    // table are skipped while the calling test goes on.
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->dump(), Json::parse(c.tree).dump());
  }
}

// Every (identifier mode, scope key) pair with its exact tree.
TEST(Mem0FilterStrategy, BaseTreePerIdentifierModeAndScope) {
  // The assistant lane swaps the roles: what the assistant wrote for u1 is stored with "agent_id"
  // u1. With both identifiers the direction is also pinned by source and target: u1 to a1 in the
  // user lane, a1 to u1 in the assistant lane. A lone identifier with both scopes lists "agent_id"
  // first in either mode, whereas two identifiers list the user lane first.
  expect_base_trees(Mem0FilterStrategy(), {
      {"user_only", "USER", "u1", std::nullopt, USER_ONLY, R"({"AND": [{"user_id": "u1"}]})"},
      {"user_only", "ASSISTANT", "u1", std::nullopt, ASSISTANT_ONLY, R"({"AND": [{"agent_id": "u1"}]})"},
      {"user_only", "both", "u1", std::nullopt, BOTH, R"({"OR": [{"agent_id": "u1"}, {"user_id": "u1"}]})"},
      {"agent_only", "USER", std::nullopt, "a1", USER_ONLY, R"({"AND": [{"agent_id": "a1"}]})"},
      {"agent_only", "ASSISTANT", std::nullopt, "a1", ASSISTANT_ONLY, R"({"AND": [{"user_id": "a1"}]})"},
      {"agent_only", "both", std::nullopt, "a1", BOTH, R"({"OR": [{"agent_id": "a1"}, {"user_id": "a1"}]})"},
      {"both", "USER", "u1", "a1", USER_ONLY,
       R"({"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}, {"metadata": {"target": "a1"}}]})"},
      {"both", "ASSISTANT", "u1", "a1", ASSISTANT_ONLY,
       R"({"AND": [{"user_id": "a1"}, {"agent_id": "u1"}, {"metadata": {"source": "a1"}},
                   {"metadata": {"target": "u1"}}]})"},
      {"both", "both", "u1", "a1", BOTH,
       R"({"OR": [{"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}, {"metadata": {"target": "a1"}}]},
                  {"AND": [{"user_id": "a1"}, {"agent_id": "u1"}, {"metadata": {"source": "a1"}},
                           {"metadata": {"target": "u1"}}]}]})"},
  });
}

// Marked for a store whose every row carries its lane marker: each lane of every tree above
// with its "role" clause, and the agent alone in the user scope is the lane users wrote to it
// (under "user_id" stand a user's rows who merely shares the agent's identifier).
TEST(Mem0FilterStrategy, MarkedTreePerIdentifierModeAndScope) {
  // The role clause comes last in its lane. With both scopes it must stay inside that lane: for u1
  // alone, {"agent_id": "u1"} grows into an "AND" with role "assistant" while the other branch
  // gets role "user". One role clause outside the "OR" would exclude one of the two lanes.
  expect_base_trees(Mem0FilterStrategy(LaneMarking::every_row), {
      {"user_only", "USER", "u1", std::nullopt, USER_ONLY,
       R"({"AND": [{"user_id": "u1"}, {"metadata": {"role": "user"}}]})"},
      {"user_only", "ASSISTANT", "u1", std::nullopt, ASSISTANT_ONLY,
       R"({"AND": [{"agent_id": "u1"}, {"metadata": {"role": "assistant"}}]})"},
      {"user_only", "both", "u1", std::nullopt, BOTH,
       R"({"OR": [{"AND": [{"agent_id": "u1"}, {"metadata": {"role": "assistant"}}]},
                  {"AND": [{"user_id": "u1"}, {"metadata": {"role": "user"}}]}]})"},
      {"agent_only", "USER", std::nullopt, "a1", USER_ONLY,
       R"({"AND": [{"agent_id": "a1"}, {"metadata": {"role": "user"}}]})"},
      {"agent_only", "ASSISTANT", std::nullopt, "a1", ASSISTANT_ONLY,
       R"({"AND": [{"user_id": "a1"}, {"metadata": {"role": "assistant"}}]})"},
      {"agent_only", "both", std::nullopt, "a1", BOTH,
       R"({"OR": [{"AND": [{"agent_id": "a1"}, {"metadata": {"role": "user"}}]},
                  {"AND": [{"user_id": "a1"}, {"metadata": {"role": "assistant"}}]}]})"},
      {"both", "USER", "u1", "a1", USER_ONLY,
       R"({"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}, {"metadata": {"target": "a1"}},
                   {"metadata": {"role": "user"}}]})"},
      {"both", "ASSISTANT", "u1", "a1", ASSISTANT_ONLY,
       R"({"AND": [{"user_id": "a1"}, {"agent_id": "u1"}, {"metadata": {"source": "a1"}},
                   {"metadata": {"target": "u1"}}, {"metadata": {"role": "assistant"}}]})"},
      {"both", "both", "u1", "a1", BOTH,
       R"({"OR": [{"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}, {"metadata": {"target": "a1"}},
                           {"metadata": {"role": "user"}}]},
                  {"AND": [{"user_id": "a1"}, {"agent_id": "u1"}, {"metadata": {"source": "a1"}},
                           {"metadata": {"target": "u1"}}, {"metadata": {"role": "assistant"}}]}]})"},
  });
}

TEST(Mem0FilterStrategy, UnmappableInputsGiveNothing) {
  struct Case {
    const char* name;
    Id user_id;
    Id agent_id;
    Scopes scopes;
  };
  // Returning nothing, and not an empty tree, lets the caller tell "no search possible" from "no
  // conditions". An empty scope set is treated like a missing one when both identifiers are
  // present.
  const Case cases[] = {
      {"no identifiers", std::nullopt, std::nullopt, USER_ONLY},
      {"both identifiers, no scopes", "u1", "a1", std::nullopt},
      {"both identifiers, empty scopes", "u1", "a1", std::set<MemoryScope>{}},
      {"user only, empty scopes", "u1", std::nullopt, std::set<MemoryScope>{}},
  };
  const Mem0FilterStrategy strategy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strategy.get_base_filters(c.user_id, c.agent_id, c.scopes), std::nullopt);
  }
}

TEST(Mem0FilterStrategy, IdentifiersAreStripped) {
  const Mem0FilterStrategy strategy;
  // Stripping happens before the id enters the clause; a padded id left as it is would match no
  // stored owner.
  EXPECT_EQ(strategy.get_base_filters("  u1 ", std::nullopt, USER_ONLY),
            Json::parse(R"({"AND": [{"user_id": "u1"}]})"));
  // Python's whitespace set: no-break and ideographic spaces are stripped too.
  EXPECT_EQ(strategy.get_base_filters("\u00a0u1\u3000", std::nullopt, USER_ONLY),
            Json::parse(R"({"AND": [{"user_id": "u1"}]})"));
}

// A blank identifier never widens the filter to every owner of its kind: it is refused as the
// identifier rule refuses it where an operation starts (which is why no caller meets this).
TEST(Mem0FilterStrategy, ABlankIdentifierIsRefusedNotWidened) {
  struct Case {
    const char* name;
    Id user_id;
    Id agent_id;
    Scopes scopes;
    const char* message;
  };
  // The user is checked before the agent, so two blank identifiers report user_id. A blank agent
  // is refused even when only the user scope is asked for, because dropping it would lose the
  // target clause and widen the search to every agent. Only a missing identifier means "all".
  const Case cases[] = {
      {"empty identifiers", "", "", BOTH, "user_id is blank; leave user_id out to mean every user"},
      {"whitespace-only user, no agent", " \t\n", std::nullopt, USER_ONLY,
       "user_id is blank; leave user_id out to mean every user"},
      {"Unicode-space user, both scopes", "\u00a0\u3000", std::nullopt, BOTH,
       "user_id is blank; leave user_id out to mean every user"},
      {"blank user beside an agent", "  ", " a1\t", BOTH, "user_id is blank; leave user_id out to mean every user"},
      {"blank agent beside a user", "u1", "   ", USER_ONLY, "agent_id is blank; leave agent_id out to mean every agent"},
  };
  const Mem0FilterStrategy strategy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays unset if nothing is thrown, so the comparison after the catch fails instead of passing
    // silently.
    std::optional<std::string> refused;
    try {
      (void)strategy.get_base_filters(c.user_id, c.agent_id, c.scopes);
    } catch (const MemoryInputError& e) {
      refused = e.message();
      // Callers can tell this refusal from others by its error type, without parsing the message.
      EXPECT_EQ(e.debug_info().value("error_type", ""), "blank");
    }
    EXPECT_EQ(refused, c.message);
  }
}

TEST(Mem0FilterStrategy, EqualIdentifiersAreWrittenAsTheyAre) {
  const Mem0FilterStrategy strategy;
  // Equal identifiers still count as two: the source and target clauses remain, and the tree does
  // not shrink to the one for a lone user.
  EXPECT_EQ(strategy.get_base_filters("same", "same", USER_ONLY),
            Json::parse(R"({"AND": [{"user_id": "same"}, {"metadata": {"source": "same"}},
                                    {"metadata": {"target": "same"}}]})"));
}

}  // namespace
}  // namespace mem0_filter_strategy_test
}  // namespace vesk_memory::clients
