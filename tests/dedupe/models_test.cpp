// The dedupe records: partition targets (fill-in, validation, keys), decisions, run results
// and the working state.
#include "vesk_memory/dedupe/semantic/models.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::dedupe {
namespace {

using host::Json;
using vesk_core::Chunk;
using Ids = std::vector<std::string>;
using Target = SemanticMemoryDedupeTarget;

// The message create() raised for `input`, or "" when it built a target.
std::string target_error(const Json& input) {
  try {
    Target::create(input);
  } catch (const host::ValidationError& e) {
    return e.message();
  }
  return "";
}

// ---- Targets --------------------------------------------------------------------------------------

TEST(DedupeTarget, FillsInSourceAndTargetFromTheScope) {
  struct Case {
    const char* name;
    Json input;
    Target::Fields expected;
  };
  // USER runs from user to agent and ASSISTANT the other way, so the same two ids give u1, a1 or
  // a1, u1. Filled-in values are trimmed, while user_id and agent_id keep their raw text. A
  // missing, null or blank side is replaced; a usable one is kept even when it contradicts the
  // scope. A blank user id stops the filling of both sides, not just its own.
  const Case cases[] = {
      {"user scope", {{"scope", "USER"}, {"user_id", "u1"}, {"agent_id", "a1"}},
       {MemoryScope::USER, "u1", "a1", "u1", "a1"}},
      {"assistant scope", {{"scope", "ASSISTANT"}, {"user_id", "u1"}, {"agent_id", "a1"}},
       {MemoryScope::ASSISTANT, "u1", "a1", "a1", "u1"}},
      {"fill-in trimmed, raw ids kept",
       {{"scope", "USER"}, {"user_id", " u1 "}, {"agent_id", "a1\t"}},
       {MemoryScope::USER, " u1 ", "a1\t", "u1", "a1"}},
      {"given source kept, target filled",
       {{"scope", "USER"}, {"user_id", "u1"}, {"agent_id", "a1"}, {"source", "x"}},
       {MemoryScope::USER, "u1", "a1", "x", "a1"}},
      {"blank source replaced",
       {{"scope", "USER"}, {"user_id", "u1"}, {"agent_id", "a1"}, {"source", "  "}},
       {MemoryScope::USER, "u1", "a1", "u1", "a1"}},
      {"null target filled",
       {{"scope", "ASSISTANT"}, {"user_id", "u1"}, {"agent_id", "a1"}, {"target", nullptr}},
       {MemoryScope::ASSISTANT, "u1", "a1", "a1", "u1"}},
      {"contradicting values kept",
       {{"scope", "ASSISTANT"}, {"user_id", "u1"}, {"agent_id", "a1"}, {"source", "u1"},
        {"target", "a1"}},
       {MemoryScope::ASSISTANT, "u1", "a1", "u1", "a1"}},
      {"given values not trimmed when both usable",
       {{"scope", "USER"}, {"user_id", "u1"}, {"agent_id", "a1"}, {"source", " s "},
        {"target", "t "}},
       {MemoryScope::USER, "u1", "a1", " s ", "t "}},
      {"blank user id: nothing filled in",
       {{"scope", "USER"}, {"user_id", "   "}, {"agent_id", "a1"}},
       {MemoryScope::USER, "   ", "a1", std::nullopt, std::nullopt}},
      {"other entries ignored",
       {{"scope", "USER"}, {"user_id", "u1"}, {"agent_id", "a1"}, {"extra", 1}},
       {MemoryScope::USER, "u1", "a1", "u1", "a1"}},
  };
  for (const Case& c : cases) {
    const Target target = Target::create(c.input);
    EXPECT_EQ(target.scope(), c.expected.scope) << c.name;
    EXPECT_EQ(target.user_id(), c.expected.user_id) << c.name;
    EXPECT_EQ(target.agent_id(), c.expected.agent_id) << c.name;
    EXPECT_EQ(target.source(), c.expected.source) << c.name;
    EXPECT_EQ(target.target(), c.expected.target) << c.name;
    // Feeding the finished fields back in must change nothing, so filling in is repeatable, even
    // in the row where source and target stay unset.
    EXPECT_EQ(Target::create(c.expected), target) << c.name << " (from typed fields)";
  }
}

TEST(DedupeTarget, RefusalsNameEveryFailingField) {
  struct Case {
    const char* name;
    Json input;
    std::string message;
  };
  // Failures are gathered and reported together in field order: a wrong scope, a missing user_id,
  // an empty agent_id and a numeric target make four. In the row with the empty source, the
  // user_id of one space passes the length rule but blocks the fill-in, so the source stays empty
  // and is refused. Input that is no mapping gets a message without a field name.
  const Case cases[] = {
      {"lower-case scope", {{"scope", "user"}, {"user_id", "u1"}, {"agent_id", "a1"}},
       "1 validation error for SemanticMemoryDedupeTarget\nscope\n  Input should be 'USER' or "
       "'ASSISTANT'"},
      {"missing scope", {{"user_id", "u1"}, {"agent_id", "a1"}},
       "1 validation error for SemanticMemoryDedupeTarget\nscope\n  Field required"},
      {"several fields",
       {{"scope", 3}, {"agent_id", ""}, {"target", 5}},
       "4 validation errors for SemanticMemoryDedupeTarget\nscope\n  Input should be 'USER' or "
       "'ASSISTANT'\nuser_id\n  Field required\nagent_id\n  String should have at least 1 "
       "character\ntarget\n  Input should be a valid string"},
      {"empty source left in place",
       {{"scope", "USER"}, {"user_id", " "}, {"agent_id", "a1"}, {"source", ""}},
       "1 validation error for SemanticMemoryDedupeTarget\nsource\n  String should have at least 1 "
       "character"},
      {"not a mapping", Json::array({"USER"}),
       "1 validation error for SemanticMemoryDedupeTarget\n  Input should be a valid dictionary or "
       "instance of SemanticMemoryDedupeTarget"},
  };
  for (const Case& c : cases) EXPECT_EQ(target_error(c.input), c.message) << c.name;
}

TEST(DedupeTarget, BlankUserIdLeavesNoFilterAndANoneKey) {
  const Target target = Target::create({{"scope", "USER"}, {"user_id", "  "}, {"agent_id", "a1"}});
  // The key holds scope, user_id, agent_id, source and target in that order. The raw user_id
  // appears with its two spaces, and the absent source and target are written as None.
  EXPECT_EQ(target.partition_key(), "USER:  :a1:None:None");
  try {
    // A partition key can be built without source and target, but a filter cannot: one that lacked
    // them would no longer confine a search to the partition.
    target.metadata_filter();
    ADD_FAILURE() << "a target without source and target gave a filter";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "source and target must be available for dedupe filtering");
  }
}

