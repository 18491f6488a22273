// HybridMemoryRetriever over recording fakes: both sides, their failures, the boosts, the
// merge order and the cut, and which ids count as retrieved memories.
#include "vesk_memory/knowledge/retrieval/hybrid_retrieval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/text.hpp"
#include "vesk_memory/clients/utils.hpp"
#include "knowledge/orchestration_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using orchestration_testing::ids_of;
using orchestration_testing::PagedMemoryClient;
using orchestration_testing::RecordingKnowledgeClient;
using orchestration_testing::RecordingSeedResolver;
using orchestration_testing::row;
using orchestration_testing::Rows;
using test_support::run_task;
using vesk_core::LogLevel;
using Ids = std::vector<std::string>;

vesk_core::Chunk scored(std::string id, std::optional<double> score, Json metadata = Json::object()) {
  return row(std::move(id), "text of " + id, std::move(metadata), score);
}

vesk_core::Chunk important(std::string id, std::optional<double> score) {
  return scored(std::move(id), score, {{"is_important", true}});
}

KnowledgeFact fact(std::string id, std::optional<double> score = std::nullopt) {
  return {.fact_id = id, .text = "fact " + id, .score = score};
}

std::vector<std::optional<double>> scores_of(const Rows& rows) {
  std::vector<std::optional<double>> out;
  for (const auto& r : rows) out.push_back(r.score);
  return out;
}

class HybridRetrievalTest : public ::testing::Test {
 protected:
  // A search that names no owner gets no facts, so one is named when a test leaves both out.
  std::pair<Rows, Ids> search(clients::SearchArgs args) {
    if (!args.user_id && !args.agent_id) args.user_id = "u";
    return search_as_given(std::move(args));
  }
  std::pair<Rows, Ids> search_as_given(clients::SearchArgs args) {
    HybridMemoryRetriever retriever(
        {.memory_client = client, .knowledge_client = graph, .seed_resolver = resolver});
    return run_task(retriever.search_with_memory_ids(std::move(args)));
  }

  std::shared_ptr<PagedMemoryClient> client = std::make_shared<PagedMemoryClient>();
  std::shared_ptr<RecordingKnowledgeClient> graph = std::make_shared<RecordingKnowledgeClient>();
  std::shared_ptr<RecordingSeedResolver> resolver = std::make_shared<RecordingSeedResolver>();
  test_support::LogCapture logs{"HybridMemoryRetriever"};
};

