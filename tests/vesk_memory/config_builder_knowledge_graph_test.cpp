/*
 * Follows the knowledge graph settings from the section builders into the backend option
 * knowledge_graph and out again through extract_knowledge_graph_config. Two halves make up that
 * option: text_to_graph, which holds a live language model invoker, and graph_data_store, which
 * holds the Neo4j connection. The enable call writes both at once, while the nested builders write
 * one half each and leave the other alone. The tests fix which keys appear, which survive a
 * repeated call and which inputs are refused before anything is written.
 */
#include "vesk_memory/configuration/sections/knowledge_graph_builders.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/env.hpp"
#include "support/keys.hpp"
#include "support/openai_invokers.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/configuration/knowledge_graph.hpp"
#include "vesk_memory/configuration/shared.hpp"

namespace vesk_memory::builder {
namespace {

using host::Value;
using vesk_inference::OpenAILMInvoker;
using test_support::Keys;
using test_support::keys_of;
using test_support::lm_invoker;

// Leaves max_connection_pool_size out on purpose, so that the tests using it also see the default
// of 100.
const Neo4jGraphStoreConfig STORE{.uri = "bolt://graph:7687", .user = "neo4j", .password = "pw"};

// The three required sections are set in the constructor, since build() would otherwise look for
// them in the environment, where both variables are unset.
class KnowledgeGraphOption : public ::testing::Test {
 protected:
  KnowledgeGraphOption() {
    builder.memory_store.register_("store").embedding.openai().llm.register_(lm_invoker());
  }

  MemoryManagerConfig build() { return builder.build(); }
  // Goes through the extracting function, so it gives an empty map while nothing has been written.
  // Tests that must tell an absent key from an empty one look at get_backend_options() instead.
  Value option() { return extract_knowledge_graph_config(build()); }

