// The knowledge orchestrator's delete and delete by query: what is captured before the
// memory delete, what the memory client is asked to delete, and which contributions follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "knowledge/orchestration_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using orchestration_testing::ids_of;
using orchestration_testing::PagedMemoryClient;
using orchestration_testing::RecordingExtractor;
using orchestration_testing::RecordingKnowledgeClient;
using orchestration_testing::row;
using orchestration_testing::Rows;
using test_support::run_task;
using vesk_core::LogLevel;
using Ids = std::vector<std::string>;

const std::set<MemoryScope> BOTH_SCOPES{MemoryScope::USER, MemoryScope::ASSISTANT};

class OrchestratorDeleteTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryKnowledgeOrchestrator> make(bool with_graph = true) {
    return std::make_shared<MemoryKnowledgeOrchestrator>(MemoryKnowledgeOrchestrator::Options{
        .memory_client = client,
        .text_to_graph_extractor = std::make_shared<RecordingExtractor>(),
        .knowledge_client = with_graph ? graph : nullptr});
  }

  // The source ids detached, in call order.
  Ids detached() const {
    Ids out;
    for (const auto& target : graph->deletes) out.push_back(target.source_id);
    return out;
  }

  // The memory client deletes exactly the rows it is asked for.
  void echo_deletes(Rows rows) { client->answers["delete"] = std::move(rows); }

  std::shared_ptr<PagedMemoryClient> client = std::make_shared<PagedMemoryClient>();
  std::shared_ptr<RecordingKnowledgeClient> graph = std::make_shared<RecordingKnowledgeClient>();
  test_support::LogCapture logs{"MemoryKnowledgeOrchestrator"};
};

Rows numbered_rows(int count, const char* prefix = "m") {
  Rows rows;
  for (int i = 0; i < count; ++i) rows.push_back(row(prefix + std::to_string(i)));
  return rows;
}

std::vector<Rows> pages_of(const Rows& rows) {
  std::vector<Rows> pages;
  for (std::size_t i = 0; i < rows.size(); i += 100)
    pages.emplace_back(rows.begin() + i, rows.begin() + std::min(rows.size(), i + 100));
  return pages;
}

TEST_F(OrchestratorDeleteTest, WithoutAKnowledgeClientBothDeletesOnlyDelegate) {
  client->answers["delete"] = {row("m1")};
  client->answers["delete_by_user_query"] = {row("m2")};
  auto orchestrator = make(false);
  clients::DeleteArgs args{.memory_ids = Ids{"m1", "m1"}, .user_id = "u", .metadata = Json{{"k", "v"}}};
  EXPECT_EQ(ids_of(run_task(orchestrator->delete_(args))), Ids{"m1"});
  clients::DeleteByUserQueryArgs query{.query = "tea", .agent_id = "a", .threshold = 0.5, .top_k = 2};
  EXPECT_EQ(ids_of(run_task(orchestrator->delete_by_user_query(query))), Ids{"m2"});

  EXPECT_EQ(client->calls, (Ids{"delete", "delete_by_user_query"}));
  EXPECT_EQ(client->deletes[0].memory_ids, args.memory_ids);
  EXPECT_EQ(client->deletes[0].metadata, args.metadata);
  EXPECT_EQ(client->query_deletes[0].query, "tea");
  EXPECT_EQ(client->query_deletes[0].top_k, 2);
  EXPECT_TRUE(graph->calls.empty());
}

