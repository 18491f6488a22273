/*
 * Runs the transformer against a scripted chat server and checks both directions: the requests it
 * sends and the graph documents it makes of the answers. A test queues its replies first, runs the
 * conversion to its end, then reads the recorded requests or the returned documents. The fixture's
 * server supplies the base URL and shares its key with the invokers built for it. The construction
 * tests need no server, because bad settings are refused before any request is made.
 */
#include "vesk_misc/graph_transformer/lm_based_graph_transformer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"

namespace vesk_misc {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::OpenAIServer;
using test_support::run_task;

constexpr const char* KEY = "sk-test";

vesk_core::Chunk chunk(std::string text) { return {.id = "c", .content = std::move(text)}; }

class LMBasedGraphTransformerTest : public ::testing::Test {
 protected:
  std::shared_ptr<vesk_inference::OpenAILMInvoker> invoker() {
    return std::make_shared<vesk_inference::OpenAILMInvoker>(
        vesk_inference::OpenAILMInvoker::Options{.model_name = "gpt-test", .api_key = KEY,
                                                 .base_url = server.base_url()});
  }
  // Fills in the server-backed invoker just when the options name no model source, so a test can
  // still pass its own invoker or model id.
  LMBasedGraphTransformer transformer(LMBasedGraphTransformer::Options options = {}) {
    if (!options.lm_invoker && !options.model_id) options.lm_invoker = invoker();
    return LMBasedGraphTransformer(std::move(options));
  }
  // The one document `answer` becomes under `options`.
  GraphDocument convert(const std::string& answer, LMBasedGraphTransformer::Options options = {}) {
    // Queued before the conversion runs, so the request finds its answer waiting.
    server.push_reply(answer);
    auto t = transformer(std::move(options));
    auto documents = run_task(t.convert_to_graph_documents({chunk("text")}));
    // A fatal ASSERT cannot be used in a function that returns a value, so the check for an empty
    // result below keeps front() from reading an empty vector.
    EXPECT_EQ(documents.size(), 1u);
    return documents.empty() ? GraphDocument{} : documents.front();
  }

