// The knowledge-graph section as the configuration builder writes it, read back by both
// default builders: nothing the writer puts there is lost or misread on the way.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/fake_graph_transformer.hpp"
#include "support/env.hpp"
#include "support/openai_invokers.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/knowledge/builders/builders.hpp"
#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"
#include "vesk_misc/components.hpp"

namespace vesk_memory::knowledge {
namespace {

using Triple = std::array<std::string, 3>;

// Swaps the LM-based graph transformer for a recorder, so a test can write a configuration, run
// the default builders on it and look at the options that arrived. Each test adds just the
// knowledge-graph section and then calls build().
class BuildersFromConfigBuilder : public ::testing::Test {
 protected:
  // The override's callback stores the options and hands back a fake transformer, so the extractor
  // builder gets a usable object without a real transformer being made.
  BuildersFromConfigBuilder()
      : recording(std::string(vesk_misc::LM_BASED_GRAPH_TRANSFORMER), [this](vesk_misc::LMBasedGraphTransformerOptions options) {
          received.push_back(options);
          return std::make_shared<knowledge::testing::FakeGraphTransformer>();
        }) {
    // These variables are cleared so that values set on the developer's machine cannot stand in
    // for a setting the configuration failed to carry.
    for (const char* name : {"ELASTICSEARCH_HOST", "OPENAI_API_KEY", "OPENAI_BASE_URL", "KNOWLEDGE_GRAPH_LLM_MODEL_ID",
                             "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON",
                             "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON", "KNOWLEDGE_GRAPH_STORE_PROVIDER", "NEO4J_URI",
                             "NEO4J_USER", "NEO4J_PASSWORD", "NEO4J_MAX_CONNECTION_POOL_SIZE"})
      env.unset(name);
    builder.memory_store.register_("store").embedding.openai().llm.register_(test_support::lm_invoker());
  }

  // A client of another type is an error at once, while a store of another type comes back as null
  // for the caller to check. The returned pointer shares ownership, so the store outlives the
  // client, which is released on return.
  std::shared_ptr<vesk_datastore::Neo4jGraphDataStore> built_store(const builder::MemoryManagerConfig& config) {
    auto client = std::dynamic_pointer_cast<GraphDataStoreKnowledgeClient>(build_default_knowledge_client(config));
    if (!client) throw std::logic_error("not a GraphDataStoreKnowledgeClient");
    return std::dynamic_pointer_cast<vesk_datastore::Neo4jGraphDataStore>(client->graph_data_store());
  }

  test_support::ScopedEnv env;
  // Must be declared before recording: members are destroyed in reverse order, so the callback
  // that appends here is gone before the vector is.
  std::vector<vesk_misc::LMBasedGraphTransformerOptions> received;
  vesk_misc::ScopedGraphTransformerOverride recording;
  builder::MemoryManagerConfigBuilder builder;
};

// Sets each option to a recognisable value. Both flags are the opposite of what the next test sees
// when they are left out, so a flag lost on the way would show.
TEST_F(BuildersFromConfigBuilder, RegisteredInvokerListsFlagsAndStoreComeBack) {
  // Kept in a variable because the check below compares pointers: the transformer must receive
  // this very invoker, not an equal one.
  auto invoker = test_support::lm_invoker("graph-lm");
  builder.knowledge_graph.text_to_graph.register_(
      invoker, {.credentials = host::Value("ignored-with-an-invoker"),
                .config = host::Value::map({{"temperature", 0}}),
                .allowed_nodes = std::vector<std::string>{"Person", "Company"},
                .allowed_relationships = std::vector<Triple>{{"Person", "WORKS_AT", "Company"}},
                .strict_mode = false,
                .use_structured_output = true});
  builder.knowledge_graph.graph_data_store.neo4j("neo4j://graph.internal", "graph-user", "pw",
                                                  {.max_connection_pool_size = 20});
  const builder::MemoryManagerConfig config = builder.build();

  // The returned extractor is not needed; the call is made for the options it leaves in received.
  build_default_text_to_graph_extractor(config);
  // Fatal on failure, since received[0] is read next. The count also shows that one build creates
  // one transformer.
  ASSERT_EQ(received.size(), 1u);
  const auto& options = received[0];
  EXPECT_EQ(options.lm_invoker, invoker);
  // A registered invoker already fixes the model, so no model id is passed, yet the credentials
  // and config given beside it still arrive unchanged.
  EXPECT_EQ(options.model_id, std::nullopt);
  EXPECT_EQ(options.credentials, host::Json("ignored-with-an-invoker"));
  EXPECT_EQ(options.config, (host::Json{{"temperature", 0}}));
  EXPECT_EQ(options.allowed_nodes, (std::vector<std::string>{"Person", "Company"}));
  EXPECT_EQ(options.allowed_relationships,
            (std::vector<vesk_misc::AllowedRelationship>{Triple{"Person", "WORKS_AT", "Company"}}));
  EXPECT_FALSE(options.strict_mode);
  EXPECT_TRUE(options.use_structured_output);

  const auto store = built_store(config);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->uri(), "neo4j://graph.internal");
  EXPECT_EQ(store->user(), "graph-user");
  // The pool size is given as 20, which differs from the 100 that the next test gets without the
  // option.
  EXPECT_EQ(store->max_connection_pool_size(), 20);
}

// Here the writer gets a model name and a key instead of an invoker, so the builder has to create
// one. Options left out must reach the transformer as absent lists, strict mode on and structured
// output off.
TEST_F(BuildersFromConfigBuilder, OpenAIWriterGivesItsOwnInvokerAndTheStoreTheDefaultPool) {
  builder.knowledge_graph.text_to_graph.openai("gpt-5-nano", {.api_key = "sk-kg", .base_url = "http://lm.internal/v1"});
  builder.knowledge_graph.graph_data_store.neo4j("bolt://graph.internal", "neo4j", "pw");
  const builder::MemoryManagerConfig config = builder.build();

  build_default_text_to_graph_extractor(config);
  ASSERT_EQ(received.size(), 1u);
  // The cast proves the kind of invoker made; its getters then show that the model name and key
  // came from this section.
  auto openai = std::dynamic_pointer_cast<vesk_inference::OpenAILMInvoker>(received[0].lm_invoker);
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->model_name(), "gpt-5-nano");
  EXPECT_EQ(openai->api_key(), "sk-kg");
  // Absent, not empty: an empty list would be a different value from std::nullopt and would fail
  // here.
  EXPECT_EQ(received[0].allowed_nodes, std::nullopt);
  EXPECT_EQ(received[0].allowed_relationships, std::nullopt);
  EXPECT_TRUE(received[0].strict_mode);
  EXPECT_FALSE(received[0].use_structured_output);

  EXPECT_EQ(built_store(config)->max_connection_pool_size(), 100);
}

}  // namespace
}  // namespace vesk_memory::knowledge