TEST_F(OrchestratorDeleteTest, WhatIsCapturedDecidesWhatIsDeletedAndDetached) {
  struct Case {
    const char* name;
    clients::DeleteArgs args;
    Rows listed;                         // every page's rows, in order
    std::optional<Ids> expected_delete;  // ids the memory client is asked for; absent: caller's args
    bool lists;
  };
  const Case cases[] = {
      {"ids alone: no listing, distinct ids", {.memory_ids = Ids{"a", "a", "b"}}, {}, Ids{"a", "b"}, false},
      {"neither ids nor owner", {}, {}, std::nullopt, false},
      // An empty id list names no memory: nothing is captured (the owner's rows are not
      // listed), the client alone is asked (it deletes nothing), nothing is detached.
      {"an empty id list with an owner", {.memory_ids = Ids{}, .user_id = "u", .agent_id = "a"},
       {row("m0"), row("m1")}, std::nullopt, false},
      {"owner and ids: listed ids only", {.memory_ids = Ids{"m1", "zz"}, .user_id = "u"},
       {row("m0"), row("m1")}, Ids{"m1"}, true},
      {"owner alone: every listed row, repeats once", {.agent_id = "a"},
       {row("m0"), row("m1"), row("m0")}, Ids{"m0", "m1"}, true},
      // The listing missed every named row; the ids are still captured, so what the client
      // then deletes loses its contribution.
      {"owner and ids, none listed", {.memory_ids = Ids{"x1", "x1", "x2"}, .user_id = "u"},
       {row("m0")}, Ids{"x1", "x2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->calls.clear();
    client->deletes.clear();
    graph->deletes.clear();
    client->pages = {c.listed};
    Rows deleted;
    for (const std::string& id : c.expected_delete.value_or(Ids{})) deleted.push_back(row(id));
    echo_deletes(deleted);
    auto orchestrator = make();
    EXPECT_EQ(run_task(orchestrator->delete_(c.args)), deleted);

    EXPECT_EQ(!client->listings.empty() && client->calls.front() == "list_memories", c.lists);
    ASSERT_EQ(client->deletes.size(), 1u);
    const clients::DeleteArgs& sent = client->deletes[0];
    EXPECT_EQ(sent.memory_ids, c.expected_delete ? c.expected_delete : c.args.memory_ids);
    EXPECT_EQ(sent.user_id, c.args.user_id);
    EXPECT_EQ(sent.agent_id, c.args.agent_id);
    EXPECT_EQ(sent.scopes, c.args.scopes);
    Ids expected_detached;
    for (const std::string& id : c.expected_delete.value_or(Ids{})) expected_detached.push_back("kg-memory-row:" + id);
    EXPECT_EQ(detached(), expected_detached);
    client->listings.clear();
  }
}

// A blank memory id is no memory's id: the whole delete is refused, nothing listed, deleted or
// detached.
TEST_F(OrchestratorDeleteTest, ABlankMemoryIdIsRefusedBeforeAnythingIsDeleted) {
  auto orchestrator = make();
  for (const Ids& ids : {Ids{"a", "", "b"}, Ids{"", ""}, Ids{"a", " b"}}) {
    EXPECT_THROW(run_task(orchestrator->delete_(clients::DeleteArgs{.memory_ids = ids, .user_id = "u"})),
                 MemoryInputError);
  }
  EXPECT_TRUE(client->calls.empty());
  EXPECT_TRUE(graph->deletes.empty());
}

TEST_F(OrchestratorDeleteTest, TargetsCarryTheCapturedIdentityAndScopedMetadata) {
  auto orchestrator = make();
  // Ids alone: no identity, the request's metadata.
  echo_deletes({row("a")});
  clients::DeleteArgs by_id{.memory_ids = Ids{"a"}, .metadata = Json{{"app_id", "app"}, {"graph_namespace", "x"}}};
  run_task(orchestrator->delete_(by_id));
  ASSERT_EQ(graph->deletes.size(), 1u);
  EXPECT_EQ(graph->deletes[0], (KnowledgeDeleteTarget{.memory_id = "a",
                                                      .source_id = "kg-memory-row:a",
                                                      .metadata = {{"app_id", "app"}, {"graph_namespace", "memory"}}}));

  // Listed rows: the row's canonical identity and its own metadata.
  graph->deletes.clear();
  client->pages = {{row("m1", "x", {{"role", "assistant"}, {"source", "A"}, {"target", "U"}})}};
  echo_deletes({row("m1")});
  run_task(orchestrator->delete_({.user_id = "U"}));
  ASSERT_EQ(graph->deletes.size(), 1u);
  EXPECT_EQ(graph->deletes[0].user_id, "U");
  EXPECT_EQ(graph->deletes[0].agent_id, "A");
  EXPECT_EQ(graph->deletes[0].metadata,
            (Json{{"role", "assistant"}, {"source", "A"}, {"target", "U"}, {"graph_namespace", "memory"}}));
}

TEST_F(OrchestratorDeleteTest, CaptureCoversBothScopesWhenNoneAreGiven) {
  // The delete removes both scopes by default; the capture must see the assistant rows too.
  struct Case {
    std::optional<std::set<MemoryScope>> scopes;
    std::set<MemoryScope> captured;
  };
  const Case cases[] = {
      {std::nullopt, BOTH_SCOPES},
      {std::set{MemoryScope::ASSISTANT}, {MemoryScope::ASSISTANT}},
  };
  auto orchestrator = make();
  for (const Case& c : cases) {
    client->listings.clear();
    client->searches.clear();
    client->deletes.clear();
    run_task(orchestrator->delete_({.user_id = "u", .scopes = c.scopes}));
    ASSERT_EQ(client->listings.size(), 1u);
    EXPECT_EQ(client->listings[0].scopes, c.captured);
    EXPECT_EQ(client->listings[0].page_size, 100);

    client->answers["search"] = {row("m1")};
    run_task(orchestrator->delete_by_user_query({.query = "tea", .user_id = "u", .scopes = c.scopes}));
    ASSERT_EQ(client->searches.size(), 1u);
    EXPECT_EQ(client->searches[0].scopes, c.captured);
    // The delete itself keeps the caller's scopes.
    EXPECT_EQ(client->deletes.back().scopes, c.scopes);
  }
}

TEST_F(OrchestratorDeleteTest, TheListingWalksFullPagesAndStops) {
  struct Case {
    const char* name;
    std::vector<Rows> pages;
    bool same_page_every_time;
    std::vector<int> asked;
    std::size_t captured;
  };
  Rows hundred = numbered_rows(100);
  const Case cases[] = {
      {"250 rows", pages_of(numbered_rows(250)), false, {1, 2, 3}, 250},
      {"200 rows end on an empty third page", pages_of(numbered_rows(200)), false, {1, 2, 3}, 200},
      {"a short first page", {numbered_rows(99)}, false, {1}, 99},
      // A client that ignores `page` answers the same full page forever.
      {"a full page with no new id", {}, true, {1, 2}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->listings.clear();
    client->deletes.clear();
    client->pages = c.pages;
    client->every_page = c.same_page_every_time ? std::optional<Rows>(hundred) : std::nullopt;
    auto orchestrator = make();
    run_task(orchestrator->delete_({.user_id = "u"}));
    std::vector<int> asked;
    for (const auto& listing : client->listings) asked.push_back(listing.page);
    EXPECT_EQ(asked, c.asked);
    ASSERT_EQ(client->deletes.size(), 1u);
    EXPECT_EQ(client->deletes[0].memory_ids->size(), c.captured);
  }
}

// A delete answered to the caller leaves no contribution of what it deleted: every row the
// memory client reports deleted is detached, a captured row as captured, one the capture
// missed (a memory stored after it, which a scope delete that captured nothing still reaches)
// from the row as reported, its app scope included.
TEST_F(OrchestratorDeleteTest, EveryRowReportedDeletedIsDetachedCapturedOrNot) {
  struct Case {
    const char* name;
    Rows listed;
    Rows reported;
    std::optional<Ids> asked;  // the ids the memory client is asked for; absent: the whole scope
    Ids detached;
  };
  const Json app_scoped{{"app_id", "shop"}};
  const Case cases[] = {
      // m3 is reported twice, x was never captured, m2 is not reported.
      {"some captured", {row("m1"), row("m2"), row("m3")}, {row("m1"), row("m3"), row("x"), row("m3")},
       Ids{"m1", "m2", "m3"}, {"kg-memory-row:m1", "kg-memory-row:m3", "kg-memory-row:m3", "kg-memory-row:x"}},
      {"nothing captured", {}, {row("late", "Bo works at Beta", app_scoped)}, std::nullopt, {"kg-memory-row:late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->deletes.clear();
    graph->deletes.clear();
    client->pages = {c.listed};
    echo_deletes(c.reported);
    graph->fail_deletes_of = {"kg-memory-row:m1"};
    auto orchestrator = make();
    EXPECT_EQ(run_task(orchestrator->delete_({.user_id = "u"})), c.reported);
    ASSERT_EQ(client->deletes.size(), 1u);
    EXPECT_EQ(client->deletes[0].memory_ids, c.asked);
    Ids got = detached();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.detached);
    for (const KnowledgeDeleteTarget& target : graph->deletes) {
      if (target.memory_id == "late") EXPECT_EQ(target.metadata, (Json{{"app_id", "shop"}, {"graph_namespace", "memory"}}));
    }
  }
  EXPECT_EQ(logs.texts(LogLevel::warning),
            Ids{"Knowledge delete failed for memory_id=m1 source_id=kg-memory-row:m1: RuntimeError"});
}

TEST_F(OrchestratorDeleteTest, MemoryErrorsStopTheDeleteBeforeTheGraph) {
  auto orchestrator = make();
  client->errors["list_memories"] = std::make_exception_ptr(host::ValueError("listing down"));
  EXPECT_THROW(run_task(orchestrator->delete_({.user_id = "u"})), host::ValueError);
  EXPECT_TRUE(client->deletes.empty());

  client->errors.clear();
  client->pages = {{row("m1")}};
  client->errors["delete"] = std::make_exception_ptr(host::ValueError("delete down"));
  EXPECT_THROW(run_task(orchestrator->delete_({.user_id = "u"})), host::ValueError);
  EXPECT_TRUE(graph->calls.empty());
}

// A delete the memory client could not confirm whole: each memory it names deleted ("applied")
// among those this delete asked for loses its contribution, one the graph fails to detach
// included only in the warning; an unconfirmed memory may still stand and keeps its, and so
// does one the client names that this delete never asked for. The caller gets the client's
// error as raised.
TEST_F(OrchestratorDeleteTest, AnUnconfirmedDeleteDetachesWhatItNamesDeleted) {
  struct Case {
    const char* name;
    Rows listed;    // the owner's rows the capture lists
    Rows searched;  // what the search of a delete by query finds
    bool by_query;
    clients::DeleteArgs args;
    Ids applied;
  };
  const Case cases[] = {
      {"by ids", {}, {}, false, {.memory_ids = Ids{"a1", "a2", "u1"}}, {"a1", "stray", "a2"}},
      {"a scope with captured rows", {row("a1"), row("a2"), row("u1")}, {}, false, {.user_id = "u"},
       {"a1", "stray", "a2"}},
      // Nothing captured: the scope names whatever the client deleted in it, so every memory it
      // names deleted is the owner's.
      {"a scope that captured nothing", {}, {}, false, {.user_id = "u"}, {"a1", "a2"}},
      {"by query", {}, {row("a1"), row("a2"), row("u1")}, true, {}, {"a1", "stray", "a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph->deletes.clear();
    logs.clear();
    client->pages = {c.listed};
    client->answers["search"] = c.searched;
    const std::exception_ptr raised =
        clients::mem0_write_unconfirmed_error("memory.delete", "answer_lost", c.applied, {"u1"}, "no_answer");
    client->errors["delete"] = raised;
    graph->fail_deletes_of = {"kg-memory-row:a2"};
    auto orchestrator = make();
    try {
      if (c.by_query) {
        run_task(orchestrator->delete_by_user_query({.query = "tea", .user_id = "u"}));
      } else {
        run_task(orchestrator->delete_(c.args));
      }
      ADD_FAILURE() << "the delete was answered as done";
    } catch (const MemoryWriteUnconfirmedError& error) {
      const auto* sent = dynamic_cast<const MemoryWriteUnconfirmedError*>(host::as_base_exception(raised));
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(error.class_name(), "MemoryWriteUnconfirmedError");
      EXPECT_EQ(error.debug_info(), sent->debug_info());
    }
    Ids got = detached();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Ids{"kg-memory-row:a1", "kg-memory-row:a2"}));
    EXPECT_EQ(logs.texts(LogLevel::warning),
              Ids{"Knowledge delete failed for memory_id=a2 source_id=kg-memory-row:a2: RuntimeError"});
  }
}

// The error names at most so many ids while its count is whole: the ids it names are detached,
// and nothing is guessed of the rest.
TEST_F(OrchestratorDeleteTest, AnUnconfirmedDeleteOfMoreIdsThanTheErrorNamesDetachesTheNamedOnes) {
  const std::size_t named = clients::WRITE_UNCONFIRMED_IDS_NAMED;
  Ids asked;
  for (std::size_t i = 0; i <= named; ++i) asked.push_back("m" + std::to_string(i));
  client->errors["delete"] = clients::mem0_write_unconfirmed_error("memory.delete", "answer_lost", asked, {});
  auto orchestrator = make();
  EXPECT_THROW(run_task(orchestrator->delete_({.memory_ids = asked})), MemoryWriteUnconfirmedError);
  std::set<std::string> got;
  for (const KnowledgeDeleteTarget& target : graph->deletes) got.insert(target.memory_id);
  EXPECT_EQ(got.size(), named);
  EXPECT_FALSE(got.contains(asked.back()));
}

TEST_F(OrchestratorDeleteTest, DeleteByQueryDeletesWhatTheSearchFoundById) {
  auto orchestrator = make();
  // No owner: nothing is searched or deleted.
  EXPECT_TRUE(run_task(orchestrator->delete_by_user_query({.query = "tea"})).empty());
  EXPECT_TRUE(client->calls.empty());

  // Nothing found: nothing deleted.
  EXPECT_TRUE(run_task(orchestrator->delete_by_user_query({.query = "tea", .user_id = "u"})).empty());
  EXPECT_EQ(client->calls, Ids{"search"});

  client->answers["search"] = {row("m1"), row("m2"), row("m1")};
  echo_deletes({row("m1"), row("m2")});
  clients::DeleteByUserQueryArgs args{.query = "tea", .user_id = "u", .agent_id = "a",
                                      .metadata = Json{{"k", "v"}}, .threshold = 0.6, .top_k = 4};
  EXPECT_EQ(ids_of(run_task(orchestrator->delete_by_user_query(args))), (Ids{"m1", "m2"}));
  const clients::SearchArgs& searched = client->searches.back();
  EXPECT_EQ(searched.query, "tea");
  EXPECT_EQ(searched.metadata, (Json{{"k", "v"}}));  // the client's own search: not scoped
  EXPECT_EQ(searched.threshold, 0.6);
  EXPECT_EQ(searched.top_k, 4);
  EXPECT_TRUE(client->query_deletes.empty());
  const clients::DeleteArgs& sent = client->deletes.back();
  EXPECT_EQ(sent.memory_ids, (Ids{"m1", "m2"}));
  EXPECT_EQ(sent.user_id, "u");
  EXPECT_EQ(sent.agent_id, "a");
  EXPECT_EQ(sent.metadata, (Json{{"k", "v"}}));
  Ids got = detached();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Ids{"kg-memory-row:m1", "kg-memory-row:m2"}));
}

}  // namespace
}  // namespace vesk_memory::knowledge