  OpenAIServer server{{.api_key = KEY}};
};

// Ids in document order, so the comparisons check the order as well as the content.
std::vector<std::string> ids(const GraphDocument& document) {
  std::vector<std::string> out;
  for (const auto& node : document.nodes) out.push_back(node.id);
  return out;
}

std::vector<std::string> types(const GraphDocument& document) {
  std::vector<std::string> out;
  for (const auto& relationship : document.relationships) out.push_back(relationship.type);
  return out;
}

TEST_F(LMBasedGraphTransformerTest, OneChatCallPerChunkWithPromptConfigAndFormat) {
  const std::string empty = R"({"nodes": [], "relationships": []})";
  // One reply for each of the two chunks, since every chunk costs its own chat call.
  server.push_reply(empty);
  server.push_reply(empty);
  auto t = transformer({.config = Json{{"temperature", 0}},
                        .allowed_nodes = std::vector<std::string>{"Person", "City"},
                        .allowed_relationships = std::vector<AllowedRelationship>{
                            std::string("LIVES_IN"), std::array<std::string, 3>{"Person", "KNOWS", "Person"}}});
  const auto documents = run_task(t.convert_to_graph_documents({chunk("Ana lives in Lisbon."), chunk("Ben too.")}));
  // An answer with empty lists still gives a document, so two chunks give two results.
  EXPECT_EQ(documents, (std::vector<GraphDocument>{{}, {}}));

  const auto bodies = server.chat_request_bodies();
  // Fatal on purpose: the lines below index into the bodies.
  ASSERT_EQ(bodies.size(), 2u);
  const Json& body = bodies[0];
  EXPECT_EQ(body["model"], "gpt-test");
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string prompt = body["messages"][0]["content"];
  EXPECT_NE(prompt.find("\"nodes\""), std::string::npos);
  EXPECT_NE(prompt.find("\"relationships\""), std::string::npos);
  EXPECT_NE(prompt.find("Use only these node types: Person, City."), std::string::npos);
  // A plain type is listed as it stands, while a triple is written as (source)-[type]->(target).
  EXPECT_NE(prompt.find("Use only these relationships: LIVES_IN, (Person)-[KNOWS]->(Person)."), std::string::npos);
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", "Ana lives in Lisbon."}}));
  EXPECT_EQ(bodies[1]["messages"][1]["content"], "Ben too.");
}

TEST_F(LMBasedGraphTransformerTest, StructuredOutputAsksForTheSchema) {
  // The returned document is ignored; just the recorded request matters here.
  convert(R"({"nodes": [], "relationships": []})", {.use_structured_output = true});
  const Json format = server.chat_request_bodies().at(0)["response_format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["json_schema"]["name"], "knowledge_graph");
  EXPECT_EQ(format["json_schema"]["schema"]["required"], (Json{"nodes", "relationships"}));
}

TEST_F(LMBasedGraphTransformerTest, AnswerBecomesADocument) {
  // Of six node entries three survive. The blank id, the missing id and the bare string are
  // skipped without an error. The number 7 becomes the id "7", and its properties, not being a
  // mapping, end up empty. Acme has no type and keeps the default one.
  const auto document = convert(R"({
    "nodes": [{"id": "Ana", "type": "Person", "properties": {"age": 30}},
              {"id": "Acme"},
              {"id": "  ", "type": "Person"},
              {"type": "Person"},
              "not a node",
              {"id": 7, "type": "Number", "properties": "not a mapping"}],
    "relationships": [{"source": "Ana", "target": "Acme", "type": "WORKS_AT", "properties": {"since": 2021}},
                      {"source": "Ana", "target": "Lisbon"},
                      {"source": "Ana", "type": "KNOWS"}]})");
  const GraphNode ana{.id = "Ana", .type = "Person", .properties = {{"age", 30}}};
  const GraphNode acme{.id = "Acme"};
  EXPECT_EQ(document.nodes, (std::vector<GraphNode>{ana, acme, {.id = "7", .type = "Number"}}));
  // Endpoints are resolved by id to the full nodes, so Ana arrives with her type and age. An
  // incomplete relationship is kept when not filtered: the second lacks a type and the third a
  // target, and both keep the defaults for what is missing.
  EXPECT_EQ(document.relationships,
            (std::vector<GraphRelationship>{
                {.source = ana, .target = acme, .type = "WORKS_AT", .properties = {{"since", 2021}}},
                {.source = ana, .target = GraphNode{.id = "Lisbon"}},  // unlisted endpoint: default type
                {.source = ana, .type = "KNOWS"}}));
}

TEST_F(LMBasedGraphTransformerTest, StrictModeTable) {
  // Built so that each filter removes something different. With the two triples, Ana to Lisbon
  // passes as Person, LIVES_IN, City, and Ana to Ana as Person, KNOWS, Person. Lisbon to Ana fails
  // because its source is a City, and the last LIVES_IN fails because it has no target whose type
  // could match.
  const std::string answer = R"({
    "nodes": [{"id": "Ana", "type": "Person"}, {"id": "Lisbon", "type": "City"}, {"id": "Acme", "type": "Company"}],
    "relationships": [{"source": "Ana", "target": "Lisbon", "type": "LIVES_IN"},
                      {"source": "Ana", "target": "Acme", "type": "WORKS_AT"},
                      {"source": "Ana", "target": "Ana", "type": "KNOWS"},
                      {"source": "Lisbon", "target": "Ana", "type": "KNOWS"},
                      {"source": "Ana", "type": "LIVES_IN"}]})";
  using Nodes = std::optional<std::vector<std::string>>;
  using Relationships = std::optional<std::vector<AllowedRelationship>>;
  // An absent list means no restriction of that kind. The lists act separately: a relationship
  // list by itself leaves all three nodes in place, even those that no remaining relationship
  // touches.
  struct Case {
    const char* name;
    bool strict;
    Nodes nodes;
    Relationships relationships;
    std::vector<std::string> node_ids;
    std::vector<std::string> relationship_types;
  } cases[] = {
      {"no lists: everything", true, std::nullopt, std::nullopt, {"Ana", "Lisbon", "Acme"},
       {"LIVES_IN", "WORKS_AT", "KNOWS", "KNOWS", "LIVES_IN"}},
      {"node types: others dropped with their relationships, and missing endpoints", true,
       Nodes{{"Person", "City"}}, std::nullopt, {"Ana", "Lisbon"}, {"LIVES_IN", "KNOWS", "KNOWS"}},
      {"relationship types", true, std::nullopt, Relationships{{std::string("KNOWS")}}, {"Ana", "Lisbon", "Acme"},
       {"KNOWS", "KNOWS"}},
      {"triples match endpoint types too", true, std::nullopt,
       Relationships{{std::array<std::string, 3>{"Person", "KNOWS", "Person"},
                      std::array<std::string, 3>{"Person", "LIVES_IN", "City"}}},
       {"Ana", "Lisbon", "Acme"}, {"LIVES_IN", "KNOWS"}},
      {"not strict: lists only guide the prompt", false, Nodes{{"Person"}}, Relationships{{std::string("KNOWS")}},
       {"Ana", "Lisbon", "Acme"}, {"LIVES_IN", "WORKS_AT", "KNOWS", "KNOWS", "LIVES_IN"}},
  };
  for (const auto& c : cases) {
    const auto document =
        convert(answer, {.allowed_nodes = c.nodes, .allowed_relationships = c.relationships, .strict_mode = c.strict});
    EXPECT_EQ(ids(document), c.node_ids) << c.name;
    EXPECT_EQ(types(document), c.relationship_types) << c.name;
  }
}

