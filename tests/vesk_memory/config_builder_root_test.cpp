/*
 * Tests the root builder as a whole: how it fills missing sections, keeps state between builds,
 * separates itself from callers and survives being moved. The memory_store, embedding and llm
 * sections are required, and build() or build_config() reads the missing ones from the environment
 * in that order, then keeps them in the builder. Provider sections come out through to_dict(),
 * while guardrail, knowledge graph and history path settings go into the backend options. Maps are
 * copied on the way in and out, but live objects such as invokers are shared. Section builders
 * return the root, so calls chain.
 */
#include "vesk_memory/configuration/builder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/default_config_env.hpp"
#include "support/env.hpp"
#include "support/keys.hpp"
#include "support/openai_invokers.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/builder/builder.hpp"

namespace vesk_memory::builder {
namespace {

using host::Value;
using test_support::Keys;
using test_support::keys_of;
using test_support::em_invoker;
using test_support::lm_invoker;

// Takes the expected error type as its first argument and deduces the callable. An error of
// another type is not caught and fails the test, and the closing marker makes a missing throw
// visible in the comparison.
template <class Error, class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "<nothing thrown>";
}

// What a builder gives when no backend option has been set. Tests compare against the whole map,
// so an extra default would be noticed.
const Value DEFAULT_BACKEND_OPTIONS =
    Value::map({{"version", "v1.1"}, {"history_db_path", ":memory:"}, {"disable_graph", true}});

// Every variable the default sections read starts unset.
class ConfigBuilderRoot : public test_support::DefaultConfigEnvTest {
 protected:
  // The three required sections, none from the environment.
  static void fill_required(MemoryManagerConfigBuilder& builder) {
    builder.memory_store.register_("custom").embedding.register_(em_invoker()).llm.register_(lm_invoker());
  }
};

// A helper may return a builder it started, and a builder may be moved into another: the
// sections written before the move are kept, and the section builders of the builder moved to
// write into it, never into the one moved from.
MemoryManagerConfigBuilder started_with_store(const char* provider) {
  // A local object returned by value, so the caller gets it by move or with the move left out; the
  // sections must be intact in both cases.
  MemoryManagerConfigBuilder builder;
  builder.memory_store.register_(provider).set_backend_option("version", "v1.1");
  return builder;
}

TEST_F(ConfigBuilderRoot, MovedBuilderKeepsItsSectionsAndItsSectionBuildersWriteIntoIt) {
  MemoryManagerConfigBuilder helper_made = started_with_store("custom");
  // These writes come after the return. Had they gone to the old object, embedding and llm would
  // be missing here, and build() would throw because their variable is unset.
  helper_made.embedding.register_(em_invoker()).llm.register_(lm_invoker());
  EXPECT_EQ(keys_of(helper_made.build().to_dict()), (Keys{"memory_store", "embedding", "llm"}));

  // Covers move assignment, where the target already has section builders of its own that must go
  // on writing into the target.
  MemoryManagerConfigBuilder moved_into;
  moved_into = started_with_store("other");
  moved_into.embedding.register_(em_invoker()).llm.register_(lm_invoker());
  const Value sections = moved_into.build().to_dict();
  EXPECT_EQ(sections.at("memory_store").at("provider"), Value("other"));
  EXPECT_EQ(keys_of(sections), (Keys{"memory_store", "embedding", "llm"}));

  // Covers move construction from a builder that was itself assigned to, so the links have to hold
  // over several moves.
  MemoryManagerConfigBuilder moved_on(std::move(moved_into));
  // Overwrites a section that came along with the move: the store provider changes from "other" to
  // "third".
  moved_on.memory_store.register_("third");
  EXPECT_EQ(moved_on.build().to_dict().at("memory_store").at("provider"), Value("third"));
}

TEST_F(ConfigBuilderRoot, FreshBuilderTakesTheThreeRequiredSectionsFromTheEnvironment) {
  set_store_variables();
  env.set("OPENAI_API_KEY", "sk-test");
  // Nothing is set on this builder, so all the provider sections in the result come from the two
  // groups of variables above.
  auto builder = MemoryManagerConfig::builder();
  const MemoryManagerConfig config = builder.build();

  const Value sections = config.to_dict();
  EXPECT_EQ(keys_of(sections), (Keys{"memory_store", "embedding", "llm"}));
  EXPECT_EQ(sections.at("memory_store").at("provider"), Value("elasticsearch"));
  EXPECT_EQ(sections.at("memory_store").at("config").at("host"), Value("es.local"));
  EXPECT_EQ(sections.at("embedding").at("provider"), Value("vesk_inference"));
  // The section holds a live invoker built from the key, not a description of one.
  EXPECT_TRUE(sections.at("embedding").at("config").at("em_invoker").is_object());
  EXPECT_EQ(sections.at("llm").at("provider"), Value("vesk_inference"));
  EXPECT_TRUE(sections.at("llm").at("config").at("lm_invoker").is_object());
  // The backend key and options have defaults that do not depend on any variable.
  EXPECT_EQ(config.get_backend_key(), "mem0");
  EXPECT_EQ(config.get_backend_options(), DEFAULT_BACKEND_OPTIONS);
}

TEST_F(ConfigBuilderRoot, EnvironmentIsReadOnlyForMissingSections) {
  // Store set by hand: the Elasticsearch variables are never needed.
  env.set("OPENAI_API_KEY", "sk-test");
  MemoryManagerConfigBuilder builder;
  builder.memory_store.register_("custom", Value::map({{"url", "x"}}));
  // The Elasticsearch host is unset at this point, so the build succeeds only because a section
  // set by hand is not looked up.
  const Value sections = builder.build().to_dict();
  EXPECT_EQ(sections.at("memory_store"),
            Value::map({{"provider", "custom"}, {"config", Value::map({{"url", "x"}})}}));
  EXPECT_EQ(sections.at("embedding").at("provider"), Value("vesk_inference"));

  // All three set by hand: no variable at all is needed.
  env.unset("OPENAI_API_KEY");
  MemoryManagerConfigBuilder explicit_builder;
  fill_required(explicit_builder);
  // With the key gone too, a reader called for any section would throw.
  EXPECT_NO_THROW(explicit_builder.build());
}

TEST_F(ConfigBuilderRoot, ReaderErrorSurfacesAsIsAndEarlierFilledSectionsStay) {
  MemoryManagerConfigBuilder builder;
  // All variables are missing, yet only the store is reported, because it is read first and its
  // failure ends the build.
  EXPECT_EQ(message_of<host::ValueError>([&] { builder.build(); }),
            "the memory_store section is not set, so it is read from the environment: Missing required environment "
            "variable: ELASTICSEARCH_HOST; set it with builder.memory_store.register_(...) (the embedded \"memory\" "
            "store needs no variable) or builder.memory_store.elasticsearch(...)");

  // The store fills, then the embedding reader fails: the store stays filled.
  set_store_variables("first.host");
  // The failure moves on to the embedding now that the store can be read. Calling build_config()
  // instead of build() shows that both fill the missing sections.
  const std::string embedding_said = message_of<host::ValueError>([&] { builder.build_config(); });
  EXPECT_TRUE(embedding_said.starts_with("the embedding section is not set, so it is read from the environment: "
                                         "Missing required environment variable: OPENAI_API_KEY; set it with "
                                         "builder.embedding.register_("))
      << embedding_said;

  // Offers another host after the store was filled by the failed build. The result must still say
  // "first.host", as a filled section is not read again.
  set_store_variables("second.host");
  env.set("OPENAI_API_KEY", "sk-test");
  const Value sections = builder.build_config();
  EXPECT_EQ(sections.at("memory_store").at("config").at("host"), Value("first.host"));
}

// A section left unset whose variable is missing: the message names the variable, the section
// that wanted it and how to set that section without the environment.
TEST_F(ConfigBuilderRoot, AMissingVariableNamesItsSectionAndTheWayWithoutIt) {
  struct Case {
    const char* section;
    std::function<void(MemoryManagerConfigBuilder&)> set_the_others;
    const char* variable;
    const char* way;
  };
  // Each row sets two of the three sections and leaves out the one it names. The embedding and llm
  // rows lack the same variable, so only the section name and the suggested call tell their
  // messages apart.
  const Case cases[] = {
      {"memory_store", [](MemoryManagerConfigBuilder& b) { b.embedding.register_(em_invoker()).llm.register_(lm_invoker()); },
       "ELASTICSEARCH_HOST", "builder.memory_store.register_("},
      {"embedding", [](MemoryManagerConfigBuilder& b) { b.memory_store.register_("custom").llm.register_(lm_invoker()); },
       "OPENAI_API_KEY", "builder.embedding.register_("},
      {"llm", [](MemoryManagerConfigBuilder& b) { b.memory_store.register_("custom").embedding.register_(em_invoker()); },
       "OPENAI_API_KEY", "builder.llm.no_model() to go without a language model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    MemoryManagerConfigBuilder builder;
    c.set_the_others(builder);
    const std::string said = message_of<host::ValueError>([&] { builder.build(); });
    // The message is checked in three parts: the section that is missing, the variable it wanted
    // and a call that sets it without the environment.
    EXPECT_TRUE(said.starts_with("the " + std::string(c.section) + " section is not set")) << said;
    EXPECT_NE(said.find("Missing required environment variable: " + std::string(c.variable)), std::string::npos) << said;
    EXPECT_NE(said.find(c.way), std::string::npos) << said;
  }
}

TEST_F(ConfigBuilderRoot, SecondBuildReadsNoEnvironmentForSectionsFilledByTheFirst) {
  set_store_variables();
  // The model name is set as well, so that a second reading could be noticed by its value.
  env.set("OPENAI_API_KEY", "sk-test").set("OPENAI_MODEL_NAME", "first-model");
  MemoryManagerConfigBuilder builder;
  const Value first = builder.build().to_dict();

  // Takes away what the first build needed and changes the model. Reading again would either throw
  // or bring in "second-model".
  env.unset("ELASTICSEARCH_HOST").unset("OPENAI_API_KEY").set("OPENAI_MODEL_NAME", "second-model");
  const Value second = builder.build().to_dict();
  EXPECT_EQ(second, first);  // live invokers compare by identity: the same objects
  EXPECT_EQ(second.at("llm").at("config").at("model"), Value("first-model"));
}

TEST_F(ConfigBuilderRoot, BuiltConfigDoesNotChangeWhenTheBuilderIsUsedAgain) {
  MemoryManagerConfigBuilder builder;
  fill_required(builder);
  const MemoryManagerConfig built = builder.build();
  // Taken before the builder is touched again, as the built object is later compared with its own
  // earlier state.
  const Value sections_before = built.to_dict();
  const Value options_before = built.get_backend_options();

  // Changes an existing section, adds a new one and writes several backend options, so that both
  // parts of the built object are put to the test.
  builder.llm.register_(lm_invoker("other"))
      .reranker.register_("custom-reranker")
      .guardrail.phrase_matcher()
      .conversation_store_path(":memory:")
      .merge_backend_option("knowledge_graph", Value::map({{"text_to_graph", Value::map({})}}));

  EXPECT_EQ(built.to_dict(), sections_before);
  EXPECT_EQ(built.get_backend_options(), options_before);
  // Confirms that the calls did take effect on the builder, without which the two comparisons
  // above would prove nothing.
  EXPECT_EQ(builder.build().to_dict().at("reranker").at("provider"), Value("custom-reranker"));
}

TEST_F(ConfigBuilderRoot, LiveObjectsAreSharedAndCallerMapsAreCopied) {
  auto invoker = lm_invoker();
  // Mixes a live object with plain and nested data, because the first must be shared and the
  // others copied.
  Value settings = Value::map({{"lm_invoker", invoker}, {"model", "m"}, {"nested", Value::map({{"a", 1}})}});
  MemoryManagerConfigBuilder builder;
  fill_required(builder);
  builder.set_provider_config("llm", "vesk_inference", settings);
  settings["model"] = "changed";
  // Reaches into the inner map: a copy of the top level alone would let this 2 through, where 1 is
  // expected.
  settings["nested"]["a"] = 2;

  const Value llm = builder.build().to_dict().at("llm").at("config");
  EXPECT_EQ(llm.at("model"), Value("m"));
  EXPECT_EQ(llm.at("nested").at("a"), Value(1));
  // The invoker is the same object as before, even though the map around it was copied.
  EXPECT_EQ(llm.at("lm_invoker").as_object(), invoker);

  // The result of build_config() is the caller's own.
  Value payload = builder.build_config();
  // Erasing a section from the returned map must not remove it from the builder.
  payload.erase("llm");
  EXPECT_TRUE(builder.build_config().contains("llm"));
  EXPECT_EQ(keys_of(payload), (Keys{"memory_store", "embedding"}));
}

TEST_F(ConfigBuilderRoot, SetProviderConfigReplacesTheSectionWhole) {
  MemoryManagerConfigBuilder builder;
  fill_required(builder);
  // The second call shares no key with the first, so any x or y left over would reveal a merge.
  builder.set_provider_config("reranker", "a", Value::map({{"x", 1}, {"y", 2}}))
      .set_provider_config("reranker", "b", Value::map({{"z", 3}}));
  EXPECT_EQ(builder.build_config().at("reranker"),
            Value::map({{"provider", "b"}, {"config", Value::map({{"z", 3}})}}));
}

TEST_F(ConfigBuilderRoot, BackendOptionsMergeOrReplace) {
  MemoryManagerConfigBuilder builder;
  fill_required(builder);
  const Value t2g = Value::map({{"text_to_graph", Value::map({{"strict_mode", true}})}});
  const Value store = Value::map({{"graph_data_store", Value::map({{"provider", "neo4j"}})}});

  // The two maps have different keys, and both remain after the second merge.
  builder.merge_backend_option("knowledge_graph", t2g).merge_backend_option("knowledge_graph", store);
  EXPECT_EQ(keys_of(builder.build().get_backend_options().at("knowledge_graph")),
            (Keys{"text_to_graph", "graph_data_store"}));

  // Setting, unlike merging, discards the earlier text_to_graph half.
  builder.set_backend_option("knowledge_graph", store);
  EXPECT_EQ(builder.build().get_backend_options().at("knowledge_graph"), store);

  // A value that is not a map is dropped, not merged into.
  builder.merge_backend_option("version", Value::map({{"major", 1}}));
  // The option started as the text "v1.1" from the defaults, so there was no map to merge into and
  // the new map takes its place.
  EXPECT_EQ(builder.build().get_backend_options().at("version"), Value::map({{"major", 1}}));

  // Merging something that is not a map fails and keeps the option.
  EXPECT_THROW(builder.merge_backend_option("knowledge_graph", Value("x")), host::AttributeError);
  // The failed merge must not have cleared the stored map on its way to the error.
  EXPECT_EQ(builder.build().get_backend_options().at("knowledge_graph"), store);
}

TEST_F(ConfigBuilderRoot, ConversationStorePathIsCheckedThenStoredTrimmed) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  MemoryManagerConfigBuilder builder;
  fill_required(builder);

  // Outer spaces and the tab are removed before storing; the rest of the path stays as written.
  builder.conversation_store_path("  " + path + "\t");
  EXPECT_EQ(builder.build().get_backend_options().at("history_db_path"), Value(path));

  // Whitespace alone counts as empty once it is trimmed, so it is refused and not stored as an
  // empty path.
  EXPECT_EQ(message_of<host::ValueError>([&] { builder.conversation_store_path("   "); }),
            "conversation_store_path must be a non-empty string");
  // A path with a parent step in it is refused, even though the directory it starts from exists.
  EXPECT_THROW(builder.conversation_store_path(dir.path().string() + "/../x.db"), host::ValueError);
  // Neither refused path replaced the one stored earlier.
  EXPECT_EQ(builder.build().get_backend_options().at("history_db_path"), Value(path));

  builder.conversation_store_path(":memory:");
  // Since ":memory:" is also the default value, setting it brings the options back to exactly the
  // default map.
  EXPECT_EQ(builder.build().get_backend_options(), DEFAULT_BACKEND_OPTIONS);
}

TEST_F(ConfigBuilderRoot, SectionCallsChainThroughTheRootInOneExpression) {
  auto em = em_invoker();
  auto lm = lm_invoker();
  // The root is a temporary that lives until the end of this statement. The section calls in
  // between return references to it, so build() has to close the chain, and its result is kept by
  // value.
  const MemoryManagerConfig config = MemoryManagerConfig::builder()
                                         .memory_store.elasticsearch("localhost", 9200, "memories", 3)
                                         .embedding.register_(em, {.embedding_dims = 3})
                                         .llm.register_(lm)
                                         .reranker.similarity_based(em)
                                         .guardrail.phrase_matcher()
                                         .knowledge_graph.enable(lm, {.uri = "bolt://g", .user = "u", .password = "p"})
                                         .build();
  const Value sections = config.to_dict();
  // Only provider sections are listed here; the guardrail and knowledge graph calls leave no
  // section behind.
  EXPECT_EQ(keys_of(sections), (Keys{"memory_store", "embedding", "llm", "reranker"}));
  EXPECT_EQ(sections.at("embedding").at("config").at("em_invoker").as_object(), em);
  // One invoker serves the embedding and the reranker, and both sections must hold that same
  // object.
  EXPECT_EQ(sections.at("reranker").at("config").at("em_invoker").as_object(), em);
  // The defaults come first, then the options in the order their calls were made.
  EXPECT_EQ(keys_of(config.get_backend_options()),
            (Keys{"version", "history_db_path", "disable_graph", "memory_input_guardrail", "knowledge_graph"}));

  MemoryManagerConfigBuilder builder;
  EXPECT_EQ(&builder.memory_store.register_("x"), &builder);
  // A builder nested two levels down also returns the root, not its parent section, so a chain can
  // go on with any other section.
  EXPECT_EQ(&builder.knowledge_graph.graph_data_store.neo4j("bolt://g", "u", "p"), &builder);
}

}  // namespace
}  // namespace vesk_memory::builder
