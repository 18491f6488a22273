/*
 * Checks how a query becomes a ranked list of graph seeds: the query goes to an extractor, and the
 * nodes that come back are normalised, filtered, freed of repeats, scored and cut to a limit. A
 * fake extractor takes the place of the language model. The test and the resolver share it, so its
 * nodes must be scripted before resolve runs, and its recorded calls are read afterwards. Since
 * resolve returns a task, each test drives it to its end with run_task.
 */
#include "vesk_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/hash.hpp"
#include "host/text.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::knowledge {
namespace {

using host::Json;
using test_support::run_task;

// Returns the scripted nodes and records every call.
class FakeExtractor : public BaseTextToGraphExtractor {
 public:
  // Returned unchanged on each call until a test replaces them, so loops over a table assign them
  // anew for each row.
  std::vector<vesk_core::Node> nodes;
  std::vector<ExtractArgs> calls;
  bool fail = false;

  host::Task<ExtractedGraphPayload> extract(ExtractArgs args) override {
    // Recorded before the failure check, so a call that fails is still counted.
    calls.push_back(args);
    // The function is a coroutine, so the error travels through its task to whoever awaits it and
    // doesn't leave the call directly.
    if (fail) throw host::RuntimeError("extraction failed");
    co_return ExtractedGraphPayload{.nodes = nodes};
  }
};

// Keeps the given order, which matters because seeds with equal scores come out in extraction
// order.
std::vector<vesk_core::Node> typed(std::vector<std::pair<std::string, std::string>> id_and_type) {
  std::vector<vesk_core::Node> nodes;
  for (auto& [id, type] : id_and_type) nodes.push_back({.id = id, .type = type});
  return nodes;
}

// Keeps the order of the seeds, so comparing the texts checks the ranking as well as the content.
std::vector<std::string> texts(const std::vector<KnowledgeSeed>& seeds) {
  std::vector<std::string> out;
  for (const auto& seed : seeds) out.push_back(seed.seed_text);
  return out;
}

class SeedResolverTest : public ::testing::Test {
 protected:
  std::vector<KnowledgeSeed> resolve(ResolveArgs args) { return run_task(resolver.resolve(std::move(args))); }

