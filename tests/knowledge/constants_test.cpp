/*
 * Pins the values of the knowledge constants and shows how the relational terms behave when
 * searched for in a query. A changed constant fails here by name.
 */
#include "vesk_memory/knowledge/constants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "host/text.hpp"

namespace vesk_memory::knowledge {
namespace {

TEST(KnowledgeConstants, StoragePrefixIsTheDefaultNamespace) {
  EXPECT_EQ(KG_DEFAULT_GRAPH_NAMESPACE, "memory");
  // Ties the two constants together, so changing the namespace alone fails even if the literal
  // above is updated.
  EXPECT_EQ(KG_STORAGE_ID_PREFIX, KG_DEFAULT_GRAPH_NAMESPACE);
  EXPECT_EQ(KG_STORAGE_ID_DELIMITER, ":");
}

TEST(KnowledgeConstants, ScoresAndSourceKinds) {
  EXPECT_EQ(DEFAULT_MEMORY_SCORE, 0.0);
  EXPECT_EQ(DEFAULT_KNOWLEDGE_SCORE, 0.0);
  EXPECT_EQ(IMPORTANT_MEMORY_BOOST, 0.25);
  EXPECT_EQ(RELATIONAL_QUERY_BOOST, 0.15);
  EXPECT_EQ(MEMORY_SOURCE_KIND_VALUE, "mem0");
  EXPECT_EQ(KG_SOURCE_KIND_VALUE, "kg");
}

// The relational test as hybrid retrieval applies it: a plain substring of the lower-cased
// query.
bool is_relational(std::string_view query) {
  // The search is case-sensitive, so "HOW" and "PATH" can match only after lowering. One term
  // found is enough.
  const std::string lowered = host::lower(query);
  return std::ranges::any_of(RELATIONAL_QUERY_TERMS, [&](std::string_view term) {
    return lowered.find(term) != std::string::npos;
  });
}

TEST(KnowledgeConstants, RelationalTermsMatchAsSubstrings) {
  struct Case {
    std::string_view query;
    bool relational;
  } cases[] = {
      {"Show my notes", true},  // "show" holds "how"
      {"HOW are Ana and Ben RELATED", true},
      {"Tell me about Ana", false},
      {"the shortest PATH", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relational(c.query), c.relational) << c.query;
}

}  // namespace
}  // namespace vesk_memory::knowledge
