// The knowledge orchestrator's construction, add, search, listing and update over recording
// fakes.
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "knowledge/orchestration_fakes.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"
#include "vesk_memory/reranking/retrieval_reranker.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using orchestration_testing::ids_of;
using orchestration_testing::PagedMemoryClient;
using orchestration_testing::RecordingExtractor;
using orchestration_testing::RecordingKnowledgeClient;
using orchestration_testing::RecordingSeedResolver;
using orchestration_testing::row;
using orchestration_testing::Rows;
using test_support::run_task;
using vesk_core::LogLevel;

// Each test gets its own set of fakes, and every orchestrator that make() builds shares them. A
// test scripts a fake before a call and reads its recordings afterwards. Recordings pile up across
// calls and across orchestrators within one test, so loops over cases clear the lists they count.
class OrchestratorTest : public ::testing::Test {
 protected:
  // An orchestrator over the fakes; `graph_configured` false leaves out extractor and graph.
  std::shared_ptr<MemoryKnowledgeOrchestrator> make(bool graph_configured = true) {
    // The options take the pointers as they stand at this moment. Changing what a fake answers
    // still works after make(), but assigning a new `reranking` does not reach an orchestrator
    // built earlier. The seed resolver is left out together with the extractor and the graph.
    return std::make_shared<MemoryKnowledgeOrchestrator>(MemoryKnowledgeOrchestrator::Options{
        .memory_client = client,
        .retrieval_reranking_search = reranking,
        .text_to_graph_extractor = graph_configured ? extractor : nullptr,
        .knowledge_client = graph_configured ? graph : nullptr,
        .seed_resolver = graph_configured ? resolver : nullptr});
  }

  // Exact comparisons against this list also prove that no further warning was logged. Tests that
  // need silence at every level use logs.texts() instead.
  std::vector<std::string> warnings() const { return logs.texts(LogLevel::warning); }

  std::shared_ptr<PagedMemoryClient> client = std::make_shared<PagedMemoryClient>();
  std::shared_ptr<RecordingExtractor> extractor = std::make_shared<RecordingExtractor>();
  std::shared_ptr<RecordingKnowledgeClient> graph = std::make_shared<RecordingKnowledgeClient>();
  std::shared_ptr<RecordingSeedResolver> resolver = std::make_shared<RecordingSeedResolver>();
  // Null unless a test assigns it before make(), so reranking is off by default.
  std::shared_ptr<const clients::RetrievalRerankingSearch> reranking;
  test_support::LogCapture logs{"MemoryKnowledgeOrchestrator"};
};

// Checks the 36-character text form and its version digit: 8 hex digits, a hyphen, 4 hex digits
// and a hyphen fill indexes 0 to 13, so index 14 opens the third group. The size is tested first,
// which keeps that index in range for short values such as "batch-7".
bool is_uuid4(const Json& value) {
  return value.is_string() && value.get<std::string>().size() == 36 && value.get<std::string>()[14] == '4';
}

// ---- construction ---------------------------------------------------------------------------