  test_support::ScopedEnv env{{"ELASTICSEARCH_HOST", std::nullopt}, {"OPENAI_API_KEY", std::nullopt}};
  MemoryManagerConfigBuilder builder;
};

TEST(Neo4jGraphStoreConfigRecord, DefaultsComparesAndGivesNewMaps) {
  EXPECT_EQ(STORE.max_connection_pool_size, 100);
  EXPECT_EQ(STORE, (Neo4jGraphStoreConfig{"bolt://graph:7687", "neo4j", "pw", 100}));
  // A differing pool size alone makes two records unequal, so the comparison covers the defaulted
  // field too.
  EXPECT_NE(STORE, (Neo4jGraphStoreConfig{"bolt://graph:7687", "neo4j", "pw", 5}));
  Value settings = STORE.to_config_dict();
  EXPECT_EQ(keys_of(settings), (Keys{"uri", "user", "password", "max_connection_pool_size"}));
  // Each call to to_config_dict gives a separate map: changing this one leaves the record and
  // later maps untouched.
  settings["uri"] = "changed";
  EXPECT_EQ(STORE.to_config_dict().at("uri"), Value("bolt://graph:7687"));
}

TEST_F(KnowledgeGraphOption, EnableWritesExactlyTheStatedLayout) {
  auto invoker = lm_invoker();
  EXPECT_EQ(&builder.knowledge_graph.enable(invoker, STORE), &builder);
  const Value kg = option();
  // Comparing the whole map catches surplus keys as well as missing ones. The two flags are
  // expected although the call names neither, which pins their defaults at true for strict_mode
  // and false for use_structured_output.
  EXPECT_EQ(kg, Value::map({{"text_to_graph", Value::map({{"lm_invoker", invoker},
                                                          {"strict_mode", true},
                                                          {"use_structured_output", false}})},
                            {"graph_data_store", Value::map({{"provider", "neo4j"},
                                                             {"config", STORE.to_config_dict()}})}}));
  // Map equality does not depend on key order, so the order in which the connection settings are
  // written needs its own check.
  EXPECT_EQ(keys_of(kg.at("graph_data_store").at("config")),
            (Keys{"uri", "user", "password", "max_connection_pool_size"}));
  // Compares pointers: the option must hold the very invoker that was passed in, not a copy of it.
  EXPECT_EQ(kg.at("text_to_graph").at("lm_invoker").as_object(), invoker);
}

TEST_F(KnowledgeGraphOption, EnableWithoutInvokerWritesNothing) {
  try {
    // The store settings are valid here, yet they must not be written either. The invoker has to
    // be checked before the first write, or a graph_data_store without its text_to_graph half
    // would stay behind.
    builder.knowledge_graph.enable(nullptr, STORE);
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "lm_invoker must be provided");
  }
  // Asks for the key itself, because extracting would give an empty map both for an absent option
  // and for an empty one.
  EXPECT_FALSE(build().get_backend_options().contains("knowledge_graph"));
  EXPECT_THROW(builder.knowledge_graph.text_to_graph.register_(nullptr), host::ValueError);
  EXPECT_FALSE(build().get_backend_options().contains("knowledge_graph"));
}

TEST_F(KnowledgeGraphOption, RegisterWritesOptionalKeysOnlyWhenGiven) {
  auto invoker = lm_invoker();
  Value model_config = Value::map({{"temperature", 0}});
  // Names all the options at once with values other than the defaults, so a flag that was ignored
  // would show.
  builder.knowledge_graph.text_to_graph.register_(
      invoker, {.model_id = "openai/gpt-test",
                .credentials = Value::map({{"api_key", "sk"}}),
                .config = model_config,
                .allowed_nodes = std::vector<std::string>{"Person", "Place"},
                .allowed_relationships = std::vector<std::array<std::string, 3>>{{"Person", "LIVES_IN", "Place"}},
                .strict_mode = false,
                .use_structured_output = true});
  // The caller changes its map after registering; the stored temperature must still be 0, so the
  // config has to be copied during the call.
  model_config["temperature"] = 1;
  const Value t2g = option().at("text_to_graph");
  // The relationship triple arrives as a fixed array and is stored as a list inside a list, in the
  // order source, relation, target.
  EXPECT_EQ(t2g, Value::map({{"lm_invoker", invoker},
                             {"strict_mode", false},
                             {"use_structured_output", true},
                             {"model_id", "openai/gpt-test"},
                             {"credentials", Value::map({{"api_key", "sk"}})},
                             {"config", Value::map({{"temperature", 0}})},
                             {"allowed_nodes", Value::list({"Person", "Place"})},
                             {"allowed_relationships", Value::list({Value::list({"Person", "LIVES_IN", "Place"})})}}));

  // Relationships may also be plain names. These are stored as a flat list of texts, not wrapped
  // into triples.
  builder.knowledge_graph.text_to_graph.register_(
      invoker, {.allowed_relationships = std::vector<std::string>{"KNOWS"}});
  EXPECT_EQ(option().at("text_to_graph").at("allowed_relationships"), Value::list({"KNOWS"}));
}

TEST_F(KnowledgeGraphOption, OpenAIBuildsTheInvokerAndKeepsEarlierModelId) {
  // The second call gives neither model_id nor config, so both stay from the first, while the
  // invoker is replaced and allowed_nodes is added. The text "gpt-second" names the model of the
  // new invoker and does not touch model_id.
  builder.knowledge_graph.text_to_graph.register_(lm_invoker(), {.model_id = "first/model", .config = Value::map({{"k", 1}})})
      .knowledge_graph.text_to_graph.openai("gpt-second", {.allowed_nodes = std::vector<std::string>{"Person"}});
  const Value t2g = option().at("text_to_graph");
  auto invoker = t2g.at("lm_invoker").as_object<OpenAILMInvoker>();
  // Stops the test if the stored object is of another type, since the next lines dereference the
  // pointer.
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->model_name(), "gpt-second");
  // No key was passed and the variable is unset, so the invoker is built without one and
  // construction must not fail.
  EXPECT_EQ(invoker->api_key(), std::nullopt);
  EXPECT_EQ(invoker->base_url(), std::nullopt);
  EXPECT_EQ(t2g.at("model_id"), Value("first/model"));
  EXPECT_EQ(t2g.at("config"), Value::map({{"k", 1}}));
  EXPECT_EQ(t2g.at("allowed_nodes"), Value::list({"Person"}));

  // A further call builds a new invoker, this time with the key and address handed through. It has
  // to be fetched again, because the old pointer still refers to the second one.
  builder.knowledge_graph.text_to_graph.openai("gpt-third", {.api_key = "sk", .base_url = "http://lm"});
  invoker = option().at("text_to_graph").at("lm_invoker").as_object<OpenAILMInvoker>();
  EXPECT_EQ(invoker->api_key(), "sk");
  EXPECT_EQ(invoker->base_url(), "http://lm");
}