  // Must be declared before the resolver, whose initialiser reads it; members are initialised in
  // the order of their declaration.
  std::shared_ptr<FakeExtractor> extractor = std::make_shared<FakeExtractor>();
  TextToGraphKnowledgeSeedResolver resolver{{.extractor = extractor}};
};

TEST_F(SeedResolverTest, QueriesReachTheExtractorTrimmed) {
  // A blank query ends before the extractor is reached, which the empty call list confirms.
  EXPECT_TRUE(resolve({.query = "   "}).empty());
  EXPECT_TRUE(extractor->calls.empty());

  resolve({.query = "  Where is Acme?  "});
  ASSERT_EQ(extractor->calls.size(), 1u);
  const ExtractArgs& call = extractor->calls[0];
  ASSERT_EQ(call.messages.size(), 1u);
  EXPECT_EQ(call.messages[0], vesk_inference::Message::user("Where is Acme?"));
  EXPECT_EQ(call.user_id, "__knowledge_seed_resolver_user__");
  EXPECT_EQ(call.agent_id, "__knowledge_seed_resolver_agent__");
  EXPECT_FALSE(call.metadata.has_value());
  // The hash is taken from the trimmed query and cut to 12 hex digits. With the 9 characters of
  // "kg-query:" that makes the 21 checked below.
  EXPECT_EQ(call.source_id, "kg-query:" + host::sha256_hex("Where is Acme?").substr(0, 12));
  EXPECT_EQ(call.source_id->size(), 21u);
}

TEST_F(SeedResolverTest, SourceIdDependsOnTheTrimmedQueryOnly) {
  // The first two differ only in outer spaces and must share an id. The third differs in case and
  // must not, since the query is trimmed but not case-folded.
  for (const char* query : {"Acme", "  Acme ", "acme"}) resolve({.query = query});
  ASSERT_EQ(extractor->calls.size(), 3u);
  EXPECT_EQ(extractor->calls[0].source_id, extractor->calls[1].source_id);
  EXPECT_NE(extractor->calls[0].source_id, extractor->calls[2].source_id);
}

TEST_F(SeedResolverTest, CallerIdsAndMetadataArePassedOnButOnlyTheUserReachesTheSeeds) {
  extractor->nodes = typed({{"Acme", "Org"}});
  struct Case {
    const char* name;
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    std::optional<Json> metadata;
    std::string extractor_user;
    // Compared as a whole, so a key too many fails the row; that is how the agent id is shown to
    // stay out of the seeds.
    Json properties;
  } cases[] = {
      {"no user, blank app id", std::nullopt, std::nullopt, Json{{"app_id", "   "}},
       "__knowledge_seed_resolver_user__", {{"name", "Acme"}, {"graph_namespace", "memory"}}},
      {"user and trimmed app id, never the agent", "u1", "a1", Json{{"app_id", " app-7 "}, {"other", "x"}},
       "u1", {{"name", "Acme"}, {"graph_namespace", "memory"}, {"kg_user_id", "u1"}, {"app_id", "app-7"}}},
      {"empty user counts as absent; null app id ignored", "", "", Json{{"app_id", nullptr}},
       "__knowledge_seed_resolver_user__", {{"name", "Acme"}, {"graph_namespace", "memory"}}},
      // The graph stores only a text app id, so only a text one can find its nodes.
      {"a number app id is no app id", "u1", std::nullopt, Json{{"app_id", 7}},
       "u1", {{"name", "Acme"}, {"graph_namespace", "memory"}, {"kg_user_id", "u1"}}},
  };
  for (const auto& c : cases) {
    // The extractor lives through the whole table, so old calls are dropped to let the checks
    // below read this row's call at index 0.
    extractor->calls.clear();
    const auto seeds = resolve({.query = "Acme", .user_id = c.user_id, .agent_id = c.agent_id, .metadata = c.metadata});
    ASSERT_EQ(extractor->calls.size(), 1u) << c.name;
    EXPECT_EQ(extractor->calls[0].user_id, c.extractor_user) << c.name;
    // An empty agent id counts as absent, just like an empty user id, and gets the resolver's
    // placeholder.
    EXPECT_EQ(extractor->calls[0].agent_id, c.agent_id && !c.agent_id->empty() ? *c.agent_id
                                                                                : "__knowledge_seed_resolver_agent__")
        << c.name;
    // The extractor gets the metadata untouched, even a blank or numeric app_id. Only the seed's
    // properties use the cleaned value, where " app-7 " becomes "app-7".
    EXPECT_EQ(extractor->calls[0].metadata, c.metadata) << c.name;
    ASSERT_EQ(seeds.size(), 1u) << c.name;
    EXPECT_EQ(seeds[0].node_properties, c.properties) << c.name;
    EXPECT_EQ(seeds[0].source, "text_to_graph") << c.name;
    EXPECT_FALSE(seeds[0].score.has_value()) << c.name;
  }
}

TEST(SeedResolverLimits, TopKTable) {
  auto extractor = std::make_shared<FakeExtractor>();
  // Six distinct nodes are one more than the largest limit in the table, so each limit really cuts
  // something off.
  extractor->nodes = typed({{"Aa", "T"}, {"Bb", "T"}, {"Cc", "T"}, {"Dd", "T"}, {"Ee", "T"}, {"Ff", "T"}});
  TextToGraphKnowledgeSeedResolver resolver({.extractor = extractor, .default_top_k = 5});
  // Leaving top_k out is not the same as 0. Left out, the operation's own 3 applies although the
  // constructor was given 5; only an explicit 0 takes that 5. A negative value is raised to 1.
  struct Case {
    const char* name;
    ResolveArgs args;
    std::size_t count;
  } cases[] = {
      {"0 takes the constructor's value", {.query = "q", .top_k = 0}, 5},
      {"negative allows one", {.query = "q", .top_k = -2}, 1},
      {"omitted is the operation's 3", {.query = "q"}, 3},
      {"given", {.query = "q", .top_k = 4}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(run_task(resolver.resolve(c.args)).size(), c.count) << c.name;
}

TEST(SeedResolverLimits, ConstructionErrorsInOrder) {
  // The first row breaks both rules at once and expects the extractor's message, which fixes the
  // order of the two checks.
  struct Case {
    const char* name;
    TextToGraphKnowledgeSeedResolver::Options options;
    std::string message;
  } cases[] = {
      {"no extractor, even with a bad limit", {.extractor = nullptr, .default_top_k = 0},
       "extractor must be provided"},
      {"limit below 1", {.extractor = std::make_shared<FakeExtractor>(), .default_top_k = 0},
       "default_top_k must be at least 1"},
  };
  for (const auto& c : cases) {
    try {
      TextToGraphKnowledgeSeedResolver resolver(c.options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), c.message) << c.name;
    }
  }
}

// A node is dropped when nothing is left after stripping, when its text is a generic word, or when
// it merely repeats its own type. Both comparisons ignore case. "City" is dropped under the type
// "city" but kept under "Location", so it isn't generic in itself. Punctuation inside a name
// stays: "Acme, Inc." loses only the last dot.
TEST_F(SeedResolverTest, NormalisationAndDiscards) {
  struct Case {
    std::string id;
    std::string type;
    std::optional<std::string> seed;  // absent: discarded
  } cases[] = {
      {"  (Acme Corp.)  ", "Org", "Acme Corp"},
      {"--Acme   Corp--", "Org", "Acme Corp"},
      {"O'Brien", "Person", "O'Brien"},
      {"Acme, Inc.", "Org", "Acme, Inc"},
      {"\u201cAcme\u201d", "Org", "\u201cAcme\u201d"},  // curly quotes are not ASCII punctuation
      {"...", "Org", std::nullopt},
      {"", "Org", std::nullopt},
      {"Headquarters.", "Building", std::nullopt},
      {"PERSON", "Human", std::nullopt},
      {"City", "city", std::nullopt},
      {"City", "Location", "City"},
      {"City", "City ", "City"},  // the type is not trimmed
      {"Stra\u00dfe", "STRASSE", std::nullopt},  // full case folding
  };
  for (const auto& c : cases) {
    extractor->nodes = typed({{c.id, c.type}});
    const auto seeds = texts(resolve({.query = "q"}));
    EXPECT_EQ(seeds, c.seed ? std::vector<std::string>{*c.seed} : std::vector<std::string>{})
        << "'" << c.id << "' typed '" << c.type << "'";
  }
}

// Whitespace stripped, then ASCII punctuation, then the words joined by one space: written
// out step by step, as the reference every node id is checked against.
std::string normalised_step_by_step(const std::string& id) {
  // Whitespace has to go first, or it would shield punctuation behind it: " (Acme) " couldn't lose
  // its brackets. Whitespace uncovered by the second strip is taken care of by the split below.
  const std::string stripped = host::py_strip(host::py_strip(id), R"(!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~)");
  std::string joined;
  for (const auto& word : host::py_split(stripped)) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

TEST_F(SeedResolverTest, NormalisationAgreesWithStripThenSplitOnEveryMix) {
  // Letters, ASCII and other whitespace (NBSP, ideographic, em space, NEL, \x1c), ASCII and
  // other punctuation, non-ASCII letters and stray bytes, in every sequence of up to four.
  const std::vector<std::string> pieces = {"Ana", "\xc3\xa9", " ", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\x83",
                                           "\xc2\x85", "\x1c", "!", ".", "\xe2\x80\x9c", "\xff", "\xc3"};
  std::vector<std::string> ids = {""};
  for (int length = 1; length <= 4; ++length) {
    // The ids made in the previous round are the last 13^(length - 1) of the list. For length 2
    // the list holds 14, so the round starts at 14 - 13 = 1 and skips the empty id.
    const std::size_t from = ids.size() - static_cast<std::size_t>(std::pow(pieces.size(), length - 1));
    // Fixed before the loop, because the loop appends to the same list and would otherwise never
    // reach its end.
    const std::size_t to = ids.size();
    for (std::size_t i = from; i < to; ++i)
      for (const auto& piece : pieces) ids.push_back(ids[i] + piece);
  }
  int checked = 0;
  for (const auto& id : ids) {
    // No id built from these pieces can equal the type "Zz", so a node isn't dropped here for
    // repeating its type, and only an empty result may leave no seed.
    extractor->nodes = typed({{id, "Zz"}});
    const std::string expected = normalised_step_by_step(id);
    const auto seeds = texts(resolve({.query = "q", .top_k = 1}));
    if (expected.empty()) {
      EXPECT_TRUE(seeds.empty()) << host::py_repr_text(id);
    } else {
      ASSERT_EQ(seeds.size(), 1u) << host::py_repr_text(id);
      EXPECT_EQ(seeds[0], expected) << host::py_repr_text(id);
      ++checked;
    }
  }
  // Makes sure that some ids did yield a seed, so the test can't pass on empty results alone.
  EXPECT_GT(checked, 0);
}

TEST_F(SeedResolverTest, RepeatsKeepTheFirstForm) {
  // Each pair is equal once punctuation is stripped and case is folded, and the form met first is
  // kept. "Straße" leads the result because the longer text scores higher, not because of the
  // order here.
  extractor->nodes = typed({{"Alice", "Person"}, {"alice!", "Person"}, {"Stra\u00dfe", "Road"}, {"STRASSE", "Road"}});
  EXPECT_EQ(texts(resolve({.query = "q", .top_k = 10})), (std::vector<std::string>{"Stra\u00dfe", "Alice"}));
}

TEST(SeedResolverGenericValues, CustomValuesAddToTheBuiltIns) {
  auto extractor = std::make_shared<FakeExtractor>();
  extractor->nodes = typed({{"PROJECT", "Work"}, {"Person", "Role"}, {"Apollo", "Work"}});
  // The custom value is normalised like a node id, so "  Project! " matches "PROJECT". "Person" is
  // dropped too although the set doesn't name it, which shows that the built-in words stay in
  // force.
  TextToGraphKnowledgeSeedResolver resolver(
      {.extractor = extractor, .generic_seed_values = std::set<std::string>{"  Project! ", ""}});
  EXPECT_EQ(texts(run_task(resolver.resolve({.query = "q", .top_k = 10}))), std::vector<std::string>{"Apollo"});
}

TEST_F(SeedResolverTest, ScoringOrdersSeeds) {
  // The score grows with the length of the seed and gains 10 when the text occurs anywhere in the
  // query, even inside a word: "art" is found in "party" and gets 3 + 10 + 1 = 14, ahead of the
  // longer "Zebra" with 5 + 1 = 6.
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> nodes;
    int top_k;
    std::vector<std::string> seeds;
  } cases[] = {
      // 11 + 10 + 3 + 1 = 25, 4 + 10 + 1 = 15, 6 + 1 = 7.
      {"the worked example", "Where does Alice Smith work at Acme?",
       {{"Berlin", "City"}, {"Acme", "Organization"}, {"Alice Smith", "Person"}}, 3,
       {"Alice Smith", "Acme", "Berlin"}},
      {"the limit keeps the best", "Where does Alice Smith work at Acme?",
       {{"Berlin", "City"}, {"Acme", "Organization"}, {"Alice Smith", "Person"}}, 2, {"Alice Smith", "Acme"}},
      // Berlin (7) sits between Hamburg (8) and Munich (7, a tie kept in extraction order).
      {"Berlin typed City scores 7", "q", {{"Munich", "City"}, {"Berlin", "City"}, {"Hamburg", "City"}}, 3,
       {"Hamburg", "Munich", "Berlin"}},
      {"ties keep extraction order", "q", {{"Bert", "Person"}, {"Anna", "Person"}, {"Carl", "Person"}}, 3,
       {"Bert", "Anna", "Carl"}},
      {"plain substring match", "Who came to the party?", {{"Zebra", "Animal"}, {"art", "Topic"}}, 2,
       {"art", "Zebra"}},
  };
  for (const auto& c : cases) {
    extractor->nodes = typed(c.nodes);
    EXPECT_EQ(texts(resolve({.query = c.query, .top_k = c.top_k})), c.seeds) << c.name;
  }
}

TEST_F(SeedResolverTest, ExtractorErrorsPropagate) {
  extractor->fail = true;
  // A failed extraction must reach the caller as the same kind of error and not look like a query
  // without seeds.
  EXPECT_THROW(resolve({.query = "Acme"}), host::RuntimeError);
}

}  // namespace
}  // namespace vesk_memory::knowledge