TEST(MemoryKnowledgeOrchestratorConstruction, SeedResolverAndHybridRetrieverFollowTheCollaborators) {
  // `built` means the constructor made a resolver itself, `given` means it kept the one passed in.
  enum class Resolver { none, built, given };
  struct Case {
    bool extractor;
    bool knowledge_client;
    bool resolver_given;
    Resolver expected_resolver;
    bool hybrid;
  };
  // All eight combinations of the three flags. A given resolver is always kept; without one, an
  // extractor is enough to get one built, and a knowledge client alone is not. The hybrid
  // retriever needs a knowledge client and a resolver of either origin, so {false, true, true} has
  // it without an extractor while {true, false, true} does not.
  const Case cases[] = {
      {false, false, false, Resolver::none, false},
      {false, true, false, Resolver::none, false},
      {true, false, false, Resolver::built, false},
      {true, true, false, Resolver::built, true},  // as the memory manager builds it
      {false, false, true, Resolver::given, false},
      {true, false, true, Resolver::given, false},
      {false, true, true, Resolver::given, true},
      {true, true, true, Resolver::given, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.extractor << c.knowledge_client << c.resolver_given);
    auto given = std::make_shared<RecordingSeedResolver>();
    MemoryKnowledgeOrchestrator orchestrator(
        {.memory_client = std::make_shared<PagedMemoryClient>(),
         .text_to_graph_extractor = c.extractor ? std::make_shared<RecordingExtractor>() : nullptr,
         .knowledge_client = c.knowledge_client ? std::make_shared<RecordingKnowledgeClient>() : nullptr,
         .seed_resolver = c.resolver_given ? given : nullptr});
    switch (c.expected_resolver) {
      case Resolver::none: EXPECT_EQ(orchestrator.seed_resolver(), nullptr); break;
      case Resolver::built:
        // The cast yields null both for a missing resolver and for one of another kind, so this
        // one check covers presence and type.
        EXPECT_NE(dynamic_cast<TextToGraphKnowledgeSeedResolver*>(orchestrator.seed_resolver().get()), nullptr);
        break;
      // Compares addresses: the orchestrator must hold the very object passed in, not a wrapper or
      // a copy.
      case Resolver::given: EXPECT_EQ(orchestrator.seed_resolver(), given); break;
    }
    EXPECT_EQ(orchestrator.has_hybrid_retriever(), c.hybrid);
  }
}

TEST(MemoryKnowledgeOrchestratorConstruction, TheFactoryBuildsAnOrchestratorWithEveryCapability) {
  // Callers may receive the result through a base pointer and probe it for capabilities with
  // dynamic_cast, so the concrete class has to inherit publicly from each interface checked below.
  auto built = make_memory_knowledge_orchestrator({.memory_client = std::make_shared<PagedMemoryClient>()});
  EXPECT_NE(dynamic_cast<MemoryKnowledgeOrchestrator*>(built.get()), nullptr);
  EXPECT_NE(dynamic_cast<SearchWithMemoryIdsCapability*>(built.get()), nullptr);
  EXPECT_NE(dynamic_cast<memory_maintenance::MemoryMaintenanceMutationCoordinator*>(built.get()), nullptr);
}

// ---- canonical identity (seen through update) -----------------------------------------------

