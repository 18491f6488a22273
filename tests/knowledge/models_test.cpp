/*
 * Checks how a KnowledgeFact becomes a row through to_chunk, and that the knowledge records behave
 * as independent values. The row takes the fact's id, text and score, and its metadata is the
 * fact's own merged with five reserved keys derived from the other fields. Called on an lvalue,
 * to_chunk leaves the fact as it was; called on an rvalue, it hands the metadata values over. The
 * remaining tests cover the defaults and copies of the records. The tests share no state.
 */
#include "vesk_memory/knowledge/models/schema.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;

// With no metadata to merge into, the row shows the order in which missing reserved keys are
// added. The default source "kg" ends up as kg_source_kind, and an unset score stays unset rather
// than becoming zero.
TEST(KnowledgeFact, MinimalFactBecomesARowWithTheFiveKeysInOrder) {
  const KnowledgeFact fact{.fact_id = "f1", .text = "Ana knows Ben"};
  EXPECT_EQ(fact.source, "kg");
  EXPECT_FALSE(fact.score.has_value());

  const auto row = fact.to_chunk();
  EXPECT_EQ(row.id, "f1");
  EXPECT_EQ(row.content, "Ana knows Ben");
  EXPECT_FALSE(row.score.has_value());
  // Exactly these keys, in this order: ordered_json compares order too.
  EXPECT_EQ(row.metadata, (Json{{"kg_source_kind", "kg"},
                                {"kg_fact_id", "f1"},
                                {"kg_entities", Json::array()},
                                {"kg_relations", Json::array()},
                                {"kg_path", Json::array()}}));
}

// A reserved key already present keeps its position and gets the fact's value; missing ones follow
// at the end in the usual order. In the first case kg_fact_id stays first and goes from "old" to
// "f2", note stays second, kg_source_kind turns to "graph" in third place, and entities, relations
// and path are appended.
TEST(KnowledgeFact, RowReplacesReservedKeysAndKeepsTheRest) {
  struct Case {
    const char* name;
    Json fact_metadata;
    Json row_metadata;
  } cases[] = {
      {"reserved keys replaced at their place",
       {{"kg_fact_id", "old"}, {"note", "kept"}, {"kg_source_kind", "other"}},
       {{"kg_fact_id", "f2"},
        {"note", "kept"},
        {"kg_source_kind", "graph"},
        {"kg_entities", {"Ana"}},
        {"kg_relations", {"KNOWS"}},
        {"kg_path", {"Ana", "KNOWS", "Ben"}}}},
      {"equal entries stay at their place, near-equal ones are replaced there",
       {{"kg_path", {"Ana", "KNOWS", "Bob"}},
        {"kg_entities", {"Ana"}},
        {"kg_relations", {"KNOWS", "LIKES"}},
        {"kg_fact_id", "f2"},
        {"kg_source_kind", 7}},
       {{"kg_path", {"Ana", "KNOWS", "Ben"}},
        {"kg_entities", {"Ana"}},
        {"kg_relations", {"KNOWS"}},
        {"kg_fact_id", "f2"},
        {"kg_source_kind", "graph"}}},
      {"nested values pass unchanged",
       {{"kg_raw_record", {{"a", {1, 2}}}}},
       {{"kg_raw_record", {{"a", {1, 2}}}},
        {"kg_source_kind", "graph"},
        {"kg_fact_id", "f2"},
        {"kg_entities", {"Ana"}},
        {"kg_relations", {"KNOWS"}},
        {"kg_path", {"Ana", "KNOWS", "Ben"}}}},
  };
  // The fields stay the same for all cases, so only the incoming metadata decides the outcome.
  for (const auto& c : cases) {
    const KnowledgeFact fact{.fact_id = "f2",
                             .text = "t",
                             .score = 0.5,
                             .entities = {"Ana"},
                             .relations = {"KNOWS"},
                             .path = {"Ana", "KNOWS", "Ben"},
                             .metadata = c.fact_metadata,
                             .source = "graph"};
    const auto row = fact.to_chunk();
    EXPECT_EQ(row.metadata, c.row_metadata) << c.name;
    EXPECT_EQ(row.score, 0.5) << c.name;
    EXPECT_EQ(fact.metadata, c.fact_metadata) << c.name << ": the fact keeps its own values";
  }
}

TEST(KnowledgeFact, RowSharesNoListWithTheFact) {
  const KnowledgeFact fact{.fact_id = "f", .text = "t", .entities = {"Ana"}};
  auto row = fact.to_chunk();
  // Changes the row's list in place; if it were shared, "Eve" would show up in the fact.
  row.metadata["kg_entities"].push_back("Eve");
  EXPECT_EQ(fact.entities, std::vector<std::string>{"Ana"});
}