TEST_F(KnowledgeGraphOption, OpenAIOnAFreshBuilderWritesNoModelId) {
  builder.knowledge_graph.text_to_graph.openai("gpt-only");
  // With no earlier value to keep, the optional keys are left out entirely instead of being
  // written as null.
  EXPECT_EQ(keys_of(option().at("text_to_graph")), (Keys{"strict_mode", "use_structured_output", "lm_invoker"}));
}

TEST_F(KnowledgeGraphOption, Neo4jReplacesItsOwnKeysAndKeepsOthers) {
  // Seeds two keys that the neo4j call does not write itself, one beside config and one inside it,
  // to show that merging works on both levels.
  builder.merge_backend_option(
      "knowledge_graph",
      Value::map({{"graph_data_store", Value::map({{"database", "memories"},
                                                   {"config", Value::map({{"encrypted", true}})}})}}));
  // The second call leaves out the pool size, which resets it to 100 instead of keeping the 5 of
  // the first call. The settings that neo4j writes are replaced as a set, defaults included.
  builder.knowledge_graph.graph_data_store.neo4j("bolt://a", "u1", "p1", {.max_connection_pool_size = 5})
      .knowledge_graph.graph_data_store.neo4j("bolt://b", "u2", "p2");
  const Value store = option().at("graph_data_store");
  EXPECT_EQ(store.at("database"), Value("memories"));
  EXPECT_EQ(store.at("provider"), Value("neo4j"));
  EXPECT_EQ(store.at("config"), Value::map({{"encrypted", true},
                                            {"uri", "bolt://b"},
                                            {"user", "u2"},
                                            {"password", "p2"},
                                            {"max_connection_pool_size", 100}}));
}

// The two halves may be written in either order with the same result, because neither call drops
// what the other wrote.
TEST_F(KnowledgeGraphOption, Neo4jAndTextToGraphWritesCommute) {
  auto invoker = lm_invoker();
  builder.knowledge_graph.graph_data_store.neo4j("bolt://g", "u", "p")
      .knowledge_graph.text_to_graph.register_(invoker, {.model_id = "m"});
  const Value store_first = option();

  MemoryManagerConfigBuilder other;
  // Uses the same invoker as the first builder, as live objects compare by identity and two
  // separate ones would make the results differ.
  other.memory_store.register_("store").embedding.openai().llm.register_(invoker);
  other.knowledge_graph.text_to_graph.register_(invoker, {.model_id = "m"})
      .knowledge_graph.graph_data_store.neo4j("bolt://g", "u", "p");
  EXPECT_EQ(extract_knowledge_graph_config(other.build()), store_first);
}

TEST_F(KnowledgeGraphOption, ExtractFromAConfigurationObjectSharesTheInvoker) {
  // Nothing has been written yet, so the built configuration yields an empty map.
  EXPECT_EQ(option(), Value::map({}));
  auto invoker = lm_invoker();
  builder.knowledge_graph.enable(invoker, STORE);
  const MemoryManagerConfig config = build();
  const Value kg = extract_knowledge_graph_config(MemoryConfigInput(config));
  EXPECT_EQ(keys_of(kg), (Keys{"text_to_graph", "graph_data_store"}));
  // Building, wrapping and extracting copy the maps around the invoker, but the object inside is
  // still the one that was registered.
  EXPECT_EQ(kg.at("text_to_graph").at("lm_invoker").as_object(), invoker);
}

TEST(ExtractKnowledgeGraphConfig, PlainInputsGiveTheEntryOrAnEmptyMap) {
  // Deliberately incomplete: extraction hands a map entry back as it stands and does not demand a
  // text_to_graph half or a config.
  const Value section = Value::map({{"graph_data_store", Value::map({{"provider", "neo4j"}})}});
  struct Case {
    const char* name;
    Value config;
    Value expected;
  };
  // A missing entry and an entry of the wrong kind both give an empty map, so callers need no
  // error handling for either.
  const Case cases[] = {
      {"null", Value(), Value::map({})},
      {"number", Value(1.5), Value::map({})},
      {"no entry", Value::map({{"llm", Value::map({})}}), Value::map({})},
      {"entry null", Value::map({{"knowledge_graph", Value()}}), Value::map({})},
      {"entry list", Value::map({{"knowledge_graph", Value::list({})}}), Value::map({})},
      {"entry map", Value::map({{"knowledge_graph", section}}), section},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_knowledge_graph_config(c.config), c.expected);
  }
  EXPECT_EQ(extract_knowledge_graph_config(MemoryConfigInput()), Value::map({}));
}

}  // namespace
}  // namespace vesk_memory::builder