TEST_F(OrchestratorTest, UpdateRebuildsUnderTheCanonicalIdentityOfTheRow) {
  struct Case {
    const char* name;
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    // Metadata of the row the memory client returns from the update, not of the request.
    Json row_metadata;
    // Both absent: the identity is unresolved, so the replacement is skipped.
    std::optional<std::string> expected_user;
    // Dereferenced whenever `expected_user` is set, so a case must fill both or neither.
    std::optional<std::string> expected_agent;
  };
  // The row names its user twice: "other" directly, and "U" through its role, source and target.
  // The second must win.
  const Json assistant_row = {{"role", "assistant"}, {"source", "A"}, {"target", "U"}, {"user_id", "other"}};
  // A user row has the user in `source` and the agent in `target`; an assistant row has them the
  // other way round, so source A and target U give user U and agent A. When the request lacks an
  // agent, a complete role, source and target triple decides both ids, even over the given user:
  // U0 becomes S. With source S but no target there is no agent, and the whole identity stays
  // unresolved. Plain row ids serve as the fallback, trimmed.
  const Case cases[] = {
      {"both given win over the row", "u", "a", {{"user_id", "x"}, {"agent_id", "y"}}, "u", "a"},
      {"assistant row undoes the swap", std::nullopt, std::nullopt,
       {{"role", "assistant"}, {"source", "A"}, {"target", "U"}}, "U", "A"},
      {"partition replaces a found user", std::nullopt, std::nullopt, assistant_row, "U", "A"},
      {"row ids are trimmed", std::nullopt, std::nullopt, {{"user_id", "  ru "}, {"agent_id", " ra"}}, "ru", "ra"},
      {"an absent user beside a given agent", std::nullopt, "a", {{"user_id", "ru"}}, "ru", "a"},
      {"given user replaced by the partition", "U0", std::nullopt,
       {{"role", "user"}, {"source", "S"}, {"target", "T"}}, "S", "T"},
      {"no agent anywhere", "U0", std::nullopt, {{"role", "user"}, {"source", "S"}}, std::nullopt, std::nullopt},
      {"blank and numeric values count as absent", std::nullopt, std::nullopt,
       {{"user_id", "   "}, {"agent_id", 7}}, std::nullopt, std::nullopt},
  };
  auto orchestrator = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Extractions, deletions and warnings are counted per case below, so leftovers of the previous
    // case would fail the checks. `replaces` is not cleared, which is why it is read through
    // back().
    extractor->calls.clear();
    graph->deletes.clear();
    logs.clear();
    client->updated = row("m1", "Ana works at Acme", c.row_metadata);
    clients::UpdateArgs args{.memory_id = "m1", .user_id = c.user_id, .agent_id = c.agent_id};
    // The stored row comes back in both branches; failing to resolve an identity affects the graph
    // only.
    EXPECT_EQ(run_task(orchestrator->update(std::move(args))), client->updated);
    if (c.expected_user) {
      ASSERT_EQ(extractor->calls.size(), 1u);
      EXPECT_EQ(extractor->calls[0].user_id, *c.expected_user);
      EXPECT_EQ(extractor->calls[0].agent_id, *c.expected_agent);
      EXPECT_EQ(graph->replaces.back().user_id, c.expected_user);
      EXPECT_TRUE(graph->deletes.empty());
    } else {
      // Without an identity there is nobody to attribute facts to, so the text is not even sent
      // for extraction.
      EXPECT_TRUE(extractor->calls.empty());
      EXPECT_EQ(warnings(), std::vector<std::string>{"Knowledge replace skipped for memory_id=m1 because canonical "
                                                     "identity could not be resolved"});
      // The old contribution would keep stating what the row no longer can: it is detached.
      ASSERT_EQ(graph->deletes.size(), 1u);
      EXPECT_EQ(graph->deletes[0].source_id, "kg-memory-row:m1");
    }
  }
  // A blank given id names nobody: refused before the row or the graph is touched.
  extractor->calls.clear();
  graph->calls.clear();
  // A given id that is only whitespace differs from an absent one, which falls back to the row,
  // and from a blank id in the row, which merely counts as absent. Here it raises an input error
  // although the agent is valid.
  clients::UpdateArgs blank{.memory_id = "m1", .user_id = " \t", .agent_id = "a"};
  EXPECT_THROW(run_task(orchestrator->update(std::move(blank))), MemoryInputError);
  EXPECT_TRUE(extractor->calls.empty());
  EXPECT_TRUE(graph->calls.empty());
}

// ---- add --------------------------------------------------------------------------------------