TEST_F(HybridRetrievalTest, AFailingSideContributesNothingAndIsLoggedInOrder) {
  const std::string memory_warning = "Memory retrieval failed for user_id=u agent_id=None: ValueError";
  const std::string knowledge_warning = "Knowledge retrieval failed for user_id=u agent_id=None: RuntimeError";
  struct Case {
    const char* name;
    bool memory_fails;
    bool resolver_fails;
    bool traverse_fails;
    Ids rows;
    Ids memory_ids;
    Ids warnings;
  };
  const Case cases[] = {
      {"traversal fails", false, false, true, {"m2", "m3", "m1"}, {"m2", "m3", "m1"}, {knowledge_warning}},
      {"seed resolution fails", false, true, false, {"m2", "m3", "m1"}, {"m2", "m3", "m1"}, {knowledge_warning}},
      {"memory fails", true, false, false, {"f1"}, {}, {memory_warning}},
      {"both fail", true, false, true, {}, {}, {memory_warning, knowledge_warning}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    client->answers["search"] = {scored("m1", 0.2), scored("m2", 0.9), scored("m3", 0.5)};
    client->errors.clear();
    if (c.memory_fails) client->errors["search"] = std::make_exception_ptr(host::ValueError("memory down"));
    resolver->error = c.resolver_fails ? std::make_exception_ptr(host::RuntimeError("graph down")) : nullptr;
    graph->traverse_error = c.traverse_fails ? std::make_exception_ptr(host::RuntimeError("graph down")) : nullptr;
    graph->facts = {fact("f1", -1.0)};
    auto [rows, ids] = search({.query = "tea", .user_id = "u"});
    EXPECT_EQ(ids_of(rows), c.rows);
    EXPECT_EQ(ids, c.memory_ids);
    EXPECT_EQ(logs.texts(LogLevel::warning), c.warnings);
  }
}

TEST_F(HybridRetrievalTest, NoOwnerMeansNoSeedsAndNoTraversalButTheMemoryRows) {
  const std::optional<std::string> blank = "";
  for (const auto& [user_id, agent_id] : {std::pair{std::optional<std::string>{}, std::optional<std::string>{}},
                                          std::pair{blank, blank}}) {
    client->answers["search"] = {scored("m1", 0.3)};
    graph->facts = {fact("f1")};
    auto [rows, ids] = search_as_given({.query = "How is Ana related to Bo", .user_id = user_id, .agent_id = agent_id});
    EXPECT_EQ(ids_of(rows), Ids{"m1"});
    EXPECT_TRUE(resolver->calls.empty());
    EXPECT_TRUE(graph->traversals.empty());
  }
}

TEST_F(HybridRetrievalTest, NoSeedsMeansNoTraversal) {
  resolver->seeds.clear();
  client->answers["search"] = {scored("m1", 0.3)};
  auto [rows, ids] = search({.query = "tea"});
  EXPECT_EQ(ids_of(rows), Ids{"m1"});
  EXPECT_TRUE(graph->traversals.empty());
}

TEST_F(HybridRetrievalTest, TopKDecidesTheKnowledgeCountAndTheCut) {
  struct Case {
    const char* name;
    std::optional<int> top_k;
    bool include_important;
    int knowledge_top_k;
    Ids rows;
  };
  // Regular rows r1 0.5, r2 0.3; facts f1 0.4, f2 0.1; important rows i1 0.0 (0.25 boosted),
  // i2 0.9 (1.15), i3 none (0.25).
  const Case cases[] = {
      {"absent: nothing cut", std::nullopt, false, 10, {"i2", "r1", "f1", "r2", "f2", "i1", "i3"}},
      {"absent with important: nothing cut", std::nullopt, true, 10, {"i2", "r1", "f1", "r2", "i1", "i3", "f2"}},
      {"zero", 0, false, 10, {}},
      {"zero with important: the important rows alone", 0, true, 10, {"i2", "i1", "i3"}},
      {"negative cuts like zero", -3, false, 10, {}},
      {"negative with important", -1, true, 10, {"i2", "i1", "i3"}},
      {"two", 2, false, 2, {"i2", "r1"}},
      {"two with important: best two plus every important row", 2, true, 2, {"i2", "r1", "f1", "i1", "i3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->searches.clear();
    resolver->calls.clear();
    graph->traversals.clear();
    client->answers["search"] = {scored("r1", 0.5), important("i1", 0.0), scored("r2", 0.3), important("i2", 0.9),
                                 important("i3", std::nullopt)};
    graph->facts = {fact("f1", 0.4), fact("f2", 0.1)};
    auto [rows, ids] = search({.query = "where", .user_id = "u", .top_k = c.top_k,
                               .include_important = c.include_important});
    EXPECT_EQ(ids_of(rows), c.rows);
    ASSERT_EQ(client->searches.size(), 1u);
    EXPECT_EQ(client->searches[0].top_k, c.top_k);
    EXPECT_EQ(client->searches[0].include_important, c.include_important);
    ASSERT_EQ(resolver->calls.size(), 1u);
    EXPECT_EQ(resolver->calls[0].top_k, c.knowledge_top_k);
    ASSERT_EQ(graph->traversals.size(), 1u);
    EXPECT_EQ(graph->traversals[0].top_k, c.knowledge_top_k);
    EXPECT_EQ(graph->traversals[0].depth, 2);
  }
}

TEST_F(HybridRetrievalTest, ImportanceFlagsBoostOnlyWhenImportantMemoriesAreAsked) {
  struct Case {
    Json flag;
    bool important;
  };
  const Case cases[] = {
      {true, true}, {" TRUE ", true}, {"True", true}, {"yes", false}, {"1", false},
      {1, false},   {false, false},   {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.dump());
    client->answers["search"] = {scored("m1", std::nullopt, {{"is_important", c.flag}})};
    graph->facts = {};
    for (bool include_important : {false, true}) {
      auto [rows, ids] = search({.query = "tea", .top_k = std::nullopt, .include_important = include_important});
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].score, include_important && c.important ? 0.25 : 0.0);
    }
  }
}

TEST_F(HybridRetrievalTest, RelationalQueriesBoostEveryFact) {
  struct Case {
    const char* query;
    bool relational;
  };
  const Case cases[] = {
      {"How is Ana related to Bo", true}, {"show my notes", true},    {"a PARAGRAPH", true},
      {"sympathy", true},                 {"where does Ana live", false}, {"tea", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    client->answers["search"] = {};
    graph->facts = {fact("f1"), fact("f2", 0.5)};
    auto [rows, ids] = search({.query = c.query});
    const double boost = c.relational ? 0.15 : 0.0;
    EXPECT_EQ(scores_of(rows), (std::vector<std::optional<double>>{0.5 + boost, boost}));
    EXPECT_EQ(rows[1].metadata["kg_source_kind"], "kg");
    EXPECT_EQ(rows[1].metadata["kg_fact_id"], "f1");
    EXPECT_TRUE(ids.empty());
  }
}

TEST_F(HybridRetrievalTest, ATiedFactComesAfterTheMemoryRow) {
  client->answers["search"] = {scored("m1", 0.15)};
  graph->facts = {fact("f1", 0.0)};
  auto [rows, ids] = search({.query = "show my notes"});
  EXPECT_EQ(ids_of(rows), (Ids{"m1", "f1"}));
  EXPECT_EQ(scores_of(rows), (std::vector<std::optional<double>>{0.15, 0.15}));
}

TEST_F(HybridRetrievalTest, MemoryIdsExcludeFactsAndCutRows) {
  struct Case {
    const char* name;
    Rows memory;
    std::vector<KnowledgeFact> facts;
    std::optional<int> top_k;
    Ids rows;
    Ids ids;
  };
  const Case cases[] = {
      {"facts and a cut row", {scored("m1", 0.9), scored("m2", 0.1)}, {fact("f1", 0.5)}, 2, {"m1", "f1"}, {"m1"}},
      {"repeated memory id, better score later", {scored("m1", 0.4), scored("m1", 0.6)}, {}, 10, {"m1"}, {"m1"}},
      {"repeated memory id, better score first", {scored("m1", 0.6), scored("m1", 0.4)}, {}, 10, {"m1"}, {"m1"}},
      // A fact carrying a memory row's id is that row's duplicate: the better one stays.
      {"fact with a memory id", {scored("m1", 0.2)}, {fact("m1", 0.7)}, 10, {"m1"}, {"m1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->answers["search"] = c.memory;
    graph->facts = c.facts;
    auto [rows, ids] = search({.query = "tea", .top_k = c.top_k});
    EXPECT_EQ(ids_of(rows), c.rows);
    EXPECT_EQ(ids, c.ids);
    if (std::string(c.name).starts_with("repeated")) EXPECT_EQ(rows[0].score, 0.6);
  }
}

// The merge the plain way: every fact made a row at once, both lists rescored, then merged,
// deduplicated and cut with the row utilities; the memory ids are the result's ids that a
// memory row holds, each once. The retriever, which makes a fact's row only when it is kept,
// must answer the same rows (metadata included), in the same order, with the same ids.
std::pair<Rows, Ids> reference_merge(Rows memory, std::vector<KnowledgeFact> facts, bool relational,
                                     std::optional<int> top_k, bool include_important) {
  const auto is_important = [](const vesk_core::Chunk& row) {
    const Json flag = row.metadata.is_object() ? row.metadata.value("is_important", Json()) : Json();
    return flag == true || (flag.is_string() && host::lower(host::py_strip(flag.get<std::string>())) == "true");
  };
  std::set<std::string> memory_ids;
  for (vesk_core::Chunk& row : memory) {
    if (!row.id.empty()) memory_ids.insert(row.id);
    row.score = row.score.value_or(0.0) + (include_important && is_important(row) ? 0.25 : 0.0);
  }
  Rows fact_rows;
  for (KnowledgeFact& f : facts) {
    f.score = f.score.value_or(0.0) + (relational ? 0.15 : 0.0);
    fact_rows.push_back(std::move(f).to_chunk());
  }
  const auto cut = [](Rows rows, int k) {
    rows.resize(std::min(rows.size(), static_cast<std::size_t>(std::max(k, 0))));
    return rows;
  };
  Rows result;
  if (!top_k) {
    result = clients::merge_and_dedupe_chunks(memory, fact_rows);
  } else if (!include_important) {
    result = cut(clients::merge_and_dedupe_chunks(memory, fact_rows), *top_k);
  } else {
    Rows regular;
    Rows important;
    for (vesk_core::Chunk& row : memory) (is_important(row) ? important : regular).push_back(row);
    result = clients::merge_and_dedupe_chunks(cut(clients::merge_and_dedupe_chunks(regular, fact_rows), *top_k),
                                              important);
  }
  Ids ids;
  for (const vesk_core::Chunk& row : result) {
    if (memory_ids.contains(row.id) && std::find(ids.begin(), ids.end(), row.id) == ids.end()) ids.push_back(row.id);
  }
  return {std::move(result), std::move(ids)};
}

// Equal rows, a NaN score equal to a NaN score.
bool same_rows(const Rows& a, const Rows& b) {
  const auto same_score = [](const std::optional<double>& x, const std::optional<double>& y) {
    if (!x || !y) return !x && !y;
    return (std::isnan(*x) && std::isnan(*y)) || *x == *y;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const vesk_core::Chunk& x, const vesk_core::Chunk& y) {
    return x.id == y.id && x.content == y.content && x.metadata == y.metadata && same_score(x.score, y.score);
  });
}

TEST_F(HybridRetrievalTest, TheMergeAgreesWithMakingEveryFactRowFirstOnGeneratedSearches) {
  // Small pools, so ids repeat within a side and across the two (a fact with a memory row's
  // id), rows lack ids (keyed by content, or by nothing), scores tie, are missing or NaN, flags
  // of importance come in every spelling, and facts bring metadata of their own (not an object,
  // or holding the entries their row sets, equal or not).
  const Ids ids = {"", "k1", "k2", "k3", "m1", "m2", "m3", "m4", "f1", "f2", "f3", "f4", "f5"};
  const std::vector<std::optional<std::string>> contents = {std::nullopt, "", "tea", " Tea ", "coffee", "water"};
  const std::vector<std::optional<double>> scores = {std::nullopt, 0.0, 0.1, 0.25, 0.5, 0.5, 0.9,
                                                     -0.2, std::numeric_limits<double>::quiet_NaN()};
  const std::vector<Json> memory_metadata = {Json::object(), {{"is_important", true}}, {{"is_important", " TRUE "}},
                                             {{"is_important", false}}, {{"role", "user"}}, Json()};
  const std::vector<Json> fact_metadata = {Json::object(), Json("text"), {{"kg_fact_id", "other"}, {"x", 1}},
                                           {{"kg_source_kind", "kg"}, {"kg_entities", {"Ana"}}}};
  const std::vector<std::optional<int>> top_ks = {std::nullopt, -1, 0, 1, 3, 40};
  std::uint64_t state = 2024;
  const auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((state >> 33) % bound);
  };
  for (int round = 0; round < 300; ++round) {
    Rows memory;
    for (std::size_t i = 0, n = next(25); i < n; ++i) {
      memory.push_back(row(ids[next(8)], contents[next(contents.size())], memory_metadata[next(memory_metadata.size())],
                           scores[next(scores.size())]));
    }
    std::vector<KnowledgeFact> facts;
    for (std::size_t i = 0, n = next(25); i < n; ++i) {
      const std::string id = next(3) == 0 ? ids[next(8)] : ids[next(ids.size())];
      facts.push_back({.fact_id = id,
                       .text = contents[next(contents.size())].value_or(""),
                       .score = scores[next(scores.size())],
                       .entities = next(2) == 0 ? std::vector<std::string>{} : std::vector<std::string>{"Ana"},
                       .metadata = fact_metadata[next(fact_metadata.size())]});
    }
    const bool relational = next(2) == 0;
    const std::optional<int> top_k = top_ks[next(top_ks.size())];
    const bool include_important = next(2) == 0;
    SCOPED_TRACE(::testing::Message() << "search " << round << ": " << memory.size() << " memory rows, "
                                    << facts.size() << " facts, top_k " << (top_k ? std::to_string(*top_k) : "none")
                                    << (include_important ? ", important asked" : ""));
    client->answers["search"] = memory;
    graph->facts = facts;
    const auto [rows, memory_ids] =
        search({.query = relational ? "how" : "tea", .top_k = top_k, .include_important = include_important});
    const auto [expected_rows, expected_ids] = reference_merge(memory, facts, relational, top_k, include_important);
    EXPECT_TRUE(same_rows(rows, expected_rows)) << "got " << ::testing::PrintToString(ids_of(rows)) << ", expected "
                                                << ::testing::PrintToString(ids_of(expected_rows));
    EXPECT_EQ(memory_ids, expected_ids);
  }
}

TEST_F(HybridRetrievalTest, SearchReturnsTheRowsAlone) {
  client->answers["search"] = {scored("m1", 0.3)};
  graph->facts = {fact("f1", 0.2)};
  HybridMemoryRetriever retriever({.memory_client = client, .knowledge_client = graph, .seed_resolver = resolver});
  EXPECT_EQ(ids_of(run_task(retriever.search({.query = "tea", .user_id = "u", .metadata = Json{{"k", "v"}}}))),
            (Ids{"m1", "f1"}));
  // The knowledge side gets the query, the owner and the metadata.
  ASSERT_EQ(resolver->calls.size(), 1u);
  EXPECT_EQ(resolver->calls[0].query, "tea");
  EXPECT_EQ(resolver->calls[0].user_id, "u");
  EXPECT_EQ(resolver->calls[0].metadata, (Json{{"k", "v"}}));
  EXPECT_EQ(graph->traversals[0].seeds, resolver->seeds);
  EXPECT_EQ(graph->traversals[0].metadata, (Json{{"k", "v"}}));
}


// Each side holds its call until the other side's call has arrived, so a search that ran the
// sides one after the other would leave the first one waiting (its guard then fails it, and
// the search answers without that side). The memory side meets the seed resolution, the
// slower chain's first call; a side that fails after meeting is still reported as before, and
// both calls have ended by the time the search returns.
class MeetingPoint {
 public:
  host::Task<void> arrive(host::Event& mine, host::Event& other) {
    ++started;
    mine.set();
    // A guard against a hang, not a timing: a working search meets at once.
    co_await host::wait_for(other.wait(), std::chrono::seconds(30));
    ++ended;
  }
  host::Event memory_arrived;
  host::Event resolve_arrived;
  int started = 0;
  int ended = 0;
};

class MeetingMemoryClient : public PagedMemoryClient {
 public:
  explicit MeetingMemoryClient(MeetingPoint& point) : _point(point) {}
  host::Task<Rows> search(clients::SearchArgs args) override {
    co_await _point.arrive(_point.memory_arrived, _point.resolve_arrived);
    co_return co_await PagedMemoryClient::search(std::move(args));
  }

 private:
  MeetingPoint& _point;
};

class MeetingSeedResolver : public RecordingSeedResolver {
 public:
  explicit MeetingSeedResolver(MeetingPoint& point) : _point(point) {}
  host::Task<std::vector<KnowledgeSeed>> resolve(ResolveArgs args) override {
    co_await _point.arrive(_point.resolve_arrived, _point.memory_arrived);
    co_return co_await RecordingSeedResolver::resolve(std::move(args));
  }

 private:
  MeetingPoint& _point;
};

TEST(HybridRetrievalOverlap, TheMemorySearchAndTheSeedResolutionAreInFlightTogether) {
  struct Case {
    const char* name;
    bool memory_fails;
    bool traverse_fails;
    Ids rows;
    Ids warnings;
  };
  const std::string memory_warning = "Memory retrieval failed for user_id=u agent_id=None: ValueError";
  const std::string knowledge_warning = "Knowledge retrieval failed for user_id=u agent_id=None: RuntimeError";
  const Case cases[] = {
      {"both answer", false, false, {"m1", "f1"}, {}},
      {"memory fails after meeting", true, false, {"f1"}, {memory_warning}},
      {"traversal fails after meeting", false, true, {"m1"}, {knowledge_warning}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs{"HybridMemoryRetriever"};
    MeetingPoint point;
    auto client = std::make_shared<MeetingMemoryClient>(point);
    auto resolver = std::make_shared<MeetingSeedResolver>(point);
    auto graph = std::make_shared<RecordingKnowledgeClient>();
    client->answers["search"] = {scored("m1", 0.9)};
    if (c.memory_fails) client->errors["search"] = std::make_exception_ptr(host::ValueError("memory down"));
    graph->facts = {fact("f1", 0.1)};
    graph->traverse_error = c.traverse_fails ? std::make_exception_ptr(host::RuntimeError("graph down")) : nullptr;
    HybridMemoryRetriever retriever({.memory_client = client, .knowledge_client = graph, .seed_resolver = resolver});
    auto [rows, ids] = run_task(retriever.search_with_memory_ids({.query = "tea", .user_id = "u"}));
    EXPECT_EQ(ids_of(rows), c.rows);
    EXPECT_EQ(logs.texts(LogLevel::warning), c.warnings);
    EXPECT_EQ(point.started, 2);
    EXPECT_EQ(point.ended, 2);
    EXPECT_EQ(graph->traversals.size(), 1u);
  }
}

}  // namespace
}  // namespace vesk_memory::knowledge
