// One memory row and one query through the real graph transformer, against the
// OpenAI-compatible stand-in: extraction, contribution, seeds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/knowledge/extractors/extractors.hpp"
#include "vesk_misc/components.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;

TEST(KnowledgeRoad, MemoryRowBecomesAContributionAndAQueryBecomesSeeds) {
  vesk_misc::GraphTransformerFactory make_transformer;
  try {
    // Only an ImportError skips the test; another exception escapes and fails it. The skip also
    // returns, so the empty factory is never called.
    make_transformer = vesk_misc::load_graph_transformer(vesk_misc::LM_BASED_GRAPH_TRANSFORMER);
  } catch (const host::ImportError&) {
    GTEST_SKIP() << "built without the knowledge-graph component";
  }

  // Declared before the invoker and the loop, so it is destroyed after them.
  test_support::OpenAIServer server;
  // Answers the extraction. City is not among the allowed types, so of three nodes and two
  // relationships, two nodes and WORKS_AT remain.
  server.push_reply(R"({"nodes": [{"id": "Ana", "type": "Person", "properties": {"name": "Ana"}},
                                  {"id": "Acme", "type": "Company"},
                                  {"id": "Lisbon", "type": "City"}],
                        "relationships": [{"source": "Ana", "target": "Acme", "type": "WORKS_AT"},
                                          {"source": "Acme", "target": "Lisbon", "type": "LOCATED_IN"}]})");
  // Answers the query, so it must be queued second. Thing is not an allowed type either, which
  // leaves Ana as the one expected seed.
  server.push_reply(R"({"nodes": [{"id": "Ana", "type": "Person"}, {"id": "person", "type": "Thing"}],
                        "relationships": []})");
  auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(
      vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-test", .base_url = server.base_url()});
  auto extractor = std::make_shared<VeskMiscTextToGraphExtractor>(make_transformer(
      {.lm_invoker = lm, .allowed_nodes = std::vector<std::string>{"Person", "Company"}}));
  TextToGraphKnowledgeSeedResolver resolver({.extractor = extractor});

  // Both calls run on this loop, and it is closed only after the second one.
  host::EventLoop loop;
  const Json row_metadata = {{"kg_source_id", "kg-memory-row:m1"}, {"memory_id", "m1"}};
  const auto payload = loop.run_until_complete(
      extractor->extract({.messages = {vesk_inference::Message::user("Ana works at Acme in Lisbon.")},
                          .user_id = "u",
                          .agent_id = "a",
                          .metadata = row_metadata,
                          .source_id = "kg-memory-row:m1"}));
  const auto contribution = GraphContributionFactory::build(
      {.source_id = "kg-memory-row:m1", .user_id = "u", .agent_id = "a", .payload = payload, .metadata = row_metadata});

  // Strict mode dropped the city and the relationship that lost it.
  EXPECT_EQ(contribution.nodes, (std::vector<vesk_core::Node>{{.id = "Ana", .type = "Person", .metadata = {{"name", "Ana"}}},
                                                               {.id = "Acme", .type = "Company"}}));
  // The edge id is joined from its ends and type, source:type:target.
  EXPECT_EQ(contribution.edges, (std::vector<vesk_core::Edge>{
                                    {.id = "Ana:WORKS_AT:Acme", .source_id = "Ana", .target_id = "Acme", .type = "WORKS_AT"}}));
  // Row metadata appears twice, merged at the top level and whole under source_metadata. The fact
  // text covers the surviving edge only.
  EXPECT_EQ(contribution.metadata,
            (Json{{"kg_source_id", "kg-memory-row:m1"},
                  {"memory_id", "m1"},
                  {"extractor_name", "vesk_misc_lm_based_graph_transformer"},
                  {"source_id", "kg-memory-row:m1"},
                  {"source_metadata", row_metadata},
                  {"kg_facts", {"Ana -[WORKS_AT]-> Acme"}}}));

  // The spaces around the query are deliberate: the request body checked below has them trimmed.
  const auto seeds = loop.run_until_complete(resolver.resolve({.query = " Where does Ana work? ", .user_id = "u"}));
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].seed_text, "Ana");
  // The second reply gives Ana no properties, so her name here comes from her id. The user id
  // passed to resolve becomes kg_user_id.
  EXPECT_EQ(seeds[0].node_properties, (Json{{"name", "Ana"}, {"graph_namespace", "memory"}, {"kg_user_id", "u"}}));

  const auto bodies = server.chat_request_bodies();
  // An ASSERT, since the lines below index both bodies.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["messages"][1]["content"], "user: Ana works at Acme in Lisbon.");
  EXPECT_EQ(bodies[1]["messages"][1]["content"], "user: Where does Ana work?");
  loop.close();  // runs the invoker's release registered by the first extraction
}

}  // namespace
}  // namespace vesk_memory::knowledge