TEST(DedupeTarget, ScopesFilterAndKeyFollowTheDirection) {
  const Target user = Target::create({{"scope", "USER"}, {"user_id", "u1"}, {"agent_id", "a1"}});
  const Target assistant =
      Target::create({{"scope", "ASSISTANT"}, {"user_id", "u1"}, {"agent_id", "a1"}});
  EXPECT_EQ(user.scopes(), std::set<MemoryScope>{MemoryScope::USER});
  EXPECT_EQ(assistant.scopes(), std::set<MemoryScope>{MemoryScope::ASSISTANT});
  EXPECT_EQ(user.metadata_filter().dump(), R"({"source":"u1","target":"a1"})");
  EXPECT_EQ(assistant.metadata_filter().dump(), R"({"source":"a1","target":"u1"})");
  EXPECT_EQ(user.partition_key(), "USER:u1:a1:u1:a1");
  EXPECT_EQ(assistant.partition_key(), "ASSISTANT:u1:a1:a1:u1");
  EXPECT_NE(user, assistant);
}

TEST(DedupeTarget, SettersValidateAndKeepTheOldValueOnRefusal) {
  Target target = Target::create({{"scope", "USER"}, {"user_id", "u1"}, {"agent_id", "a1"}});
  EXPECT_THROW(target.set_user_id(""), host::ValidationError);
  EXPECT_THROW(target.set_agent_id(""), host::ValidationError);
  EXPECT_THROW(target.set_source(""), host::ValidationError);
  EXPECT_THROW(target.set_target(""), host::ValidationError);
  // One comparison covers the four refused calls, since the key contains each field they tried to
  // change.
  EXPECT_EQ(target.partition_key(), "USER:u1:a1:u1:a1");

  // set_scope leaves source and target as they were. After these three calls the target is still
  // a1 from the USER fill-in, whereas creating an ASSISTANT target from the original ids would
  // have given u1.
  target.set_scope(MemoryScope::ASSISTANT);
  // One space satisfies the minimum length of 1, so it is accepted, unlike the empty string above.
  target.set_user_id(" ");
  target.set_source(std::nullopt);
  EXPECT_EQ(target.partition_key(), "ASSISTANT: :a1:None:a1");
  // One missing side is enough to refuse the filter; target still has a value here.
  EXPECT_THROW(target.metadata_filter(), host::ValueError);
}