TEST_F(LMBasedGraphTransformerTest, MalformedAnswersAreValueErrors) {
  // Covers text that is not JSON, a wrong top level, a missing list, an object or null in place of
  // a list, and an empty answer. They all end in the same message.
  for (const char* answer : {"not json", "[]", R"({"nodes": []})", R"({"nodes": {}, "relationships": []})",
                             R"({"relationships": [], "nodes": null})", ""}) {
    server.push_reply(answer);
    auto t = transformer();
    try {
      run_task(t.convert_to_graph_documents({chunk("text")}));
      // ADD_FAILURE lets the loop go on to the remaining answers, where FAIL would leave the test
      // at the first.
      ADD_FAILURE() << "no error for " << answer;
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(),
                "LMBasedGraphTransformer: the model's answer is not a JSON object with 'nodes' and "
                "'relationships' lists")
          << answer;
    }
  }
}

TEST_F(LMBasedGraphTransformerTest, ModelIdBuildsAnOpenAIInvoker) {
  OpenAIServer open_server;  // accepts requests without a key
  struct Case {
    const char* name;
    std::string model_id;
    Json credentials;
    // The server this row's request must reach; the reply is queued there and the request is read
    // back from it.
    OpenAIServer* target;
    std::string model;
    std::optional<std::string> authorization;
  } cases[] = {
      {"openai prefix, key and base URL", "openai/gpt-a", Json{{"api_key", KEY}, {"base_url", server.base_url()}},
       &server, "gpt-a", std::string("Bearer ") + KEY},
      {"bare name, base URL only", "gpt-b", Json{{"base_url", open_server.base_url()}, {"api_key", " "}},
       &open_server, "gpt-b", std::nullopt},
  };
  for (const auto& c : cases) {
    c.target->push_reply(R"({"nodes": [], "relationships": []})");
    LMBasedGraphTransformer t({.model_id = c.model_id, .credentials = c.credentials});
    run_task(t.convert_to_graph_documents({chunk("text")}));
    const auto request = c.target->requests().back();
    EXPECT_EQ(request.json()["model"], c.model) << c.name;
    // An expected nullopt means the header must be absent: the second row's key is a single blank,
    // which counts as no key.
    EXPECT_EQ(request.headers.get("authorization"), c.authorization) << c.name;
  }

  // A text is the API key; the provider's own endpoint is kept.
  LMBasedGraphTransformer keyed({.model_id = "gpt-c", .credentials = Json("sk-text")});
  // Inspects the built invoker instead of converting, since a request would go to the provider's
  // own endpoint.
  const auto* openai = dynamic_cast<const vesk_inference::OpenAILMInvoker*>(keyed.lm_invoker().get());
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->model_name(), "gpt-c");
  EXPECT_EQ(openai->api_key(), "sk-text");
  EXPECT_EQ(openai->base_url(), std::nullopt);
}