TEST_F(OrchestratorTest, AddStampsTheNamespaceAndABatchSourceId) {
  struct Case {
    const char* name;
    std::optional<Json> metadata;
    Json expected_without_source;  // the memory client's metadata, "kg_source_id" aside
    // Also absent for the empty batch id, which must be replaced just like a missing one.
    std::optional<std::string> expected_source;  // absent: a fresh UUID
  };
  const Case cases[] = {
      {"no metadata", std::nullopt, {{"graph_namespace", "memory"}}, std::nullopt},
      {"caller batch id kept, namespace forced",
       Json{{"kg_source_id", "batch-7"}, {"graph_namespace", "other"}, {"team", "x"}},
       {{"team", "x"}, {"graph_namespace", "memory"}},
       "batch-7"},
      {"empty batch id replaced", Json{{"kg_source_id", ""}}, {{"graph_namespace", "memory"}}, std::nullopt},
  };
  auto orchestrator = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->adds.clear();
    const std::optional<Json> caller = c.metadata;
    clients::AddArgs args{.user_id = "u", .agent_id = "a", .metadata = c.metadata, .infer = false};
    run_task(orchestrator->add(std::move(args)));
    ASSERT_EQ(client->adds.size(), 1u);
    Json sent = client->adds[0].metadata.value();
    // Taken out before the rest is compared as a whole, because a generated id differs on every
    // run.
    const Json source = sent["kg_source_id"];
    sent.erase("kg_source_id");
    EXPECT_EQ(sent, c.expected_without_source);
    if (c.expected_source) EXPECT_EQ(source, *c.expected_source);
    else EXPECT_TRUE(is_uuid4(source)) << source;
    EXPECT_FALSE(client->adds[0].infer);
    EXPECT_EQ(c.metadata, caller);
  }
  // Without messages nothing is extracted.
  EXPECT_TRUE(extractor->calls.empty());
  EXPECT_TRUE(graph->calls.empty());
}