TEST(DedupeResolveScopeSourceTarget, DirectsByScopeAndRefusesNone) {
  EXPECT_EQ(_resolve_scope_source_target({.scope = MemoryScope::USER, .user_id = "u", .agent_id = "a"}),
            std::make_pair(std::string("u"), std::string("a")));
  EXPECT_EQ(
      _resolve_scope_source_target({.scope = MemoryScope::ASSISTANT, .user_id = "u", .agent_id = "a"}),
      std::make_pair(std::string("a"), std::string("u")));
  try {
    // The scope is left out, so it stays unset and neither direction can be chosen.
    _resolve_scope_source_target({.user_id = "u", .agent_id = "a"});
    ADD_FAILURE() << "no scope resolved";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "scope must be one of the supported memory scopes");
  }
}

TEST(DedupeTargetFromChunk, FollowsTheStoredRoleAndDirection) {
  struct Case {
    const char* name;
    Json metadata;
    std::optional<Target::Fields> expected;
  };
  // This is the reverse of the fill-in: the role decides which side is the user, so an assistant
  // row with source a1 and target u1 still gives user_id u1 and agent_id a1. Values are trimmed
  // before use. A system role, a missing side, and null or empty metadata each give no target.
  const Case cases[] = {
      {"user row", {{"role", "user"}, {"source", "u1"}, {"target", "a1"}},
       Target::Fields{MemoryScope::USER, "u1", "a1", "u1", "a1"}},
      {"assistant row", {{"role", "assistant"}, {"source", "a1"}, {"target", "u1"}},
       Target::Fields{MemoryScope::ASSISTANT, "u1", "a1", "a1", "u1"}},
      {"padded values trimmed", {{"role", " user "}, {"source", " u1"}, {"target", "a1 "}},
       Target::Fields{MemoryScope::USER, "u1", "a1", "u1", "a1"}},
      {"system row", {{"role", "system"}, {"source", "s"}, {"target", "t"}}, std::nullopt},
      {"missing target", {{"role", "user"}, {"source", "u1"}}, std::nullopt},
      {"no metadata", nullptr, std::nullopt},
      {"empty metadata", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto target = _build_target_from_chunk(Chunk{.id = "m", .content = "x", .metadata = c.metadata});
    if (!c.expected) {
      EXPECT_EQ(target, std::nullopt) << c.name;
      continue;
    }
    // A failure ends the test here, because the next lines dereference the target.
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(*target, Target::create(*c.expected)) << c.name;
    EXPECT_EQ(target->source(), c.expected->source) << c.name;
  }
}

TEST(DedupePartitionLookupKey, RowAndTargetKeysAgree) {
  struct Case {
    const char* name;
    Json metadata;
    std::optional<std::string> row_key;
    std::optional<std::string> target_key;  // of the row's target, when it has one
  };
  // The row key joins the stored role, source and target; the target key joins the scope in lower
  // case with the target's source and target. For user and assistant rows both must come out the
  // same, or a row could not be matched to its partition by key. A system row still has a key but
  // no target, and a blank source leaves neither.
  const Case cases[] = {
      {"user row", {{"role", "user"}, {"source", "u1"}, {"target", "a1"}}, "user:u1:a1",
       "user:u1:a1"},
      {"assistant row", {{"role", "assistant"}, {"source", "a1"}, {"target", "u1"}},
       "assistant:a1:u1", "assistant:a1:u1"},
      {"padded values", {{"role", " user"}, {"source", "u1 "}, {"target", " a1"}}, "user:u1:a1",
       "user:u1:a1"},
      {"system row", {{"role", "system"}, {"source", "s"}, {"target", "t"}}, "system:s:t",
       std::nullopt},
      {"blank source", {{"role", "user"}, {"source", " "}, {"target", "a1"}}, std::nullopt,
       std::nullopt},
      {"no metadata", nullptr, std::nullopt, std::nullopt},
      {"empty metadata", Json::object(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Chunk row{.id = "m", .content = "x", .metadata = c.metadata};
    EXPECT_EQ(_build_partition_lookup_key_from_chunk(row), c.row_key) << c.name;
    const auto target = _build_target_from_chunk(row);
    EXPECT_EQ(target ? std::optional(_build_partition_lookup_key_from_target(*target)) : std::nullopt,
              c.target_key)
        << c.name;
  }
}

TEST(DedupePartitionLookupKey, ATargetWithoutSourceAndTargetKeysEmptyParts) {
  const Target target = Target::create({{"scope", "USER"}, {"user_id", " "}, {"agent_id", "a1"}});
  // Absent sides become empty parts here, where partition_key() writes None. The agent id a1 does
  // not show, as this key has no part for it.
  EXPECT_EQ(_build_partition_lookup_key_from_target(target), "user::");
  const Target assistant =
      Target::create({{"scope", "ASSISTANT"}, {"user_id", " "}, {"agent_id", "a1"}});
  EXPECT_EQ(_build_partition_lookup_key_from_target(assistant), "assistant::");
}

// ---- Decisions ------------------------------------------------------------------------------------

Json decision_input(Json extra) {
  Json input = {{"event", "dedupe_group_merged"}, {"scope", "USER"}, {"user_id", "u1"},
                {"agent_id", "a1"}};
  // Entries in extra replace the defaults of the same name, so a case can change the scope or set
  // user_id to null; a null is stored and does not remove the entry.
  input.update(extra);
  return input;
}

TEST(DedupeDecision, LegacyMemoryIdsFillTheGroupOnlyWhenTheGroupIsMissing) {
  struct Case {
    const char* name;
    Json extra;
    Ids expected;
  };
  // group_memory_ids wins when both names are present: old is dropped, not merged with m3. With
  // neither name the group is an empty list and no error is raised.
  const Case cases[] = {
      {"legacy name", {{"memory_ids", {"m1", "m2"}}}, {"m1", "m2"}},
      {"both names", {{"memory_ids", {"old"}}, {"group_memory_ids", {"m3"}}}, {"m3"}},
      {"neither", Json::object(), {}},
  };
  for (const Case& c : cases) {
    const Json input = decision_input(c.extra);
    const auto decision = SemanticMemoryDedupeDecision::create(input);
    EXPECT_EQ(decision.group_memory_ids(), c.expected) << c.name;
    // Comparing addresses shows that memory_ids() returns the very list that group_memory_ids()
    // returns, not a second copy that could drift apart from it.
    EXPECT_EQ(&decision.memory_ids(), &decision.group_memory_ids()) << c.name;
    // create() must not rename the key inside the caller's Json: the input has memory_ids
    // afterwards exactly when the case put it there.
    EXPECT_EQ(input.contains("memory_ids"), c.extra.contains("memory_ids")) << c.name;
  }
}

TEST(DedupeDecision, NormalisationRenamesOnACopy) {
  const Json legacy = {{"memory_ids", {"m1"}}, {"event", "e"}};
  const Json renamed = SemanticMemoryDedupeDecision::normalize_group_memory_ids(legacy);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(renamed, (Json{{"event", "e"}, {"group_memory_ids", {"m1"}}}));
  EXPECT_TRUE(legacy.contains("memory_ids"));
  // Input that is not a mapping has no key to rename and comes back unchanged.
  EXPECT_EQ(SemanticMemoryDedupeDecision::normalize_group_memory_ids(Json::array({1})),
            Json::array({1}));
}

TEST(DedupeDecision, ReadsEveryFieldFromAMapping) {
  // The event and scope given here replace those set by decision_input. An integer score of 1 is
  // accepted and compares equal to 1.0.
  const auto decision = SemanticMemoryDedupeDecision::create(decision_input({
      {"event", "dedupe_group_partial"},
      {"scope", "ASSISTANT"},
      {"source", "a1"},
      {"target", "u1"},
      {"group_memory_ids", {"m1", "m2", "m3"}},
      {"canonical_candidate_id", "m1"},
      {"canonical_memory_id", "m1"},
      {"deleted_memory_ids", {"m2"}},
      {"failed_delete_memory_ids", {"m3"}},
      {"conflicting_metadata_keys", Json::array()},
      {"reason", "delete_incomplete"},
      {"similarity_score", 1},
      {"updated", true},
  }));
  // conflicting_metadata_keys is left out, so its default has to equal the empty list read from
  // the mapping above. The comparison below relies on operator== covering the fields: one that it
  // skipped would go unchecked.
  const SemanticMemoryDedupeDecision expected({
      .event = "dedupe_group_partial",
      .scope = MemoryScope::ASSISTANT,
      .user_id = "u1",
      .agent_id = "a1",
      .source = "a1",
      .target = "u1",
      .group_memory_ids = {"m1", "m2", "m3"},
      .canonical_candidate_id = "m1",
      .canonical_memory_id = "m1",
      .deleted_memory_ids = {"m2"},
      .failed_delete_memory_ids = {"m3"},
      .reason = "delete_incomplete",
      .similarity_score = 1.0,
      .updated = true,
  });
  EXPECT_EQ(decision, expected);
}

TEST(DedupeDecision, RefusesMissingRequiredFieldsAndWrongKinds) {
  struct Case {
    const char* name;
    Json input;
    std::string message;
  };
  // Messages follow the order of the fields: user_id comes first although the case sets it last.
  // Its null is reported as a wrong kind, not as a missing field. A bad list element is named by
  // its zero-based position, so the 3 after m2 becomes deleted_memory_ids.1. Values are not
  // converted: a lone string is no list, and yes is no boolean here, though _parse_bool_env reads
  // it as true.
  const Case cases[] = {
      {"required fields missing", {{"scope", "USER"}, {"agent_id", "a1"}},
       "2 validation errors for SemanticMemoryDedupeDecision\nevent\n  Field required\nuser_id\n"
       "  Field required"},
      {"wrong kinds",
       decision_input({{"group_memory_ids", "m1"}, {"deleted_memory_ids", {"m2", 3}},
                       {"similarity_score", "high"}, {"updated", "yes"}, {"user_id", nullptr}}),
       "5 validation errors for SemanticMemoryDedupeDecision\nuser_id\n  Input should be a valid "
       "string\ngroup_memory_ids\n  Input should be a valid list\ndeleted_memory_ids.1\n  Input "
       "should be a valid string\nsimilarity_score\n  Input should be a valid number\nupdated\n  "
       "Input should be a valid boolean"},
      {"bad scope", decision_input({{"scope", "assistant"}}),
       "1 validation error for SemanticMemoryDedupeDecision\nscope\n  Input should be 'USER' or "
       "'ASSISTANT'"},
  };
  for (const Case& c : cases) {
    try {
      SemanticMemoryDedupeDecision::create(c.input);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const host::ValidationError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

// ---- Run result and working state -------------------------------------------------------------------

TEST(DedupeRunResult, StartsWithTenZeroCountersAndNoDecisions) {
  // Without braces the zeros must come from the class itself; braces would zero plain int members
  // of an aggregate and so hide a lost default.
  const SemanticMemoryDedupeRunResult result;
  // The list is written by hand, so a new counter is checked only once it is added here.
  for (int counter : {result.processed_targets, result.processed_groups, result.merged_groups,
                      result.partial_groups, result.skipped_groups, result.skipped_important_groups,
                      result.skipped_large_targets, result.skipped_rows_missing_partition_metadata,
                      result.updated_memories, result.deleted_memories})
    EXPECT_EQ(counter, 0);
  EXPECT_TRUE(result.decisions.empty());
}

TEST(DedupePartitionState, StartsEmptyWithItsTargetAlone) {
  const Target target = Target::create({{"scope", "USER"}, {"user_id", "u1"}, {"agent_id", "a1"}});
  const detail::SemanticMemoryPartitionState state{.target = target};
  EXPECT_EQ(state.target, target);
  EXPECT_EQ(state.memory_count, 0);
  EXPECT_FALSE(state.over_limit);
  EXPECT_TRUE(state.pending_memories.empty());
  EXPECT_TRUE(state.processed_memory_ids.empty());
}

}  // namespace
}  // namespace vesk_memory::dedupe
