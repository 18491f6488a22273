/*
 * Checks how a conversation becomes one text chunk for a graph transformer, and how the
 * transformer's documents become a payload of nodes, edges, facts and metadata. The fixture shares
 * a fake transformer with the extractor: a test loads its documents or invoker, runs an
 * extraction, then reads the recorded chunks and call count beside the returned payload. Tables
 * that look at chunks clear them between cases. The last group opens and closes event loops
 * itself, because the release of the invoker's resources is tied to the closing of a loop.
 */
#include "vesk_memory/knowledge/extractors/vesk_misc_text_to_graph_extractor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "knowledge/fake_graph_transformer.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using knowledge::testing::FakeGraphTransformer;
using knowledge::testing::ReleasableLMInvoker;
using test_support::run_task;
using vesk_inference::Message;
using vesk_inference::MessageRole;
using vesk_misc::GraphDocument;
using vesk_misc::GraphNode;
using vesk_misc::GraphRelationship;

// Exposes the chunk id rule.
class ExtractorProbe : public VeskMiscTextToGraphExtractor {
 public:
  using VeskMiscTextToGraphExtractor::_build_chunk_id;
};

// The transformer must stay declared before the extractor: members are initialised in declaration
// order, and the extractor's initialiser uses the transformer.
class VeskMiscTextToGraphExtractorTest : public ::testing::Test {
 protected:
  // Runs the coroutine to its end, so a test gets a plain payload and an exception thrown inside
  // surfaces at the call.
  ExtractedGraphPayload extract(ExtractArgs args) { return run_task(extractor.extract(std::move(args))); }

  // Shared with the extractor, so what a test sets here after construction is what the next
  // extraction meets.
  std::shared_ptr<FakeGraphTransformer> transformer = std::make_shared<FakeGraphTransformer>();
  VeskMiscTextToGraphExtractor extractor{transformer};
};

// Builds a message from separate parts, which the cases need for an empty part list and for JSON
// parts.
Message with_parts(MessageRole role, std::vector<vesk_inference::MessageContent> parts) {
  return {.role = role, .contents = std::move(parts)};
}

// The expected texts show two separators: parts of one message are joined by a space, messages by
// a newline, and each kept message opens with its role. A message whose parts all strip to nothing
// leaves no line, not even the role.
TEST_F(VeskMiscTextToGraphExtractorTest, ConversationText) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string text;
  } cases[] = {
      {"lines joined, texts stripped",
       {Message::user("  Ana works at Acme  "), Message::assistant("Noted.")},
       "user: Ana works at Acme\nassistant: Noted."},
      {"empty and blank messages skipped",
       {Message::system("   "), with_parts(MessageRole::USER, {}), Message::system("rules")},
       "system: rules"},
      {"parts: blank dropped, mapping key text, other mapping as sorted ASCII JSON",
       {with_parts(MessageRole::USER, {std::string(""), Json{{"text", "  word  "}},
                                       Json{{"b", 1}, {"a", "\u00e9"}}})},
       "user: word {\"a\": \"\\u00e9\", \"b\": 1}"},
      {"mapping keys in order text, content, value; blank ones passed over",
       {with_parts(MessageRole::USER, {Json{{"value", "v"}, {"content", " c "}, {"text", " "}}})},
       "user: c"},
      {"a mapping whose keys hold no text is serialised",
       {with_parts(MessageRole::USER, {Json{{"value", 5}}})},
       "user: {\"value\": 5}"},
      {"other JSON parts by their text form",
       {with_parts(MessageRole::USER, {Json(42), Json("  s  "), Json::array({1, "a"}), Json(true)})},
       "user: 42 s [1, 'a'] True"},
  };
  for (const auto& c : cases) {
    // The chunks are cleared so that the size check below counts this case's extraction alone.
    transformer->chunks.clear();
    extract({.messages = c.messages, .user_id = "u", .agent_id = "a"});
    // Stops the test before the index below could read an empty vector.
    ASSERT_EQ(transformer->chunks.size(), 1u) << c.name;
    EXPECT_EQ(transformer->chunks[0].content, c.text) << c.name;
  }
}

