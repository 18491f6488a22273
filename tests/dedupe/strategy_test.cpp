// The embedding duplicate-candidate strategy over a scripted memory client.
#include "vesk_memory/dedupe/semantic/strategy.hpp"

#include <gtest/gtest.h>

#include <set>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/fake_memory_client.hpp"
#include "support/run_task.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::dedupe {
namespace {

using host::Json;
using test_support::run_task;
using vesk_core::Chunk;

// GoogleTest builds a new fixture for each test, so scripted answers, scripted errors and recorded
// calls do not leak between tests. Within one test the client is shared, and a loop has to clear
// the records itself.
class DedupeEmbeddingStrategy : public ::testing::Test {
 protected:
  std::vector<Chunk> find(const SemanticMemoryDedupeTarget& target, Chunk anchor, double threshold,
                          int top_k) {
    FindDuplicateCandidatesArgs args{.client = client, .target = target, .anchor = std::move(anchor),
                                     .threshold = threshold, .top_k = top_k};
    // run_task turns the task into a plain call: it returns the rows, and an exception raised in
    // the task reaches the test.
    return run_task(strategy.find_duplicate_candidates(std::move(args)));
  }

  test_support::FakeMemoryClient client;
  EmbeddingSemanticMemoryDedupeStrategy strategy;
};

SemanticMemoryDedupeTarget target_of(const char* scope, const char* user_id = "u1") {
  return SemanticMemoryDedupeTarget::create({{"scope", scope}, {"user_id", user_id}, {"agent_id", "a1"}});
}

TEST_F(DedupeEmbeddingStrategy, MakesOneSearchConfinedToThePartition) {
  struct Case {
    const char* scope;
    MemoryScope expected_scope;
    Json expected_filter;
    double threshold;
    int top_k;
  };
  const Case cases[] = {
      {"USER", MemoryScope::USER, {{"source", "u1"}, {"target", "a1"}}, 0.42, 1},
      {"ASSISTANT", MemoryScope::ASSISTANT, {{"source", "a1"}, {"target", "u1"}}, 0.9, 100},
  };
  for (const Case& c : cases) {
    // Without this, front() below would still be the USER search when the ASSISTANT case is
    // checked, and the list of calls would hold two entries.
    client.searches.clear();
    client.calls.clear();
    find(target_of(c.scope), Chunk{.id = "m1", .content = "likes green tea"}, c.threshold, c.top_k);

    // Exactly one call, a search, may have been made. A failure ends the test here, because
    // front() on an empty list is undefined.
    ASSERT_EQ(client.calls, std::vector<std::string>{"search"}) << c.scope;
    const clients::SearchArgs& search = client.searches.front();
    EXPECT_EQ(search.query, "likes green tea");
    EXPECT_EQ(search.user_id, "u1");
    EXPECT_EQ(search.agent_id, "a1");
    EXPECT_EQ(search.scopes, std::set<MemoryScope>{c.expected_scope});
    EXPECT_EQ(search.metadata, c.expected_filter);
    EXPECT_EQ(search.threshold, c.threshold);
    EXPECT_EQ(search.top_k, c.top_k);
    EXPECT_FALSE(search.include_important);
    EXPECT_FALSE(search.rerank);
  }
}

TEST_F(DedupeEmbeddingStrategy, ReturnsTheRowsExactlyAsSearched) {
  const Chunk anchor{.id = "m1", .content = "likes tea", .score = 1.0};
  // The rows include the anchor itself, a row without an id and a repeated m3. They must come back
  // in the same order with nothing removed, so a caller has to cope with such rows itself.
  const std::vector<Chunk> rows = {
      Chunk{.id = "m3", .content = "likes tea a lot", .score = 0.8},
      anchor,
      Chunk{.id = "", .content = "no id", .score = 0.7},
      Chunk{.id = "m3", .content = "likes tea a lot", .score = 0.8},
  };
  client.answers["search"] = rows;
  EXPECT_EQ(find(target_of("USER"), anchor, 0.65, 10), rows);
}

// A blank anchor has nothing to be compared by, and a memory client refuses a blank query: it
// has no candidates, and nothing is asked.
TEST_F(DedupeEmbeddingStrategy, ABlankAnchorHasNoCandidatesAndAsksNothing) {
  // Empty text, whitespace only and absent content count alike as blank.
  for (const std::optional<std::string>& content : {std::optional<std::string>(""), std::optional<std::string>("  \n"),
                                                    std::optional<std::string>()}) {
    client.searches.clear();
    EXPECT_TRUE(find(target_of("USER"), Chunk{.id = "m1", .content = content}, 0.5, 5).empty());
    EXPECT_TRUE(client.searches.empty());
  }
}

TEST_F(DedupeEmbeddingStrategy, ATargetThatCannotFilterRaisesBeforeAnySearch) {
  try {
    // A user id of two spaces leaves source and target unset, so building the filter throws. The
    // empty call list afterwards shows that this happens before the client is asked for anything.
    find(target_of("USER", "  "), Chunk{.id = "m1", .content = "x"}, 0.5, 5);
    ADD_FAILURE() << "searched without a source and target";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "source and target must be available for dedupe filtering");
  }
  EXPECT_TRUE(client.calls.empty());
}

TEST_F(DedupeEmbeddingStrategy, SearchErrorsPassThrough) {
  // The exception is held until the search raises it. The strategy must let it through, since an
  // empty result would look like an anchor without duplicates.
  client.errors["search"] = std::make_exception_ptr(host::RuntimeError("store down"));
  EXPECT_THROW(find(target_of("USER"), Chunk{.id = "m1", .content = "x"}, 0.5, 5), host::RuntimeError);
}

}  // namespace
}  // namespace vesk_memory::dedupe