TEST_F(LMBasedGraphTransformerTest, AGivenInvokerWinsOverTheModelId) {
  auto given = invoker();
  LMBasedGraphTransformer t({.lm_invoker = given, .model_id = "anthropic/claude"});
  // Compares pointers, so it must be the same object. The model id used here is refused when it
  // stands alone, yet raises nothing once an invoker is given.
  EXPECT_EQ(t.lm_invoker(), given);
}

TEST(LMBasedGraphTransformerConstruction, RefusedSettings) {
  // Each row fails in the constructor. "openai/" leaves nothing after its prefix and so gets the
  // same complaint as an empty id, and a key of blanks without a base URL is treated like missing
  // credentials.
  struct Case {
    const char* name;
    LMBasedGraphTransformer::Options options;
    std::string message;
  } cases[] = {
      {"neither invoker nor model id", {}, "LMBasedGraphTransformer needs an lm_invoker or a model_id"},
      {"another provider", {.model_id = "anthropic/claude", .credentials = Json("k")},
       "LMBasedGraphTransformer cannot build a model for 'anthropic/claude': without an lm_invoker only "
       "OpenAI models ('openai/<name>' or a bare name) are supported"},
      {"no model name", {.model_id = "openai/", .credentials = Json("k")},
       "LMBasedGraphTransformer: model_id 'openai/' names no model"},
      {"empty model id", {.model_id = "", .credentials = Json("k")},
       "LMBasedGraphTransformer: model_id '' names no model"},
      {"no credentials", {.model_id = "gpt"}, "LMBasedGraphTransformer: model_id 'gpt' needs credentials with an API key or a base URL"},
      {"blank key, no base URL", {.model_id = "gpt", .credentials = Json{{"api_key", "  "}}},
       "LMBasedGraphTransformer: model_id 'gpt' needs credentials with an API key or a base URL"},
  };
  for (const auto& c : cases) {
    try {
      LMBasedGraphTransformer t(c.options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), c.message) << c.name;
    }
  }
}

TEST(LMBasedGraphTransformerConstruction, ConfigMustBeAMapping) {
  try {
    // The model id and credentials are acceptable, which leaves the config as the one thing to
    // refuse. It raises TypeError, unlike the refused settings above, which raise ValueError.
    LMBasedGraphTransformer t({.model_id = "gpt", .credentials = Json("k"), .config = Json::array({1})});
    FAIL() << "no error";
  } catch (const host::TypeError& error) {
    EXPECT_EQ(error.message(), "config must be a mapping, not list");
  }
}

TEST_F(LMBasedGraphTransformerTest, ReleaseResourcesClosesPooledConnections) {
  auto lm = invoker();
  auto t = transformer({.lm_invoker = lm});
  // One reply for each of the three conversions below, two before the release and one after it.
  for (int i = 0; i < 3; ++i) server.push_reply(R"({"nodes": [], "relationships": []})");
  host::EventLoop loop;  // one loop: its idle connection is reused between calls
  loop.run_until_complete(t.convert_to_graph_documents({chunk("a")}));
  loop.run_until_complete(t.convert_to_graph_documents({chunk("b")}));
  EXPECT_EQ(server.http().connection_count(), 1u);

  // Releasing is a separate capability of the invoker, so it has to be reached by a cast that may
  // give null.
  auto* releasable = dynamic_cast<vesk_inference::ReleaseResourcesCapability*>(t.lm_invoker().get());
  ASSERT_NE(releasable, nullptr);
  releasable->release_resources();
  loop.run_until_complete(t.convert_to_graph_documents({chunk("c")}));
  // The count includes closed connections: the first two calls shared one, and the call after the
  // release had to open a second. It also shows that the invoker stays usable after releasing.
  EXPECT_EQ(server.http().connection_count(), 2u);
  loop.close();
}

}  // namespace
}  // namespace vesk_misc