// The last part is the first 12 hex digits of the SHA-256 of the text; for "abc" the digest begins
// ba7816bf8f01. Equal user, agent and text therefore give an equal id.
TEST(VeskMiscTextToGraphExtractor, ChunkIdIsUserAgentAndDigestPrefix) {
  EXPECT_EQ(ExtractorProbe::_build_chunk_id("u", "a", "abc"), "kg:u:a:ba7816bf8f01");
}

TEST(VeskMiscTextToGraphExtractor, NullTransformerIsRefused) {
  try {
    VeskMiscTextToGraphExtractor extractor(nullptr);
    // Reached when the constructor accepts null; without it a missing exception would pass
    // unnoticed.
    FAIL() << "no error";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "transformer must be provided");
  }
}

TEST_F(VeskMiscTextToGraphExtractorTest, SourceIdAndMetadataRules) {
  const Json metadata = {{"app_id", "app-7"}};
  // The digest is taken over the joined text with its role prefix, so the input is "user: hi" and
  // not the bare "hi".
  const std::string generated = ExtractorProbe::_build_chunk_id("u", "a", "user: hi");
  struct Case {
    const char* name;
    // Unset and empty are told apart: both lead to the generated chunk id, but an empty one still
    // leaves a source_id key in the payload metadata.
    std::optional<std::string> source_id;
    std::optional<Json> metadata;
    std::string chunk_id;
    // What the transformer sees is the caller's metadata alone, or an empty object; the extractor
    // name and source id go into the payload's metadata instead.
    Json chunk_metadata;
    Json payload_metadata;
  } cases[] = {
      {"source id and metadata given", "kg-memory-row:m1", metadata, "kg-memory-row:m1", metadata,
       {{"extractor_name", "vesk_misc_lm_based_graph_transformer"},
        {"source_id", "kg-memory-row:m1"},
        {"source_metadata", metadata}}},
      {"empty source id: generated chunk id, key still present", "", std::nullopt, generated,
       Json::object(),
       {{"extractor_name", "vesk_misc_lm_based_graph_transformer"}, {"source_id", ""}}},
      {"empty metadata: no source_metadata", std::nullopt, Json::object(), generated, Json::object(),
       {{"extractor_name", "vesk_misc_lm_based_graph_transformer"}}},
  };
  for (const auto& c : cases) {
    transformer->chunks.clear();
    const auto payload = extract({.messages = {Message::user("hi")},
                                  .user_id = "u",
                                  .agent_id = "a",
                                  .metadata = c.metadata,
                                  .source_id = c.source_id});
    ASSERT_EQ(transformer->chunks.size(), 1u) << c.name;
    EXPECT_EQ(transformer->chunks[0].id, c.chunk_id) << c.name;
    EXPECT_EQ(transformer->chunks[0].metadata, c.chunk_metadata) << c.name;
    EXPECT_EQ(payload.metadata, c.payload_metadata) << c.name;
  }
}

TEST_F(VeskMiscTextToGraphExtractorTest, EmptyTextGivesMetadataOnlyWithoutACall) {
  // A document is ready on purpose: if the transformer were called after all, Ana would turn up in
  // the payload and fail the comparison below.
  transformer->documents = {{.nodes = {{.id = "Ana"}}}};
  const auto payload = extract({.messages = {Message::user("  "), with_parts(MessageRole::USER, {})},
                                .user_id = "u",
                                .agent_id = "a",
                                .metadata = Json{{"k", "v"}},
                                .source_id = "s"});
  EXPECT_EQ(transformer->calls, 0);
  // Comparing the whole payload also pins nodes, edges and facts as empty, while the source keys
  // are kept although nothing was extracted.
  EXPECT_EQ(payload, (ExtractedGraphPayload{.metadata = {{"extractor_name", "vesk_misc_lm_based_graph_transformer"},
                                                         {"source_id", "s"},
                                                         {"source_metadata", {{"k", "v"}}}}}));
}

