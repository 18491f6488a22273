/*
 * Checks how an extraction's payload becomes a graph contribution: the source id is trimmed and
 * must not be blank, records with blank names are dropped, and metadata is merged from the caller,
 * the payload and the factory. The tests call GraphContributionFactory::build and compare the
 * result with a payload made afresh by sample_payload, so a change to the input would show as well
 * as a wrong output.
 */
#include "vesk_memory/knowledge/extractors/contribution_factory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/log_capture.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;

// Returns a new value on each call, which lets tests use it as the untouched original. The
// "shared" key is there to clash with the same key in caller metadata.
ExtractedGraphPayload sample_payload() {
  return {.nodes = {{.id = "Ana", .type = "Person", .metadata = {{"name", "Ana"}}}},
          .edges = {{.id = "Ana:KNOWS:Ben", .source_id = "Ana", .target_id = "Ben", .type = "KNOWS",
                     .metadata = {{"since", 2020}}}},
          .facts = {"Ana -[KNOWS]-> Ben"},
          .metadata = {{"extractor_name", "x"}, {"shared", "payload"}}};
}

TEST(GraphContributionFactory, BlankSourceIdsAreRefused) {
  // U+3000 is the ideographic space, so a check for ASCII white space alone would let the last id
  // through.
  for (const char* source_id : {"", "   ", "\t\n", "\u3000"}) {
    try {
      GraphContributionFactory::build({.source_id = source_id, .user_id = "u", .agent_id = "a"});
      ADD_FAILURE() << "no error for '" << source_id << "'";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), "source_id must be a non-empty string");
    }
  }
}

// Entities named with a blank text (any Unicode white space) and relationships with a blank end
// are left out, with one warning for the whole extraction; everything else is kept as given.
TEST(GraphContributionFactory, BlankNamesAreLeftOutWithOneWarning) {
  // Each of the four blanks adds one node and two edges, one with a blank source and one with a
  // blank target. That is where the 4 skipped entities and 8 skipped relationships in the warning
  // come from.
  ExtractedGraphPayload payload = sample_payload();
  for (const char* blank : {"", "  ", "\t\n", "\u3000"}) {
    payload.nodes.push_back({.id = blank, .type = "Person"});
    payload.edges.push_back({.id = "e", .source_id = blank, .target_id = "Ana", .type = "KNOWS"});
    payload.edges.push_back({.id = "e", .source_id = "Ana", .target_id = blank, .type = "KNOWS"});
  }
  // Must exist before build is called, or the warning would be missed.
  test_support::LogCapture logs("GraphContributionFactory");

  const auto contribution = GraphContributionFactory::build({.source_id = "s", .user_id = "u", .agent_id = "a", .payload = payload});

  EXPECT_EQ(contribution.nodes, sample_payload().nodes);
  EXPECT_EQ(contribution.edges, sample_payload().edges);
  EXPECT_EQ(contribution.facts, sample_payload().facts);
  // Comparing the whole list also proves that twelve skipped records gave a single line.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"knowledge_blank_names_skipped source_id=s skipped_entities=4 "
                                                   "skipped_relationships=8 cause=the extraction named them with a "
                                                   "blank text"});
  // Emptied first, so that the check below sees just the second build, whose payload has no blank
  // names.
  logs.clear();
  (void)GraphContributionFactory::build({.source_id = "s", .user_id = "u", .agent_id = "a", .payload = sample_payload()});
  EXPECT_TRUE(logs.texts().empty());
}