TEST_F(OrchestratorTest, AddBuildsOneContributionPerRowUnderItsRowSourceId) {
  // Both rows carry misleading values of their own: m1 a `kg_source_id` of "x", m2 a `memory_id`
  // of "y". Neither may survive into the graph.
  client->answers["add"] = {row("m1", "Ana works at Acme", {{"team", "row"}, {"kg_source_id", "x"}}),
                            row("m2", "Bo likes tea", {{"role", "assistant"}, {"memory_id", "y"}})};
  auto orchestrator = make();
  // The message "hi" only has to be present for ingestion to run. Its text does not reach the
  // extractor, which gets the stored content of the rows instead.
  clients::AddArgs args{.user_id = "u",
                        .agent_id = "a",
                        .messages = std::vector{vesk_inference::Message::user("hi")},
                        .scopes = std::set{MemoryScope::USER, MemoryScope::ASSISTANT},
                        .metadata = Json{{"team", "request"}, {"kg_source_id", "batch"}}};
  Rows rows = run_task(orchestrator->add(std::move(args)));

  // The rows come back as the memory client gave them; the merged metadata goes to the extractor
  // only.
  EXPECT_EQ(rows, client->answers["add"]);
  ASSERT_EQ(extractor->calls.size(), 2u);
  ASSERT_EQ(graph->upserts.size(), 2u);
  // The row's keys, the add metadata over them, then the row's own source id and memory id.
  const Json expected_metadata[] = {
      {{"team", "request"}, {"kg_source_id", "kg-memory-row:m1"}, {"graph_namespace", "memory"}, {"memory_id", "m1"}},
      {{"role", "assistant"}, {"memory_id", "m2"}, {"team", "request"}, {"kg_source_id", "kg-memory-row:m2"},
       {"graph_namespace", "memory"}},
  };
  // Index i refers to the same row in the extractor calls, the upserts and the returned rows, so
  // this also pins that rows are ingested in the order they were returned.
  for (int i = 0; i < 2; ++i) {
    const ExtractArgs& call = extractor->calls[i];
    const std::string id = i == 0 ? "m1" : "m2";
    EXPECT_EQ(call.source_id, "kg-memory-row:" + id);
    // The request's identity for every row, whatever its scope.
    EXPECT_EQ(call.user_id, "u");
    EXPECT_EQ(call.agent_id, "a");
    ASSERT_EQ(call.messages.size(), 1u);
    // The content is wrapped as a user message for m2 too, although its row has the assistant
    // role.
    EXPECT_EQ(call.messages[0], vesk_inference::Message::user(*rows[i].content));
    EXPECT_EQ(call.metadata, expected_metadata[i]);

    // The write must carry the same source id as its extraction. A later update of the row
    // replaces or deletes by that id, so a batch id here would leave the old facts out of its
    // reach.
    const GraphContribution& contribution = graph->upserts[i];
    EXPECT_EQ(contribution.source_id, "kg-memory-row:" + id);
    EXPECT_EQ(contribution.user_id, "u");
    EXPECT_EQ(contribution.metadata["kg_source_id"], "kg-memory-row:" + id);
    EXPECT_EQ(contribution.metadata["memory_id"], id);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(OrchestratorTest, AddSkipsIngestionWhenNothingCanBeIngested) {
  struct Case {
    const char* name;
    bool graph_configured;
    bool with_messages;
    Rows rows;
  };
  // Each case removes one thing ingestion needs. The last one holds three rows with a different
  // obstacle each: whitespace only, no content at all, and usable content under an empty id, from
  // which no row source id can be formed.
  const Case cases[] = {
      {"no messages", true, false, {row("m1")}},
      {"no graph configured", false, true, {row("m1")}},
      {"no rows", true, true, {}},
      {"blank content, missing content, empty id", true, true,
       {row("m1", " \n\t"), row("m2", std::nullopt), row("", "Ana works at Acme")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->answers["add"] = c.rows;
    auto orchestrator = make(c.graph_configured);
    clients::AddArgs args{.user_id = "u", .agent_id = "a"};
    if (c.with_messages) args.messages = std::vector{vesk_inference::Message::user("hi")};
    EXPECT_EQ(run_task(orchestrator->add(std::move(args))), c.rows);
    EXPECT_TRUE(extractor->calls.empty());
    EXPECT_TRUE(graph->calls.empty());
    // Having nothing to ingest is a normal outcome and not a failure, so no line is expected at
    // any level.
    EXPECT_TRUE(logs.texts().empty());
  }
}

TEST_F(OrchestratorTest, OneFailingRowLogsOneWarningAndEveryRowComesBack) {
  client->answers["add"] = {row("m1"), row("m2"), row("m3")};
  // The failing row sits in the middle: m1 shows that earlier work is kept, m3 that the loop goes
  // on after an error.
  extractor->fail_for = {"kg-memory-row:m2"};
  auto orchestrator = make();
  clients::AddArgs args{.user_id = "u", .agent_id = "a", .messages = std::vector{vesk_inference::Message::user("hi")}};
  EXPECT_EQ(ids_of(run_task(orchestrator->add(std::move(args)))), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"knowledge_ingestion_failed source_id=kg-memory-row:m2 error_type=ValueError"});
  // m2 failed during extraction, so no write was attempted for it.
  EXPECT_EQ(graph->calls, (std::vector<std::string>{"upsert:kg-memory-row:m1", "upsert:kg-memory-row:m3"}));

  // A failing graph store is logged the same way, by its own error kind.
  graph->fail_upserts_of = {"kg-memory-row:m1"};
  // With the extractor failure lifted, m2 succeeds and the store failure of m1 is the only cause
  // left for a warning. The old warning has to go as well, since the list is compared exactly.
  extractor->fail_for.clear();
  logs.clear();
  clients::AddArgs again{.user_id = "u", .agent_id = "a", .messages = std::vector{vesk_inference::Message::user("hi")}};
  EXPECT_EQ(run_task(orchestrator->add(std::move(again))).size(), 3u);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"knowledge_ingestion_failed source_id=kg-memory-row:m1 error_type=RuntimeError"});
}

TEST_F(OrchestratorTest, AMemoryClientErrorReachesTheCallerBeforeAnyGraphWork) {
  // The same error type is swallowed and logged when the extractor raises it for a row. From the
  // memory client it must propagate, because then there is no result to return.
  client->errors["add"] = std::make_exception_ptr(host::ValueError("memory down"));
  auto orchestrator = make();
  clients::AddArgs args{.user_id = "u", .agent_id = "a", .messages = std::vector{vesk_inference::Message::user("hi")}};
  EXPECT_THROW(run_task(orchestrator->add(std::move(args))), host::ValueError);
  EXPECT_TRUE(extractor->calls.empty());
  EXPECT_TRUE(logs.texts().empty());
}

// ---- search and listing ---------------------------------------------------------------------

std::shared_ptr<const clients::RetrievalRerankingSearch> reranking_search() {
  // The config holds a live invoker object beside its plain strings, so the section is built from
  // host values and not from JSON.
  host::Value section = host::Value::map(
      {{"provider", "vesk_retrieval_similarity"},
       {"config", host::Value::map({{"em_invoker", std::make_shared<test_support::FakeEMInvoker>()}})}});
  return std::make_shared<const clients::RetrievalRerankingSearch>(
      std::make_shared<const clients::RetrievalReranker>(section));
}

TEST_F(OrchestratorTest, SearchGoesToExactlyOneCollaborator) {
  struct Case {
    const char* name;
    bool graph_configured;
    bool reranking_configured;
    bool through_graph;
    bool through_reranking;  // the reranking search widens top_k and asks without rerank
  };
  const Case cases[] = {
      {"plain", false, false, false, false},
      {"reranking only", false, true, false, true},
      {"hybrid only", true, false, true, false},
      {"hybrid wins, reranking serves its memory side", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->searches.clear();
    resolver->calls.clear();
    // Must come before make(), which copies the pointer into the options.
    reranking = c.reranking_configured ? reranking_search() : nullptr;
    auto orchestrator = make(c.graph_configured);
    // Both entry points have to take the same route, hence two recorded searches per case.
    for (bool with_ids : {false, true}) {
      clients::SearchArgs args{.query = "tea", .user_id = "u", .top_k = 3, .rerank = true};
      if (with_ids) run_task(orchestrator->search_with_memory_ids(std::move(args)));
      else run_task(orchestrator->search(std::move(args)));
    }
    ASSERT_EQ(client->searches.size(), 2u);
    for (const clients::SearchArgs& sent : client->searches) {
      // The reranking search asks for twice the requested number, 3 becoming 6, and switches the
      // client's own rerank off. Without it both values pass through as given.
      EXPECT_EQ(sent.top_k, c.through_reranking ? 6 : 3);
      EXPECT_EQ(sent.rerank, !c.through_reranking);
      // The request carries no metadata, yet the namespace is added on every route.
      EXPECT_EQ(sent.metadata, (Json{{"graph_namespace", "memory"}}));
    }
    // One resolution for each of the two searches when the graph takes part.
    EXPECT_EQ(resolver->calls.size(), c.through_graph ? 2u : 0u);
  }
}

TEST_F(OrchestratorTest, SearchScopesACopyOfTheCallersMetadata) {
  const Json caller = {{"team", "x"}, {"graph_namespace", "other"}};
  auto orchestrator = make(false);
  // Threshold and top_k are set to absent explicitly; they must arrive absent and not be filled
  // with a default on the way.
  clients::SearchArgs args{.query = "tea", .metadata = caller, .threshold = std::nullopt, .top_k = std::nullopt};
  const clients::SearchArgs kept = args;
  run_task(orchestrator->search(std::move(args)));
  ASSERT_EQ(client->searches.size(), 1u);
  EXPECT_EQ(client->searches[0].metadata, (Json{{"team", "x"}, {"graph_namespace", "memory"}}));
  EXPECT_EQ(kept.metadata, caller);
  EXPECT_EQ(client->searches[0].threshold, std::nullopt);
  EXPECT_EQ(client->searches[0].top_k, std::nullopt);
}

TEST_F(OrchestratorTest, WithoutTheGraphEveryReturnedRowIdCountsOnce) {
  client->answers["search"] = {row("A"), row(""), row("B"), row("A")};
  auto orchestrator = make(false);
  auto [rows, ids] = run_task(orchestrator->search_with_memory_ids({.query = "tea"}));
  EXPECT_EQ(rows, client->answers["search"]);
  // A, "", B, A gives A and B: the empty id is dropped, the repeat counts once, and the order is
  // that of first appearance. The rows themselves are neither filtered nor deduplicated, so all
  // four come back.
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B"}));

  client->answers["search"] = {};
  auto [none, no_ids] = run_task(orchestrator->search_with_memory_ids({.query = "tea"}));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(no_ids.empty());

  client->errors["search"] = std::make_exception_ptr(host::ValueError("memory down"));
  EXPECT_THROW(run_task(orchestrator->search_with_memory_ids({.query = "tea"})), host::ValueError);
  EXPECT_THROW(run_task(orchestrator->search({.query = "tea"})), host::ValueError);
}

TEST_F(OrchestratorTest, ListingPassesTheCallersArgumentsUnchanged) {
  auto orchestrator = make();
  client->answers["list_memories"] = {row("m1")};
  client->every_page = client->answers["list_memories"];
  // Listing is the exception to namespace stamping: absent metadata stays absent and a foreign
  // namespace stays as the caller wrote it, whereas add, search and update force "memory".
  const std::optional<Json> metadatas[] = {std::nullopt, Json{{"graph_namespace", "other"}}};
  for (const auto& metadata : metadatas) {
    clients::ListMemoriesArgs args{.user_id = "u", .metadata = metadata, .keywords = Json("tea"), .page = 3, .page_size = 7};
    EXPECT_EQ(ids_of(run_task(orchestrator->list_memories(std::move(args)))), std::vector<std::string>{"m1"});
    const clients::ListMemoriesArgs& sent = client->listings.back();
    EXPECT_EQ(sent.metadata, metadata);
    EXPECT_EQ(sent.user_id, "u");
    EXPECT_EQ(sent.scopes, std::nullopt);
    EXPECT_EQ(sent.keywords, Json("tea"));
    EXPECT_EQ(sent.page, 3);
    EXPECT_EQ(sent.page_size, 7);
  }
  client->errors["list_memories"] = std::make_exception_ptr(host::ValueError("memory down"));
  EXPECT_THROW(run_task(orchestrator->list_memories({})), host::ValueError);
}

// ---- update ---------------------------------------------------------------------------------

TEST_F(OrchestratorTest, UpdateScopesTheMetadataAndRebuildsFromTheStoredRow) {
  // The request below names no user or agent, so the identity for the rebuild comes from this row.
  client->updated = row("m1", "Ana now works at Beta", {{"team", "row"}, {"only_row", "1"}, {"user_id", "u"},
                                                         {"agent_id", "a"}, {"graph_namespace", "old"}});
  auto orchestrator = make();
  const Json caller = {{"team", "request"}, {"graph_namespace", "other"}};
  clients::UpdateArgs args{.memory_id = "m1", .new_content = "Ana now works at Beta", .metadata = caller,
                           .is_important = true};
  EXPECT_EQ(run_task(orchestrator->update(std::move(args))), client->updated);

  ASSERT_EQ(client->updates.size(), 1u);
  // The memory client gets only the caller's keys plus the namespace; nothing from the stored row
  // is mixed in at this point.
  EXPECT_EQ(client->updates[0].metadata, (Json{{"team", "request"}, {"graph_namespace", "memory"}}));
  EXPECT_EQ(client->updates[0].new_content, "Ana now works at Beta");
  EXPECT_EQ(client->updates[0].is_important, true);
  ASSERT_EQ(extractor->calls.size(), 1u);
  // The extractor gets the merged view: `only_row` survives from the row, `team` is the request's,
  // the namespace turns from "old" to "memory", and the row's source id and memory id are added
  // last.
  EXPECT_EQ(extractor->calls[0].metadata, (Json{{"team", "request"}, {"only_row", "1"}, {"user_id", "u"},
                                                {"agent_id", "a"}, {"graph_namespace", "memory"},
                                                {"kg_source_id", "kg-memory-row:m1"}, {"memory_id", "m1"}}));
  // A single replace, with no separate delete or upsert around it.
  EXPECT_EQ(graph->calls, std::vector<std::string>{"replace:kg-memory-row:m1"});

  // Without metadata the memory client still gets the namespace.
  clients::UpdateArgs bare{.memory_id = "m1"};
  run_task(orchestrator->update(std::move(bare)));
  // Index 1, because `updates` still holds the first call of this test.
  EXPECT_EQ(client->updates[1].metadata, (Json{{"graph_namespace", "memory"}}));
}

TEST_F(OrchestratorTest, UpdateReturnsTheMemoryResultWhateverTheGraphDoes) {
  auto orchestrator = make();
  // Not found: no graph work.
  client->updated = std::nullopt;
  EXPECT_EQ(run_task(orchestrator->update({.memory_id = "m1"})), std::nullopt);
  EXPECT_TRUE(graph->calls.empty());

  // A failing graph write is logged; the row still comes back.
  client->updated = row("m1", "Ana works at Acme", {{"user_id", "u"}, {"agent_id", "a"}});
  // Makes the next replace fail. The identity in the row is complete, so the update gets as far as
  // the graph write.
  graph->replace_outcomes = {false};
  EXPECT_EQ(run_task(orchestrator->update({.memory_id = "m1"})), client->updated);
  // An exact match, so it also shows that the not-found update above logged no warning.
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "Knowledge replace failed for memory_id=m1 source_id=kg-memory-row:m1: RuntimeError"});

  // A memory error reaches the caller untouched.
  client->errors["update"] = std::make_exception_ptr(host::ValueError("memory down"));
  EXPECT_THROW(run_task(orchestrator->update({.memory_id = "m1"})), host::ValueError);
}

