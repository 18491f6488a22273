// GraphDataStoreKnowledgeClient::traverse against a recording store: facts from traversal
// records, de-duplication, scope filters, top_k, concurrency; and the store's release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph_fake_store.hpp"
#include "host/async.hpp"
#include "host/event_loop.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"
#include "vesk_memory/knowledge/stores/graph_storage_rules.hpp"

namespace vesk_memory::knowledge {
namespace graph_client_traverse_test {
namespace {

using host::Json;
using graph_testing::FakeGraphStore;
using graph_testing::StoreCall;
using test_support::run_task;
namespace rules = graph_storage;

// The name serves both as the node property to look up and as the seed text, so a fact's
// kg_seed_text tells which seed brought it.
KnowledgeSeed seed(const char* name, const char* source = "text_to_graph") {
  return {.node_properties = {{"name", name}}, .seed_text = name, .source = source};
}

// The tests file a seed's prepared traversal under this text. It has to dump the same properties
// that seed() builds, or the result would be filed under a key that does not belong to that seed.
std::string seed_key(const char* name) { return Json({{"name", name}}).dump(); }

// Gives the properties a list of one owner key, replacing a list already there. The default null
// agent makes an owner with a user alone. A kg_user_id in the properties stays as it is, which
// lets a test set the two against each other.
Json owned(Json properties, const char* source, Json user, Json agent = nullptr) {
  properties["kg_owner_identity_keys"] = {rules::build_identity_key(source, user, agent)};
  return properties;
}

// Properties of a record whose primary owner is user "u" (records without owner keys).
Json of_u(Json properties) {
  // Added after the caller's own properties, so kg_user_id comes last among them; the metadata
  // order test counts on that place. With of_u({}) the result is an object holding just this key.
  properties["kg_user_id"] = "u";
  return properties;
}

// Keeps the order of the facts, so comparing the result checks their order as well as their texts.
std::vector<std::string> texts_of(const std::vector<KnowledgeFact>& facts) {
  std::vector<std::string> out;
  for (const KnowledgeFact& fact : facts) out.push_back(fact.text);
  return out;
}

// Ann's traversal has relationships, so its three nodes serve to name the ends and "Unlinked"
// gives no fact. Cat's has none, so its two nodes become the facts. Two and two, in seed order,
// make the four below.
TEST(GraphClientTraverse, TurnsRelationshipsOrElseNodesIntoFacts) {
  auto store = std::make_shared<FakeGraphStore>();
  // Kept in a variable because the expected fact id further down is the hash of this whole record.
  // The end 4:9 is deliberately absent from the nodes.
  const Json unnamed_relationship = {{"type", ""}, {"properties", of_u({})}, {"start_node", "4:2"}, {"end_node", "4:9"}};
  const Json zero_node = {{"id", 0}, {"properties", of_u({})}};
  // The linked nodes carry no owner, yet the facts are kept: a relationship fact is scoped by the
  // relationship's own properties. Node 4:1 has both a name and an id property and is shown by its
  // name; 4:2 has no name and is shown by its id property.
  store->traversals[seed_key("Ann")] = {
      .nodes = {{{"id", "4:1"}, {"properties", {{"id", "memory:u:person:ann"}, {"name", "Ann"}}}},
                {{"id", "4:2"}, {"properties", {{"id", "memory:u:person:bob"}}}},
                {{"id", "4:3"}, {"properties", {{"name", "Unlinked"}}}}},
      .relationships = {{{"id", "5:1"}, {"type", "KNOWS"}, {"properties", of_u({{"w", 1}})}, {"start_node", "4:1"}, {"end_node", "4:2"}},
                        unnamed_relationship}};
  store->traversals[seed_key("Cat")] = {.nodes = {{{"id", 12}, {"properties", of_u({{"name", "Cat"}})}}, zero_node}};
  GraphDataStoreKnowledgeClient client(store);
  const auto facts = run_task(client.traverse({.seeds = {seed("Ann"), seed("Cat", "heuristic")}, .user_id = "u"}));

  ASSERT_EQ(facts.size(), 4u);
  EXPECT_EQ(facts[0].fact_id, "5:1");
  EXPECT_EQ(facts[0].text, "Ann -[KNOWS]-> memory:u:person:bob");
  EXPECT_EQ(facts[0].entities, (std::vector<std::string>{"Ann", "memory:u:person:bob"}));
  EXPECT_EQ(facts[0].relations, std::vector<std::string>{"KNOWS"});
  EXPECT_EQ(facts[0].path, (std::vector<std::string>{"Ann", "KNOWS", "memory:u:person:bob"}));
  EXPECT_EQ(facts[0].score, 0.0);
  EXPECT_EQ(facts[0].source, "kg");
  EXPECT_EQ(facts[0].metadata["w"], 1);
  EXPECT_EQ(facts[0].metadata["kg_fact_id"], "5:1");
  EXPECT_EQ(facts[0].metadata["kg_seed_text"], "Ann");
  EXPECT_EQ(facts[0].metadata["kg_seed_source"], "text_to_graph");
  // The raw record keeps the store's identifiers, where the text and path above hold the resolved
  // names.
  EXPECT_EQ(facts[0].metadata["kg_raw_record"]["start_node"], "4:1");
  // Without a type, RELATED_TO; without an id, the record's hash; a missing end, "None".
  EXPECT_EQ(facts[1].text, "memory:u:person:bob -[RELATED_TO]-> None");
  EXPECT_EQ(facts[1].fact_id, rules::hash_record(unnamed_relationship));
  // A result without relationships gives node facts; store id 0 counts as missing.
  EXPECT_EQ(facts[2].fact_id, "node:12");
  EXPECT_EQ(facts[2].text, "Cat");
  EXPECT_EQ(facts[2].relations, std::vector<std::string>{});
  EXPECT_EQ(facts[3].fact_id, "node:" + rules::hash_record(zero_node));
  // Zero is passed over when the fact id is made, but it still supplies the text, as this node has
  // neither a name nor an id property.
  EXPECT_EQ(facts[3].text, "0");
}

// A fact's metadata: the record's properties in their order, then the fact's keys in theirs;
// a property named as a fact key keeps its place and takes the fact's value.
TEST(GraphClientTraverse, FactMetadataIsThePropertiesThenTheFactKeys) {
  struct Case {
    const char* name;
    Json properties;
    std::vector<std::string> keys;
  };
  // The order in which the client is expected to add its keys. A new fact key has to be entered
  // here at its own place, as the comparison below is by position.
  const std::vector<std::string> fact_keys = {"kg_raw_record", "kg_source_kind", "kg_fact_id", "kg_entities",
                                              "kg_relations",  "kg_path",        "kg_seed_text", "kg_seed_source"};
  // Appends the fact keys to the expected property keys, passing over those in left_out. These
  // already stand among the properties and would otherwise be expected twice.
  auto then_fact_keys = [&](std::vector<std::string> keys, const std::vector<std::string>& left_out = {}) {
    for (const std::string& k : fact_keys)
      if (std::find(left_out.begin(), left_out.end(), k) == left_out.end()) keys.push_back(k);
    return keys;
  };
  // Both cases end with ten keys. In the first, w and kg_user_id are followed by all eight fact
  // keys. In the second, four property keys include kg_path and kg_seed_source, so six fact keys
  // remain to be added.
  const Case cases[] = {
      {"no fact key among the properties", of_u({{"w", 1}}), then_fact_keys({"w", "kg_user_id"})},
      {"fact keys among the properties", of_u({{"kg_path", "stale"}, {"w", 1}, {"kg_seed_source", "old"}}),
       then_fact_keys({"kg_path", "w", "kg_seed_source", "kg_user_id"}, {"kg_path", "kg_seed_source"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeGraphStore>();
    const Json relationship = {{"id", "5:1"}, {"type", "KNOWS"}, {"properties", c.properties},
                               {"start_node", "4:1"}, {"end_node", "4:2"}};
    store->traversals[seed_key("Ann")] = {.nodes = {{{"id", "4:1"}, {"properties", {{"name", "Ann"}}}},
                                                    {{"id", "4:2"}, {"properties", {{"name", "Bob"}}}}},
                                          .relationships = {relationship}};
    GraphDataStoreKnowledgeClient client(store);
    const auto facts = run_task(client.traverse({.seeds = {seed("Ann")}, .user_id = "u"}));
    ASSERT_EQ(facts.size(), 1u);
    std::vector<std::string> keys;
    // Walks the metadata in its stored order, so a key that moved, went missing or was added fails
    // the comparison.
    for (const auto& [name, value] : facts[0].metadata.items()) keys.push_back(name);
    EXPECT_EQ(keys, c.keys);
    const Json& metadata = facts[0].metadata;
    // The record is kept unchanged: in the second case its properties still say "stale" and "old",
    // while the metadata's own kg_path and kg_seed_source hold the fact's values.
    EXPECT_EQ(metadata["kg_raw_record"], relationship);
    EXPECT_EQ(metadata["kg_path"], Json({"Ann", "KNOWS", "Bob"}));
    EXPECT_EQ(metadata["kg_seed_source"], "text_to_graph");
    EXPECT_EQ(metadata["kg_entities"], Json({"Ann", "Bob"}));
    EXPECT_EQ(metadata["w"], 1);
  }
}

// The two nodes differ in store id, and their names in case and outer blanks, yet "Ann" and " ANN
// " count as one fact. The copy of the seed listed first is the one that stays.
TEST(GraphClientTraverse, KeepsTheFirstSeedsCopyOfARepeatedFact) {
  auto store = std::make_shared<FakeGraphStore>();
  const vesk_datastore::GraphTraversal same = {.nodes = {{{"id", "4:1"}, {"properties", of_u({{"name", "Ann"}})}}}};
  store->traversals[seed_key("first")] = same;
  store->traversals[seed_key("second")] = {.nodes = {{{"id", "4:7"}, {"properties", of_u({{"name", " ANN "}})}}}};
  GraphDataStoreKnowledgeClient client(store);
  const auto facts = run_task(client.traverse({.seeds = {seed("first"), seed("second")}, .user_id = "u"}));
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].metadata["kg_seed_text"], "first");
}

// Were repeats dropped first, node 4:1 would claim the content "Tea", 4:2 would go as its repeat,
// and the owner filter would then remove 4:1, leaving u1 with nothing.
TEST(GraphClientTraverse, FiltersByOwnersBeforeDroppingRepeats) {
  auto store = std::make_shared<FakeGraphStore>();
  // The same fact twice: first owned by u2 only, then by u1. u1 must still get it.
  store->traversals[seed_key("a")] = {.nodes = {{{"id", "4:1"}, {"properties", owned({{"name", "Tea"}}, "s2", "u2")}}}};
  store->traversals[seed_key("b")] = {.nodes = {{{"id", "4:2"}, {"properties", owned({{"name", "Tea"}}, "s1", "u1")}}}};
  GraphDataStoreKnowledgeClient client(store);
  const auto facts = run_task(client.traverse({.seeds = {seed("a"), seed("b")}, .user_id = "u1"}));
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].fact_id, "node:4:2");
}

// Fixes the order of the three steps: scope and metadata filters, then repeats, then top_k. A fact
// stopped at one step must not use up anything in the steps after it.
TEST(GraphClientTraverse, OnlyKeptFactsTakeAContentOrCountTowardsTopK) {
  struct Case {
    const char* name;
    TraverseArgs args;
    std::vector<std::string> fact_ids;
  };
  auto store = std::make_shared<FakeGraphStore>();
  // "Tea" of app y, then the same content of app x, then "Cake" of app x.
  store->traversals[seed_key("a")] = {.nodes = {{{"id", "4:1"}, {"properties", of_u({{"name", "Tea"}, {"app_id", "y"}})}}}};
  store->traversals[seed_key("b")] = {.nodes = {{{"id", "4:2"}, {"properties", of_u({{"name", "Tea"}, {"app_id", "x"}})}},
                                                {{"id", "4:3"}, {"properties", of_u({{"name", "Cake"}, {"app_id", "x"}})}}}};
  GraphDataStoreKnowledgeClient client(store);
  const std::vector<KnowledgeSeed> seeds = {seed("a"), seed("b")};
  // Under app x, 4:1 is refused, so 4:2 is the first "Tea" and fills a top_k of 1. Without the
  // filter 4:1 is kept, 4:2 is its repeat although the app ids differ, and 4:3 takes the second
  // place of a top_k of 2.
  const Case cases[] = {
      {"a refused copy leaves its content to a later one",
       {.seeds = seeds, .user_id = "u", .metadata = Json{{"app_id", "x"}}}, {"node:4:2", "node:4:3"}},
      {"a refused fact takes no room",
       {.seeds = seeds, .user_id = "u", .metadata = Json{{"app_id", "x"}}, .top_k = 1}, {"node:4:2"}},
      {"a repeat takes no room", {.seeds = seeds, .user_id = "u", .top_k = 2}, {"node:4:1", "node:4:3"}},
      {"the first top_k in order", {.seeds = seeds, .user_id = "u", .top_k = 1}, {"node:4:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const KnowledgeFact& fact : run_task(client.traverse(c.args))) ids.push_back(fact.fact_id);
    EXPECT_EQ(ids, c.fact_ids);
  }
}

// One set of nodes is read under many scopes. A user and an agent may be matched by different
// owner keys of the same node, while an agent given without a user reaches just the rows that have
// no user.
TEST(GraphClientTraverse, ScopesFactsByEveryOwnerAndByMetadata) {
  struct Case {
    const char* name;
    TraverseArgs args;
    std::vector<std::string> texts;
  };
  auto store = std::make_shared<FakeGraphStore>();
  // The plain owner fields name u2 and a2, while the keys below also name u1 and a1, so a match
  // for u1 can come from the keys alone. The last key, "bad", does not parse and must not spoil
  // the other two.
  Json shared = {{"name", "Shared"}, {"kg_user_id", "u2"}, {"kg_agent_id", "a2"}, {"app_id", "x"}};
  shared["kg_owner_identity_keys"] = {rules::build_identity_key("s1", "u1", "a1"),
                                      rules::build_identity_key("s2", "u2", "a2"), "bad"};
  store->traversals[seed_key("s")] = {
      .nodes = {{{"id", "4:1"}, {"properties", shared}},
                // Owner keys that do not name u3 exclude it even though kg_user_id does.
                {{"id", "4:2"}, {"properties", owned({{"name", "Keys win"}, {"kg_user_id", "u3"}}, "s3", "u9")}},
                // No keys and no kg_source_id: judged by kg_user_id and kg_agent_id alone.
                {{"id", "4:3"}, {"properties", {{"name", "Legacy"}, {"kg_user_id", "u3"}, {"kg_agent_id", "a3"}}}},
                {{"id", "4:4"}, {"properties", {{"name", "Numbered"}, {"kg_user_id", "u3"}, {"rank", 1}}}},
                // A row of agent a1 without a user.
                {{"id", "4:5"}, {"properties", owned({{"name", "Agent only"}}, "s4", nullptr, "a1")}},
                // Owned by nobody.
                {{"id", "4:6"}, {"properties", {{"name", "Orphan"}}}}}};
  GraphDataStoreKnowledgeClient client(store);
  const auto s = seed("s");
  // For u1 with a2, the user comes from the s1 key and the agent from the s2 key. The filter " x "
  // matches the stored "x" because the app id is trimmed, but the text "1" does not match the
  // number 1 in rank. An empty metadata object filters nothing, and for u3 top_k 1 keeps the first
  // of two.
  const Case cases[] = {
      {"no identity finds nothing", {.seeds = {s}}, {}},
      {"empty ids are no identity", {.seeds = {s}, .user_id = "", .agent_id = ""}, {}},
      {"either owner of a shared node", {.seeds = {s}, .user_id = "u1"}, {"Shared"}},
      {"the other owner", {.seeds = {s}, .user_id = "u2", .agent_id = "a2"}, {"Shared"}},
      {"keys over kg_user_id", {.seeds = {s}, .user_id = "u3"}, {"Legacy", "Numbered"}},
      {"agent of another owner", {.seeds = {s}, .user_id = "u1", .agent_id = "a2"}, {"Shared"}},
      {"an agent alone: only its rows without a user", {.seeds = {s}, .agent_id = "a1"}, {"Agent only"}},
      {"an empty user is no user", {.seeds = {s}, .user_id = "", .agent_id = "a1"}, {"Agent only"}},
      {"an agent whose rows all have users", {.seeds = {s}, .agent_id = "a3"}, {}},
      {"metadata exact", {.seeds = {s}, .user_id = "u1", .metadata = Json{{"app_id", "x"}}}, {"Shared"}},
      {"app id resolved as stored", {.seeds = {s}, .user_id = "u1", .metadata = Json{{"app_id", " x "}}}, {"Shared"}},
      {"another app", {.seeds = {s}, .user_id = "u1", .metadata = Json{{"app_id", "y"}}}, {}},
      {"metadata kinds differ", {.seeds = {s}, .user_id = "u3", .metadata = Json{{"rank", "1"}}}, {}},
      {"empty metadata", {.seeds = {s}, .user_id = "u3", .metadata = Json::object()}, {"Legacy", "Numbered"}},
      {"top_k", {.seeds = {s}, .user_id = "u3", .top_k = 1}, {"Legacy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts_of(run_task(client.traverse(c.args))), c.texts);
  }
}

// The number of warnings shows how far the key list was read, since a key that does not parse logs
// one when it is reached.
TEST(GraphClientTraverse, ReadsOwnerKeysInOrderOnlyUntilTheScopeIsKnown) {
  struct Case {
    const char* name;
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    bool kept;
    std::size_t skipped_keys;  // warnings for keys that do not parse
  };
  auto store = std::make_shared<FakeGraphStore>();
  Json properties = {{"name", "Tea"}};
  // The good key stands between two bad ones. Stopping at it gives one warning, and reading to the
  // end gives two. "[1]" is valid JSON but not an object, and counts as bad too. For u1 with a9
  // the user is found at the second key, but the agent is still open, so the third is read.
  properties["kg_owner_identity_keys"] = {"not json", rules::build_identity_key("s1", "u1", "a1"), "[1]"};
  store->traversals[seed_key("s")] = {.nodes = {{{"id", "4:1"}, {"properties", properties}}}};
  GraphDataStoreKnowledgeClient client(store);
  const Case cases[] = {
      {"the second key settles it", "u1", std::nullopt, true, 1},
      {"user and agent from one key", "u1", "a1", true, 1},
      {"an agent no key names: every key read", "u1", "a9", false, 2},
      {"a user no key names: every key read", "u9", std::nullopt, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that warnings from an earlier case are not counted again.
    test_support::LogCapture logs;
    const auto facts = run_task(client.traverse({.seeds = {seed("s")}, .user_id = c.user_id, .agent_id = c.agent_id}));
    EXPECT_EQ(facts.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning).size(), c.skipped_keys);
  }
}

// Owner keys are read in place when written as the client writes them, and through the JSON
// reader otherwise: both readings must scope a fact alike, null and empty ids included.
TEST(GraphClientTraverse, OwnerKeysInTheWrittenFormAndAnyOtherScopeAlike) {
  struct Owner {
    Json user;
    Json agent;
  };
  auto other_form = [](const Owner& owner) {
    // Another order, blanks and an escape: no longer the written form, the same JSON.
    std::string key = Json({{"user_id", owner.user}, {"source_id", "s1"}, {"agent_id", owner.agent}}).dump(1);
    const std::size_t quote = key.find("\"s1\"");
    return key.replace(quote, 4, R"("\u00731")");
  };
  // Null and empty ids are both here because they are written differently, and "u 1" with "a/1"
  // brings a blank and a slash into the values. Six owners against six scopes make 36 comparisons.
  const Owner owners[] = {{"u1", "a1"}, {"u1", nullptr}, {nullptr, "a1"}, {"", "a1"}, {"u1", ""}, {"u 1", "a/1"}};
  const std::pair<std::optional<std::string>, std::optional<std::string>> scopes[] = {
      {"u1", std::nullopt}, {"u1", "a1"}, {"u1", "a2"}, {std::nullopt, "a1"}, {"u2", std::nullopt}, {"u 1", "a/1"}};
  for (const Owner& owner : owners) {
    const std::string written = rules::build_identity_key("s1", owner.user, owner.agent);
    // These two checks hold up the whole test: the first form must be readable in place and the
    // second must not. If both took the same reader, equal results would prove nothing.
    ASSERT_TRUE(rules::read_written_identity_key(written).has_value()) << written;
    ASSERT_FALSE(rules::read_written_identity_key(other_form(owner)).has_value());
    for (const auto& [user_id, agent_id] : scopes) {
      SCOPED_TRACE(written + " for " + user_id.value_or("no user") + "/" + agent_id.value_or("no agent"));
      std::vector<std::size_t> kept;
      for (const std::string& key : {written, other_form(owner)}) {
        auto store = std::make_shared<FakeGraphStore>();
        Json properties = {{"name", "Tea"}};
        properties["kg_owner_identity_keys"] = {key};
        store->traversals[seed_key("s")] = {.nodes = {{{"id", "4:1"}, {"properties", properties}}}};
        GraphDataStoreKnowledgeClient client(store);
        kept.push_back(run_task(client.traverse({.seeds = {seed("s")}, .user_id = user_id, .agent_id = agent_id})).size());
      }
      // Checks that the two readings agree, not which answer is right; the expected scope of a
      // fact is pinned by the tests above.
      EXPECT_EQ(kept[0], kept[1]);
    }
  }
}

// Relationship ends are found among the nodes by store identifier: integers and texts stay
// apart, a later node with one identifier replaces an earlier, and an identifier of any other
// kind finds no node.
TEST(GraphClientTraverse, FindsRelationshipEndsByIdentifierOfEitherKind) {
  auto store = std::make_shared<FakeGraphStore>();
  // The largest unsigned 64-bit value does not fit a signed one, so a lookup that narrowed
  // identifiers to signed integers would change it.
  const Json huge = Json(18446744073709551615ULL);
  auto named = [](const char* name) { return of_u({{"name", name}}); };
  // In r1 the number 1 finds "Uno", which replaced "One", and the text "1" finds "Text one". In r2
  // the end 1.5 finds nothing although a node has that very id. In r3 an array finds nothing, and
  // "01" is not "1" because texts are compared exactly.
  store->traversals[seed_key("s")] = {
      .nodes = {{{"id", 1}, {"properties", named("One")}},
                {{"id", "1"}, {"properties", named("Text one")}},
                {{"id", 1}, {"properties", named("Uno")}},
                {{"id", huge}, {"properties", named("Huge")}},
                {{"id", 1.5}, {"properties", named("Float")}}},
      .relationships = {{{"id", "r1"}, {"type", "R"}, {"properties", of_u({})}, {"start_node", 1}, {"end_node", "1"}},
                        {{"id", "r2"}, {"type", "R"}, {"properties", of_u({})}, {"start_node", huge}, {"end_node", 1.5}},
                        {{"id", "r3"}, {"type", "R"}, {"properties", of_u({})}, {"start_node", Json::array({1})},
                         {"end_node", "01"}}}};
  GraphDataStoreKnowledgeClient client(store);
  EXPECT_EQ(texts_of(run_task(client.traverse({.seeds = {seed("s")}, .user_id = "u"}))),
            (std::vector<std::string>{"Uno -[R]-> Text one", "Huge -[R]-> None", "None -[R]-> None"}));
}

TEST(GraphClientTraverse, NoSeedsNoRoomOrNoIdentityMeansNoStoreCall) {
  // The limit matters to the first call alone; the other two return empty for want of seeds or of
  // an identity.
  for (int top_k : {0, -1}) {
    auto store = std::make_shared<FakeGraphStore>();
    GraphDataStoreKnowledgeClient client(store);
    EXPECT_TRUE(run_task(client.traverse({.seeds = {seed("a")}, .user_id = "u", .top_k = top_k})).empty());
    EXPECT_TRUE(run_task(client.traverse({.seeds = {}, .user_id = "u"})).empty());
    EXPECT_TRUE(run_task(client.traverse({.seeds = {seed("a")}})).empty());  // no identity
    // An early return must come before the store is asked, not merely drop what it found.
    EXPECT_TRUE(store->calls.empty());
    // The store's release was registered all the same, and ran when the loop closed.
    EXPECT_EQ(store->close_count, 1);
  }
}

TEST(GraphClientTraverse, RunsEverySeedsTraversalAtOnce) {
  auto store = std::make_shared<FakeGraphStore>();
  // Traversals run one after another could not meet this condition: the first would wait for a
  // second that had not started.
  store->hold_traversals_until = 2;  // each waits until both are in flight
  GraphDataStoreKnowledgeClient client(store);
  // The time limit turns such a wait into a failed test instead of a hang.
  const auto facts = run_task(host::wait_for(
      client.traverse({.seeds = {seed("a"), seed("b")}, .user_id = "u", .depth = 3}), std::chrono::seconds(10)));
  // No result was prepared for these seeds, so the traversals come back empty; the test is about
  // the calls.
  EXPECT_TRUE(facts.empty());
  ASSERT_EQ(store->count("traverse_graph"), 2u);
  // Calls are recorded in seed order, so the first belongs to "a", and the requested depth is
  // handed to the store unchanged.
  EXPECT_EQ(store->calls[0].parameters, Json({{"node_properties", {{"name", "a"}}}, {"depth", 3}}));
}

TEST(GraphClientClose, RegistersTheStoresCloseOnceAndRunsItAtLoopClose) {
  auto store = std::make_shared<FakeGraphStore>();
  auto client = std::make_shared<GraphDataStoreKnowledgeClient>(store);
  {
    host::EventLoop loop;
    // The captures live in the closure, not in the coroutine's own frame. The temporary closure
    // lasts until this full expression ends, which is after the loop has run the task to
    // completion, so the references stay valid.
    loop.run_until_complete([&]() -> host::Task<void> {
      std::vector<host::Task<void>> calls;
      // Three overlapping first uses, through a method other than traverse, must still lead to a
      // single registration.
      for (int i = 0; i < 3; ++i) calls.push_back(client->delete_contribution({.memory_id = "m", .source_id = "s"}));
      co_await host::gather(std::move(calls));
      co_await client->traverse({.seeds = {}});
    }());
    // Finishing the work does not close the store; that waits for the loop's own close below.
    EXPECT_EQ(store->close_count, 0);
    loop.close();
    EXPECT_EQ(store->close_count, 1);
  }
  // Later loops get no second registration.
  run_task(client->traverse({.seeds = {}}));
  EXPECT_EQ(store->close_count, 1);
}

TEST(GraphClientClose, AcloseClosesOnceAndTheLoopCloseThenDoesNothing) {
  auto store = std::make_shared<FakeGraphStore>();
  GraphDataStoreKnowledgeClient client(store);
  run_task([&]() -> host::Task<void> {
    // Even without seeds this registers the store's close with the loop, so the loop's end has
    // something to run after the explicit closes.
    co_await client.traverse({.seeds = {}});
    // Two overlapping closes, then one after they are done, then the loop's own close: four
    // occasions, and the store must be closed on just one of them.
    co_await host::gather(client.aclose(), client.aclose());
    co_await client.aclose();
  }());
  EXPECT_EQ(store->close_count, 1);
}

}  // namespace
}  // namespace graph_client_traverse_test
}  // namespace vesk_memory::knowledge