// Later sources win: caller metadata first, then the payload's, then the factory's kg_source_id
// and kg_facts. In the first row "shared" goes from "caller" to "payload", and the caller's
// kg_source_id "other" gives way to the trimmed id.
TEST(GraphContributionFactory, MetadataPrecedenceAndPositions) {
  const ExtractedGraphPayload payload = sample_payload();
  struct Case {
    const char* name;
    std::string source_id;
    std::optional<Json> caller;
    Json payload_metadata;
    Json expected;
  } cases[] = {
      {"trimmed id; shared key takes the payload's value at the caller's place",
       " \tkg-memory-row:m1 \n",
       Json{{"shared", "caller"}, {"kg_source_id", "other"}, {"memory_id", "m1"}},
       payload.metadata,
       {{"shared", "payload"},
        {"kg_source_id", "kg-memory-row:m1"},
        {"memory_id", "m1"},
        {"extractor_name", "x"},
        {"kg_facts", {"Ana -[KNOWS]-> Ben"}}}},
      {"payload's reserved keys are overwritten by the factory",
       "s",
       std::nullopt,
       Json{{"kg_facts", "old"}, {"kg_source_id", "old"}, {"k", 1}},
       {{"kg_facts", {"Ana -[KNOWS]-> Ben"}}, {"kg_source_id", "s"}, {"k", 1}}},
      {"absent caller metadata: payload's, then the two keys",
       "s",
       std::nullopt,
       payload.metadata,
       {{"extractor_name", "x"}, {"shared", "payload"}, {"kg_source_id", "s"}, {"kg_facts", {"Ana -[KNOWS]-> Ben"}}}},
      {"empty caller metadata is the same",
       "s",
       Json::object(),
       payload.metadata,
       {{"extractor_name", "x"}, {"shared", "payload"}, {"kg_source_id", "s"}, {"kg_facts", {"Ana -[KNOWS]-> Ben"}}}},
  };
  for (const auto& c : cases) {
    ExtractedGraphPayload input = payload;
    // Only the metadata varies between rows; the facts stay those of the sample, so kg_facts is
    // the same list throughout.
    input.metadata = c.payload_metadata;
    const auto contribution = GraphContributionFactory::build(
        {.source_id = c.source_id, .user_id = "u", .agent_id = "a", .payload = input, .metadata = c.caller});
    EXPECT_EQ(contribution.metadata, c.expected) << c.name;
    // The trimmed id must be in the field too, not just in the metadata: " \tkg-memory-row:m1 \n"
    // is stored as "kg-memory-row:m1" in both.
    EXPECT_EQ(contribution.source_id, c.expected["kg_source_id"].get<std::string>()) << c.name;
  }
}

TEST(GraphContributionFactory, FactsKeyPresentEvenWhenEmpty) {
  // No payload is given, so its default, an empty one, is used. Unlike source_id, the user and
  // agent ids may be empty.
  const auto contribution = GraphContributionFactory::build({.source_id = "s", .user_id = "", .agent_id = ""});
  EXPECT_TRUE(contribution.facts.empty());
  // An empty array rather than a missing key, so a reader of the metadata can rely on kg_facts
  // being there.
  EXPECT_EQ(contribution.metadata, (Json{{"kg_source_id", "s"}, {"kg_facts", Json::array()}}));
  EXPECT_EQ(contribution.user_id, "");  // empty ids pass unchanged
  EXPECT_EQ(contribution.agent_id, "");
}

TEST(GraphContributionFactory, InputsUnchangedAndCopiesIndependent) {
  const ExtractedGraphPayload payload = sample_payload();
  const Json caller = {{"memory_id", "m1"}};
  auto contribution = GraphContributionFactory::build(
      {.source_id = "s", .user_id = "u", .agent_id = "a", .payload = payload, .metadata = caller});

  // Checked before anything is modified, so a difference here would come from build itself.
  EXPECT_EQ(payload, sample_payload());
  EXPECT_EQ(caller, (Json{{"memory_id", "m1"}}));
  EXPECT_EQ(contribution.nodes, payload.nodes);
  EXPECT_EQ(contribution.edges, payload.edges);
  EXPECT_EQ(contribution.facts, payload.facts);
  EXPECT_EQ(contribution.user_id, "u");
  EXPECT_EQ(contribution.agent_id, "a");

  // Changes nested values, not just the lists, since a shallow copy would share them with the
  // payload and show up in the comparison below.
  contribution.nodes[0].metadata["name"] = "Eve";
  contribution.edges[0].metadata["since"] = 1999;
  contribution.metadata["kg_facts"].push_back("extra");
  EXPECT_EQ(payload, sample_payload());
  EXPECT_EQ(contribution.facts, payload.facts) << "the facts list and 'kg_facts' are separate lists";
}

}  // namespace
}  // namespace vesk_memory::knowledge