TEST_F(OrchestratorTest, AnUpdateThatBlanksTheRowDetachesItsOldContribution) {
  auto orchestrator = make();
  // User and agent are both present, so the deletion below follows from the blank content alone
  // and not from an unresolved identity.
  client->updated = row("m1", "   ", {{"user_id", "u"}, {"agent_id", "a"}, {"app_id", "app"}});
  EXPECT_EQ(run_task(orchestrator->update({.memory_id = "m1", .new_content = "   "})), client->updated);
  EXPECT_TRUE(extractor->calls.empty());
  ASSERT_EQ(graph->deletes.size(), 1u);
  // The target carries the row's whole metadata, `app_id` included, with the namespace set. Unlike
  // the metadata for an extraction, it has no `kg_source_id` or `memory_id` key; those travel as
  // fields of their own.
  EXPECT_EQ(graph->deletes[0], (KnowledgeDeleteTarget{.memory_id = "m1",
                                                      .source_id = "kg-memory-row:m1",
                                                      .user_id = "u",
                                                      .agent_id = "a",
                                                      .metadata = {{"user_id", "u"},
                                                                   {"agent_id", "a"},
                                                                   {"app_id", "app"},
                                                                   {"graph_namespace", "memory"}}}));

  graph->fail_deletes_of = {"kg-memory-row:m1"};
  EXPECT_EQ(run_task(orchestrator->update({.memory_id = "m1", .new_content = "   "})), client->updated);
  // Only the failed deletion warns. The successful one before it left no trace in this list, which
  // was never cleared.
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "Knowledge delete failed for memory_id=m1 source_id=kg-memory-row:m1: RuntimeError"});

  // Without the graph an update is the memory client's, but scoped.
  auto plain = make(false);
  // The graph fake is shared by the fixture and still holds the calls of the earlier updates, so
  // it is emptied before checking that `plain` adds none.
  graph->calls.clear();
  run_task(plain->update({.memory_id = "m1"}));
  EXPECT_TRUE(graph->calls.empty());
}

}  // namespace
}  // namespace vesk_memory::knowledge