TEST_F(VeskMiscTextToGraphExtractorTest, OnlyTheFirstDocumentIsUsedAndNoneGivesMetadataOnly) {
  // Ben stands in the second document and must not appear; Ana's properties come back as the
  // node's metadata.
  transformer->documents = {{.nodes = {{.id = "Ana", .type = "Person", .properties = {{"age", 30}}}}},
                            {.nodes = {{.id = "Ben"}}}};
  auto payload = extract({.messages = {Message::user("hi")}, .user_id = "u", .agent_id = "a"});
  EXPECT_EQ(payload.nodes, (std::vector<vesk_core::Node>{{.id = "Ana", .type = "Person", .metadata = {{"age", 30}}}}));

  transformer->documents.clear();
  payload = extract({.messages = {Message::user("hi")}, .user_id = "u", .agent_id = "a"});
  // Two calls show that the second payload is bare because the transformer returned nothing, not
  // because the call was skipped.
  EXPECT_EQ(transformer->calls, 2);
  EXPECT_EQ(payload, (ExtractedGraphPayload{.metadata = {{"extractor_name", "vesk_misc_lm_based_graph_transformer"}}}));
}

// An edge id is source id, type and target id joined by ':' exactly as given, spaces included. A
// fact uses stripped texts instead, and needs a label at both ends; an edge is still made when the
// fact is not.
TEST_F(VeskMiscTextToGraphExtractorTest, EdgesAndFacts) {
  const GraphNode ana{.id = "ana", .type = "Person", .properties = {{"name", " Ana "}}};
  // The blank name is passed over, so the label "Acme" is what the facts show.
  const GraphNode acme{.id = "acme", .type = "Org", .properties = {{"name", " "}, {"label", "Acme"}}};
  // With no properties the id serves as label: "b1" in the fact, while the edge keeps the spaces
  // around it.
  const GraphNode bare{.id = "  b1 "};
  const GraphNode nameless{.id = ""};
  struct Case {
    const char* name;
    GraphRelationship relationship;
    vesk_core::Edge edge;
    std::vector<std::string> facts;
  } cases[] = {
      {"label precedence: name, then label",
       {.source = ana, .target = acme, .type = "WORKS_AT", .properties = {{"since", 2021}}},
       {.id = "ana:WORKS_AT:acme", .source_id = "ana", .target_id = "acme", .type = "WORKS_AT",
        .metadata = {{"since", 2021}}},
       {"Ana -[WORKS_AT]-> Acme"}},
      {"missing target: id ends in ':', no fact",
       {.source = ana, .type = "KNOWS"},
       {.id = "ana:KNOWS:", .source_id = "ana", .target_id = "", .type = "KNOWS"},
       {}},
      {"spaced type kept in the edge, stripped in the fact",
       {.source = ana, .target = acme, .type = " WORKS AT "},
       {.id = "ana: WORKS AT :acme", .source_id = "ana", .target_id = "acme", .type = " WORKS AT "},
       {"Ana -[WORKS AT]-> Acme"}},
      {"default type; a node without properties is labelled by its stripped id",
       {.source = bare, .target = ana},
       {.id = "  b1 :Relationship:ana", .source_id = "  b1 ", .target_id = "ana", .type = "Relationship"},
       {"b1 -[Relationship]-> Ana"}},
      {"a node with neither label nor id gives no fact",
       {.source = nameless, .target = ana, .type = "KNOWS"},
       {.id = ":KNOWS:ana", .source_id = "", .target_id = "ana", .type = "KNOWS"},
       {}},
  };
  for (const auto& c : cases) {
    // The document lists relationships without nodes, so the edge ends and labels must come from
    // the relationship's own source and target.
    transformer->documents = {{.relationships = {c.relationship}}};
    const auto payload = extract({.messages = {Message::user("hi")}, .user_id = "u", .agent_id = "a"});
    EXPECT_EQ(payload.edges, std::vector<vesk_core::Edge>{c.edge}) << c.name;
    EXPECT_EQ(payload.facts, c.facts) << c.name;
  }
}

// The extractor does not merge repeats: a node listed twice and a relationship listed twice give
// two equal entries each, and the fact is repeated as well.
TEST_F(VeskMiscTextToGraphExtractorTest, DuplicatesPassThroughInOrder) {
  const GraphNode ana{.id = "Ana"};
  const GraphNode ben{.id = "Ben"};
  const GraphRelationship knows{.source = ana, .target = ben, .type = "KNOWS"};
  transformer->documents = {{.nodes = {ana, ana, ben}, .relationships = {knows, knows}}};
  const auto payload = extract({.messages = {Message::user("hi")}, .user_id = "u", .agent_id = "a"});
  ASSERT_EQ(payload.nodes.size(), 3u);
  EXPECT_EQ(payload.nodes[0], payload.nodes[1]);
  // Ana was built without a type, and comes out with the default one.
  EXPECT_EQ(payload.nodes[0].type, "Node");
  ASSERT_EQ(payload.edges.size(), 2u);
  EXPECT_EQ(payload.edges[0], payload.edges[1]);
  EXPECT_EQ(payload.facts, (std::vector<std::string>{"Ana -[KNOWS]-> Ben", "Ana -[KNOWS]-> Ben"}));
}