TEST(KnowledgeFact, MovedFactsMetadataValuesReachTheRowUncopied) {
  // Whether the fact's list has room for the missing entries, must grow for them, or holds all
  // five already and full (a traversal's facts): its record and its equal entries are the very
  // values the row holds, and the row is the one a copy of the fact makes.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Json>> held;  // after the record
    std::size_t room;                                 // free places in the list
  } cases[] = {
      {"none held, no room", {}, 0},
      {"one held, room for the rest", {{"kg_fact_id", "f"}}, 4},
      {"all five held, no room",
       {{"kg_source_kind", "kg"},
        {"kg_fact_id", "f"},
        {"kg_entities", {"Ana"}},
        {"kg_relations", Json::array()},
        {"kg_path", Json::array()}},
       0},
  };
  for (const auto& c : cases) {
    Json metadata = Json::object();
    auto& entries = metadata.get_ref<Json::object_t&>();
    // Sets the capacity for the three situations. With one key held, 1 + 1 + 4 = 6 places fit the
    // record and all five keys; with none held, the single place is taken and the list must grow.
    entries.reserve(1 + c.held.size() + c.room);
    entries.emplace_back("kg_raw_record", Json{{"a", {1, 2}}});
    // emplace_back does not look for an existing key, so the names within a case must be distinct.
    for (const auto& [name, value] : c.held) entries.emplace_back(name, value);
    KnowledgeFact fact{.fact_id = "f", .text = "t", .entities = {"Ana"}, .metadata = std::move(metadata)};
    // Must come before the move: the lvalue call copies and leaves the fact whole.
    const auto expected = fact.to_chunk();
    // Points at the inner object, not at the Json entry around it: growing the list relocates
    // entries, but a moved Json keeps its inner container at the same address.
    const auto* record = fact.metadata["kg_raw_record"].get_ptr<const Json::object_t*>();
    // The contains check matters because operator[] on a non-const Json inserts a null for a
    // missing key, which would alter the list under test.
    const Json* entities = fact.metadata.contains("kg_entities") ? &fact.metadata["kg_entities"] : nullptr;
    const auto* entity_list = entities != nullptr ? entities->get_ptr<const Json::array_t*>() : nullptr;

    // The fact is not read after this point; the saved pointers are only compared.
    const auto row = std::move(fact).to_chunk();
    EXPECT_EQ(row.metadata, expected.metadata) << c.name;
    EXPECT_EQ(row.metadata["kg_raw_record"].get_ptr<const Json::object_t*>(), record) << c.name;
    // Applies only to the case that holds all five keys. Its list already equals the fact's
    // entities, so it must be kept, not rebuilt.
    if (entity_list != nullptr)
      EXPECT_EQ(row.metadata["kg_entities"].get_ptr<const Json::array_t*>(), entity_list) << c.name;
  }
}

// Two instances are needed: changing the first would reveal a default shared with the second.
TEST(KnowledgeRecords, DefaultsAreEmptyAndOwnedByEachRecord) {
  ExtractedGraphPayload first;
  const ExtractedGraphPayload second;
  EXPECT_TRUE(first.nodes.empty() && first.edges.empty() && first.facts.empty());
  EXPECT_EQ(first.metadata, Json::object());
  first.metadata["k"] = "v";
  first.facts.push_back("x");
  EXPECT_EQ(second.metadata, Json::object());
  EXPECT_TRUE(second.facts.empty());

  const KnowledgeSeed seed{.node_properties = {{"name", "Ana"}}, .seed_text = "Ana"};
  EXPECT_EQ(seed.source, "heuristic");
  EXPECT_FALSE(seed.score.has_value());

  const GraphContribution contribution{.source_id = "s"};
  EXPECT_FALSE(contribution.user_id.has_value());
  EXPECT_FALSE(contribution.agent_id.has_value());
}

// Copy, then change the copy: this has to hold for plain fields and for the Json nested inside
// nodes and edges.
TEST(KnowledgeRecords, CopyWithReplacementLeavesTheSourceUnchanged) {
  const KnowledgeFact fact{.fact_id = "f", .text = "t", .score = 0.1};
  KnowledgeFact rescored = fact;
  rescored.score = 0.9;
  EXPECT_EQ(fact.score, 0.1);
  EXPECT_EQ(rescored.score, 0.9);

  const GraphContribution contribution{
      .source_id = "s",
      .nodes = {{.id = "n", .type = "Person", .metadata = {{"name", "Ana"}}}},
      .edges = {{.id = "n:KNOWS:m", .source_id = "n", .target_id = "m", .type = "KNOWS"}}};
  GraphContribution copy = contribution;
  copy.nodes[0].metadata["name"] = "Eve";
  // This edge began with default metadata, so the source's must still be an empty object
  // afterwards.
  copy.edges[0].metadata["since"] = 2020;
  EXPECT_EQ(contribution.nodes[0].metadata, (Json{{"name", "Ana"}}));
  EXPECT_EQ(contribution.edges[0].metadata, Json::object());
}

}  // namespace
}  // namespace vesk_memory::knowledge