TEST_F(VeskMiscTextToGraphExtractorTest, TransformerErrorsReachTheCaller) {
  class FailingTransformer : public vesk_misc::BaseGraphTransformer {
    host::Task<std::vector<GraphDocument>> convert_to_graph_documents(std::vector<vesk_core::Chunk>) override {
      throw host::RuntimeError("model down");
      // Not reached, but its co_return makes this function a coroutine. Without it the throw would
      // happen at the plain call and not while the task runs.
      co_return std::vector<GraphDocument>{};
    }
  };
  VeskMiscTextToGraphExtractor failing(std::make_shared<FailingTransformer>());
  EXPECT_THROW(run_task(failing.extract({.messages = {Message::user("hi")}, .user_id = "u", .agent_id = "a"})),
               host::RuntimeError);
}

// ---- loop-close clean-up ------------------------------------------------------------------

class ExtractorCleanupTest : public VeskMiscTextToGraphExtractorTest {
 protected:
  // Lets a test choose the loop an extraction runs on. The messages are taken by value so that the
  // coroutine frame owns them until the task is run, after the caller's temporaries are gone.
  host::Task<void> extract_on(std::vector<Message> messages) {
    co_await extractor.extract({.messages = std::move(messages), .user_id = "u", .agent_id = "a"});
  }

  // Counts its releases. It takes no part until a test hands it to the transformer.
  std::shared_ptr<ReleasableLMInvoker> invoker = std::make_shared<ReleasableLMInvoker>();
};

TEST_F(ExtractorCleanupTest, RegisteredOnceAndRunWhenTheLoopCloses) {
  transformer->invoker = invoker;
  host::EventLoop loop;
  loop.run_until_complete(extract_on({}));  // empty text: registration is still attempted
  loop.run_until_complete(extract_on({Message::user("hi")}));
  // Two extractions have finished by now; the release waits for the close and does not follow each
  // call.
  EXPECT_EQ(invoker->releases, 0);
  loop.close();
  EXPECT_EQ(invoker->releases, 1);

  // Registered once in the extractor's life: a later loop gets nothing.
  host::EventLoop later;
  later.run_until_complete(extract_on({Message::user("hi")}));
  later.close();
  EXPECT_EQ(invoker->releases, 1);
}

TEST_F(ExtractorCleanupTest, ConcurrentFirstCallsRegisterOnce) {
  transformer->invoker = invoker;
  host::EventLoop loop;
  std::vector<host::Task<void>> calls;
  // The three tasks are created before the loop runs any of them, so none can rely on an earlier
  // one having finished its registration.
  for (int i = 0; i < 3; ++i) calls.push_back(extract_on({Message::user("hi")}));
  loop.run_until_complete(host::gather(std::move(calls)));
  // Each call did its own extraction; it is the clean-up registration that they share.
  EXPECT_EQ(transformer->calls, 3);
  loop.close();
  EXPECT_EQ(invoker->releases, 1);
}

TEST_F(ExtractorCleanupTest, RetriedWhileTheInvokerLacksTheCapability) {
  host::EventLoop loop;
  // Neither a missing invoker nor one without the release ability may use up the single
  // registration, or the capable invoker set later would never be released.
  transformer->invoker = nullptr;
  loop.run_until_complete(extract_on({Message::user("hi")}));
  transformer->invoker = std::make_shared<test_support::FakeLMInvoker>();  // no release_resources
  loop.run_until_complete(extract_on({Message::user("hi")}));
  // The null attribute shows that the two attempts left no callback list on the loop.
  EXPECT_EQ(loop.get_attribute("_vesk_memory_knowledge_cleanup_callbacks"), nullptr);

  transformer->invoker = invoker;
  loop.run_until_complete(extract_on({Message::user("hi")}));
  loop.close();
  EXPECT_EQ(invoker->releases, 1);
}

}  // namespace
}  // namespace vesk_memory::knowledge
