/*
 * Exercises how a memory manager is assembled from its arguments and configuration, and how it
 * lets go of what it holds when closed or destroyed. A harness supplies the collaborators and
 * records what the manager passes to them, so the tests mostly compare those records with the
 * manager's accessors. Setting a collaborator to null hands that job to the library's own
 * implementation, which some tests do for knowledge building, scheduler registration and the input
 * guardrail. Collaborators have to be adjusted before the manager is built, as the constructor
 * already uses them. Environment variables and the scheduler registry are shared by the process,
 * so scoped helpers set them up for a test.
 */
#include "vesk_memory/memory_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/warnings.hpp"
#include "support/env.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"
#include "support/fake_memory_client.hpp"
#include "support/memory_manager_harness.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/knowledge/orchestration/orchestrator.hpp"
#include "vesk_memory/memory_maintenance/runtime/registration.hpp"
#include "vesk_memory/memory_maintenance/scheduler_registry.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"
#include "vesk_memory/reranking/retrieval_reranker.hpp"
#include "vesk_memory/utils/retrieval_touch_batcher.hpp"
#include "vesk_misc/components.hpp"

namespace vesk_memory {
namespace {

using builder::MemoryConfigInput;
using builder::MemoryManagerConfig;
using memory_maintenance::MemoryMaintenanceSchedulerKeys;
using test_support::FakeMemoryClient;
using test_support::run_task;

// Compared in full with the captured warning, so any change to the library's wording has to be
// repeated here.
const std::string kDeprecation =
    "`use_knowledge_graph` is deprecated and ignored. Knowledge graph activation is now derived "
    "from `config`.";

using Harness = test_support::MemoryManagerHarness;

// Builds a reranker section that passes validation: the fake invoker is what a similarity reranker
// demands. An `em_invoker` already in the settings is overwritten, so a test of a bad invoker has
// to write its section by hand.
host::Value similarity_section(host::Value settings = host::Value::map({})) {
  settings["em_invoker"] = std::make_shared<test_support::FakeEMInvoker>();
  return host::Value::map({{"provider", "vesk_retrieval_similarity"}, {"config", std::move(settings)}});
}

// Names a provider but gives no connection settings or language model. That is enough to make the
// manager call the harness's orchestrator builder, while the library's own builders reject the
// same section.
host::Value knowledge_graph_section() {
  return host::Value::map({{"graph_data_store", host::Value::map({{"provider", "neo4j"}})}});
}

// ---- Which collaborators exist ----------------------------------------------------------------

TEST(MemoryManagerConstruction, CollaboratorsFollowTheConfiguration) {
  // One configuration and whether each of the two optional collaborators should exist for it.
  struct Case {
    std::string name;
    MemoryConfigInput config;
    bool reranking_search;
    bool orchestrator;
  };
  // The cases cover the three forms a configuration can take: nothing, a plain value, or a
  // configuration object. A section counts when it is a mapping with usable content. The bare
  // string "vesk_retrieval_similarity" gives no reranker although it equals the provider name, and
  // an empty `knowledge_graph` mapping gives no orchestrator.
  const Case cases[] = {
      {"no config", std::monostate{}, false, false},
      {"null payload", host::Value(), false, false},
      {"empty mapping", host::Value::map({}), false, false},
      {"foreign reranker provider",
       host::Value::map({{"reranker", host::Value::map({{"provider", "llm_reranker"},
                                                        {"config", host::Value::map({})}})}}),
       false, false},
      {"reranker section not a mapping", host::Value::map({{"reranker", "vesk_retrieval_similarity"}}),
       false, false},
      {"similarity reranker section", host::Value::map({{"reranker", similarity_section()}}), true, false},
      {"configuration object with a similarity reranker",
       MemoryManagerConfig(host::Value::map({{"reranker", similarity_section()}})), true, false},
      {"empty knowledge-graph section", host::Value::map({{"knowledge_graph", host::Value::map({})}}),
       false, false},
      {"knowledge-graph section", host::Value::map({{"knowledge_graph", knowledge_graph_section()}}),
       false, true},
      {"configuration object with a knowledge-graph option",
       MemoryManagerConfig(host::Value::map({}), "mem0",
                           host::Value::map({{"knowledge_graph", knowledge_graph_section()}})),
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case keeps the recorded calls at one each instead of adding up over the
    // table.
    Harness harness;
    MemoryManager manager({.api_key = "key", .instruction = "remember", .host = "http://mem", .config = c.config},
                          harness.collaborators());

    // Asserted, not just expected, because the next lines index the first call. A failure here
    // leaves the whole test, so later cases don't run.
    ASSERT_EQ(harness.factory_calls.size(), 1u);
    EXPECT_EQ(harness.factory_calls[0].api_key, "key");
    EXPECT_EQ(harness.factory_calls[0].instruction, "remember");
    EXPECT_EQ(harness.factory_calls[0].host, "http://mem");
    EXPECT_EQ(manager.memory_client(), harness.client);
    ASSERT_NE(manager.retrieval_touch_batcher(), nullptr);
    EXPECT_FALSE(manager.retrieval_touch_batcher()->closed());
    // Compares presence with the expected flag, so a collaborator that is missing and one that
    // should not be there both fail.
    EXPECT_EQ(manager.retrieval_reranking_search() != nullptr, c.reranking_search);
    EXPECT_EQ(manager.knowledge_orchestrator() != nullptr, c.orchestrator);
    // Registration is called even without any configuration; deciding that there is nothing to
    // schedule is left to it. The harness's keys are untouched here, so the manager has none to
    // hold.
    EXPECT_EQ(harness.registrations.size(), 1u);
    EXPECT_FALSE(manager.holds_memory_maintenance_schedulers());
  }
}

// Configures both sections at once, since the orchestrator's second input is the reranking search
// made from the other section. The comparisons are by pointer: an equal but separately built
// search would fail.
TEST(MemoryManagerConstruction, OrchestratorGetsThePlainClientAndTheVeryRerankingSearch) {
  Harness harness;
  MemoryManager manager({.config = host::Value::map({{"reranker", similarity_section()},
                                                     {"knowledge_graph", knowledge_graph_section()}})},
                        harness.collaborators());
  ASSERT_EQ(harness.orchestrator_inputs.size(), 1u);
  EXPECT_EQ(harness.orchestrator_inputs[0].first, harness.client);
  // Rules out null first; otherwise two null pointers would satisfy the comparison that follows.
  ASSERT_NE(manager.retrieval_reranking_search(), nullptr);
  EXPECT_EQ(harness.orchestrator_inputs[0].second, manager.retrieval_reranking_search());
  EXPECT_EQ(manager.knowledge_orchestrator(), harness.orchestrator);
}

// The registration step receives the constructor's own arguments, with the configuration still in
// the form the caller gave.
TEST(MemoryManagerConstruction, RegistrationGetsTheArgumentsUnchanged) {
  Harness harness;
  const host::Value config = host::Value::map({{"memory_store", host::Value::map({{"provider", "elasticsearch"}})}});
  MemoryManager manager({.api_key = "key", .instruction = "i", .host = "h", .config = config},
                        harness.collaborators());
  ASSERT_EQ(harness.registrations.size(), 1u);
  const auto& args = harness.registrations[0];
  EXPECT_EQ(args.api_key, "key");
  EXPECT_EQ(args.instruction, "i");
  EXPECT_EQ(args.host, "h");
  // `std::get` throws if the variant holds another alternative, so this also checks that the plain
  // value was not turned into a configuration object on the way.
  EXPECT_EQ(std::get<host::Value>(args.config), config);
  EXPECT_EQ(args.settings, nullptr);
}

// ---- Deprecated flag ----------------------------------------------------------------------------

TEST(MemoryManagerConstruction, KnowledgeGraphFlagWarnsOnceWhateverItsValue) {
  // Covers true, false and not given. The first two warn, the last stays silent.
  for (std::optional<bool> flag : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    Harness harness;
    // Has to exist before the manager, because the warning is raised during construction.
    host::WarningCapture warnings;
    MemoryManager manager({.use_knowledge_graph = flag}, harness.collaborators());
    // The condition tests whether the optional holds a value, not the value itself:
    // `std::optional<bool>(false)` counts as true here, so one warning is expected for it.
    const std::vector<host::Warning> expected =
        flag ? std::vector<host::Warning>{{"DeprecationWarning", kDeprecation}} : std::vector<host::Warning>{};
    EXPECT_EQ(warnings.warnings(), expected);
    // The flag activates nothing.
    EXPECT_EQ(manager.knowledge_orchestrator(), nullptr);
  }
}

// ---- Failures ---------------------------------------------------------------------------------------

TEST(MemoryManagerConstruction, ClientFactoryFailureStartsNothing) {
  // The client comes first in construction. When its factory throws, neither the orchestrator
  // builder nor the registration has been called, so there is nothing to release.
  Harness harness;
  // The exception pointer keeps the concrete type, which the `EXPECT_THROW` below matches on.
  harness.factory_error = std::make_exception_ptr(
      MemoryConfigurationError({.debug_info = {{"class_name", "MemoryConfigurationError"}}}));
  // Gives registration a key to hand out, so the empty release list at the end is not merely the
  // result of having no keys.
  harness.keys = std::string("memory-maintenance:abc");
  EXPECT_THROW(MemoryManager({.config = host::Value::map({{"knowledge_graph", knowledge_graph_section()}})},
                             harness.collaborators()),
               MemoryConfigurationError);
  EXPECT_TRUE(harness.orchestrator_inputs.empty());
  EXPECT_TRUE(harness.registrations.empty());
  EXPECT_TRUE(harness.releases.empty());
}

// The reranker is built before schedulers are registered, so a bad section leaves no registration
// behind that someone would have to undo.
TEST(MemoryManagerConstruction, MalformedSimilaritySectionFailsBeforeRegistration) {
  Harness harness;
  // The `em_invoker` entry is present but null, which is refused with the message checked below.
  host::Value broken = host::Value::map({{"provider", "vesk_retrieval_similarity"},
                                         {"config", host::Value::map({{"em_invoker", nullptr}})}});
  try {
    MemoryManager manager({.config = host::Value::map({{"reranker", broken}})}, harness.collaborators());
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(),
              "retrieval similarity reranker requires an em_invoker with a callable 'invoke' method");
  }
  EXPECT_TRUE(harness.registrations.empty());
}

// The library's own knowledge builders, with every variable they read unset.
struct DefaultKnowledgeBuilders {
  // The members are initialised before this body runs, so the scoped environment and the
  // collaborators are ready to be changed here. The variables are cleared because the builders
  // fall back on them: a model id set on the developer's machine would make an incomplete section
  // pass.
  DefaultKnowledgeBuilders() {
    for (const char* name :
         {"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON",
          "KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON",
          "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON", "OPENAI_API_KEY", "OPENAI_BASE_URL",
          "KNOWLEDGE_GRAPH_STORE_PROVIDER", "NEO4J_URI", "NEO4J_USER", "NEO4J_PASSWORD",
          "NEO4J_MAX_CONNECTION_POOL_SIZE"})
      env.unset(name);
    // Null selects the library's builder. The client factory and the registration still come from
    // the harness, so those calls remain recorded.
    collaborators.knowledge_orchestrator_builder = nullptr;
  }

  // Declared first and therefore destroyed last, after the harness and the collaborators.
  test_support::ScopedEnv env;
  Harness harness;
  // Initialised from `harness`, so it must stay declared below it.
  MemoryManager::Collaborators collaborators = harness.collaborators();
};

// An invoker alone satisfies the language model requirement; no model id or variable is needed
// beside it.
host::Value text_to_graph_entry() {
  return host::Value::map({{"lm_invoker", std::make_shared<test_support::FakeLMInvoker>()}});
}

// Supplies the address, user and password in the section, so the cleared `NEO4J_*` variables are
// not needed.
host::Value graph_data_store_entry() {
  return host::Value::map(
      {{"provider", "neo4j"},
       {"config", host::Value::map({{"uri", "neo4j://graph.internal"}, {"user", "neo4j"}, {"password", "pw"}})}});
}

// Runs the same section through both places it may stand: the plain mapping and the options of a
// configuration object.
TEST(MemoryManagerConstruction, CompleteKnowledgeSectionReachesTheOrchestrator) {
  DefaultKnowledgeBuilders builders;
  const host::Value section =
      host::Value::map({{"text_to_graph", text_to_graph_entry()}, {"graph_data_store", graph_data_store_entry()}});
  const MemoryConfigInput configs[] = {
      host::Value::map({{"knowledge_graph", section}}),
      MemoryManagerConfig(host::Value::map({}), "mem0", host::Value::map({{"knowledge_graph", section}})),
  };
  for (const MemoryConfigInput& config : configs) {
    MemoryManager manager({.config = config}, builders.collaborators);
    // Built over the plain client, with a seed resolver from the extractor: searches go
    // through the graph.
    auto* orchestrator =
        dynamic_cast<knowledge::MemoryKnowledgeOrchestrator*>(manager.knowledge_orchestrator().get());
    // The cast gives null both when there is no orchestrator and when it has another type, so this
    // one check covers both.
    ASSERT_NE(orchestrator, nullptr);
    EXPECT_TRUE(orchestrator->has_hybrid_retriever());
    EXPECT_NE(orchestrator->seed_resolver(), nullptr);
  }
}

// The language model part is checked before the graph store, so a section with both parts wrong
// reports the model. Each failure also comes before scheduler registration.
TEST(MemoryManagerConstruction, BrokenKnowledgeSectionRaisesTheBuildersErrorsExtractorFirst) {
  // Carries the "ValueError: " prefix because the test joins the class name and the message before
  // comparing.
  const std::string missing_llm =
      "ValueError: Knowledge graph requires one LLM configuration. Set "
      "config.knowledge_graph.text_to_graph.lm_invoker, config.knowledge_graph.text_to_graph.model_id, or "
      "KNOWLEDGE_GRAPH_LLM_MODEL_ID.";
  const std::string missing_neo4j =
      "ValueError: Knowledge graph requires Neo4j connection settings. Set "
      "config.knowledge_graph.graph_data_store.config or NEO4J_URI/USER/PASSWORD.";
  struct Case {
    std::string name;
    host::Value section;
    std::string error;
  };
  // Only the first case has a usable language model, so only there does the Neo4j error surface.
  // "provider only" lacks both a model and connection settings, and "both broken" has an empty
  // extractor and another provider; both report the missing model.
  const Case cases[] = {
      {"no Neo4j settings", host::Value::map({{"text_to_graph", text_to_graph_entry()}}), missing_neo4j},
      {"provider only", knowledge_graph_section(), missing_llm},
      {"no language model", host::Value::map({{"graph_data_store", graph_data_store_entry()}}), missing_llm},
      {"both broken",
       host::Value::map({{"text_to_graph", host::Value::map({})},
                         {"graph_data_store", host::Value::map({{"provider", "memgraph"}})}}),
       missing_llm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultKnowledgeBuilders builders;
    try {
      MemoryManager manager({.config = host::Value::map({{"knowledge_graph", c.section}})}, builders.collaborators);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "expected ValueError";
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.class_name() + ": " + error.message(), c.error);
    }
    EXPECT_TRUE(builders.harness.registrations.empty());
  }
}

// The main check is that no constructor throws: the setup makes any builder call fail, so reaching
// the expectations shows that none was made.
TEST(MemoryManagerConstruction, NoKnowledgeSectionCallsNoBuilder) {
  DefaultKnowledgeBuilders builders;
  // A builder called now would raise: the transformer is gone and no Neo4j setting is given.
  vesk_misc::ScopedGraphTransformerOverride gone(std::string(vesk_misc::LM_BASED_GRAPH_TRANSFORMER), {});
  // Different ways of having no section: no configuration, no entry, an empty entry, and an entry
  // that is a string instead of a mapping.
  const MemoryConfigInput configs[] = {
      std::monostate{},
      host::Value::map({}),
      host::Value::map({{"knowledge_graph", host::Value::map({})}}),
      host::Value::map({{"knowledge_graph", "neo4j"}}),
      MemoryManagerConfig(host::Value::map({})),
  };
  for (const MemoryConfigInput& config : configs) {
    MemoryManager manager({.config = config}, builders.collaborators);
    EXPECT_EQ(manager.knowledge_orchestrator(), nullptr);
  }
}

// The real scheduler registry, with a clock on a Wednesday far from any slot and runners that
// would do nothing, restored when the test ends.
struct QuietMaintenanceSchedulers {
  // Both setters change state shared by the process, so this object must be created before any
  // manager that registers schedulers.
  QuietMaintenanceSchedulers() {
    using namespace std::chrono;
    // `sys_days` counts in UTC, so this is noon UTC on 9 December 2026. With `TZ` set to UTC
    // below, local time reads the same.
    memory_maintenance::detail::set_registry_scheduler_options(memory_maintenance::detail::MemoryMaintenanceSchedulerOptions{
        .clock = std::make_shared<host::FixedClock>(sys_days{year{2026} / 12 / 9} + hours{12})});
    // Ignores what it is given and returns a runner whose result is empty, so even a run that did
    // start would do no maintenance.
    memory_maintenance::detail::set_memory_maintenance_runner_builder([](auto) {
      return memory_maintenance::MemoryMaintenanceRunner{
          .name = "_runner", .fn = []() -> host::Task<memory_maintenance::MemoryMaintenanceRunResult> {
            co_return memory_maintenance::MemoryMaintenanceRunResult::empty();
          }};
    });
  }
  // Stops the schedulers while the fixed clock and the quiet runners are still installed, and only
  // then puts the defaults back. In the other order, a live scheduler could meet the real ones.
  ~QuietMaintenanceSchedulers() {
    memory_maintenance::_shutdown_all_memory_maintenance_schedulers();
    memory_maintenance::detail::set_memory_maintenance_runner_builder(nullptr);
    memory_maintenance::detail::set_registry_scheduler_options(std::nullopt);
  }
  // As a member it is set before the constructor body and undone after the destructor body, so the
  // zone is UTC for the whole life of the schedulers.
  test_support::ScopedEnv zone{{"TZ", "UTC"}};
};

// Goes through the real registry with both halves of the default pair, registration and release.
// Replacing just one would leave the harness and the registry disagreeing about the keys.
TEST(MemoryManagerConstruction, DefaultMaintenanceRegistrationRegistersAndReleasesOnClose) {
  QuietMaintenanceSchedulers schedulers;
  Harness harness;
  MemoryManager::Collaborators collaborators = harness.collaborators();
  collaborators.register_memory_maintenance_scheduler = nullptr;
  collaborators.release_memory_maintenance_scheduler = nullptr;
  const host::Value config = host::Value::map({{"memory_store", host::Value::map({{"provider", "elasticsearch"}})}});
  // Derives the key with the library's own function, so the lookups below follow any change in how
  // keys are formed. `value()` fails the test at once if this configuration yields no key.
  const std::string key = memory_maintenance::build_memory_maintenance_scheduler_key_from_manager_config(config).value();
  {
    // An absent optional unsets the variable. With retention off and deduplication not set,
    // nothing is registered even though the configuration has a target.
    test_support::ScopedEnv env{{"MEMORY_RETENTION_ENABLED", "false"}, {"MEMORY_DEDUP_ENABLED", std::nullopt}};
    MemoryManager manager({.config = config}, collaborators);
    EXPECT_FALSE(manager.holds_memory_maintenance_schedulers());
    EXPECT_EQ(memory_maintenance::detail::registered_scheduler(key), nullptr);
  }
  // Either variable on its own is enough to register a scheduler, so each is tried with the other
  // unset.
  for (const char* variable : {"MEMORY_RETENTION_ENABLED", "MEMORY_DEDUP_ENABLED"}) {
    SCOPED_TRACE(variable);
    test_support::ScopedEnv env{{"MEMORY_RETENTION_ENABLED", std::nullopt}, {"MEMORY_DEDUP_ENABLED", std::nullopt}};
    // The padding and the capital letter are deliberate: " Yes " has to count as switched on.
    env.set(variable, " Yes ");
    // A configuration without a maintenance target registers nothing.
    MemoryManager without_target({}, collaborators);
    EXPECT_FALSE(without_target.holds_memory_maintenance_schedulers());

    MemoryManager manager({.config = config}, collaborators);
    EXPECT_TRUE(manager.holds_memory_maintenance_schedulers());
    // Fetched before closing, because afterwards the registry answers null for this key and the
    // stop request could no longer be checked.
    const auto scheduler = memory_maintenance::detail::registered_scheduler(key);
    ASSERT_NE(scheduler, nullptr);

    run_task(manager.aclose());
    EXPECT_FALSE(manager.holds_memory_maintenance_schedulers());
    EXPECT_EQ(memory_maintenance::detail::registered_scheduler(key), nullptr);
    EXPECT_TRUE(scheduler->stop_requested());
  }
}

// Construction succeeds even where the guardrail settings are malformed; the error appears when
// `add` first needs the guardrail.
TEST(MemoryManagerConstruction, DefaultGuardrailIsBuiltFromTheSettingsInForceAtTheFirstWrite) {
  struct Case {
    std::string name;
    MemoryConfigInput config;
    // Applied after construction. Each entry must carry a value, because the loop below
    // dereferences it.
    std::vector<test_support::ScopedEnv::Change> env;
    bool raises;
  };
  const Case cases[] = {
      {"nothing asked", std::monostate{}, {}, false},
      {"guardrail option",
       MemoryManagerConfig(host::Value::map({}), "mem0",
                           host::Value::map({{"memory_input_guardrail",
                                              host::Value::map({{"provider", "vesk_guardrail_phrase_matcher"}})}})),
       {},
       false},
      // Not a JSON array: the build raises at the first write.
      {"malformed phrases variable", std::monostate{}, {{"MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES", "ignore memory"}}, true},
      {"provider switched off", std::monostate{}, {{"MEMORY_INPUT_GUARDRAIL_PROVIDER", "OFF"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with the guardrail variables unset, so the machine's own settings can't decide a
    // case.
    test_support::ScopedEnv env{{"MEMORY_INPUT_GUARDRAIL_PROVIDER", std::nullopt},
                                {"MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES", std::nullopt},
                                {"MEMORY_INPUT_GUARDRAIL_MODEL_NAME", std::nullopt}};
    Harness harness;
    MemoryManager::Collaborators collaborators = harness.collaborators();
    collaborators.memory_input_guardrail_builder = nullptr;
    MemoryManager manager({.config = c.config}, collaborators);
    // Read at the first write, not at construction.
    for (const auto& [name, value] : c.env) env.set(name, *value);
    clients::AddArgs args{.user_id = "u", .agent_id = "a"};
    if (c.raises) {
      EXPECT_THROW(run_task(manager.add(args)), host::ValueError);
      // The guardrail is built before the client is called, so a failed build means that nothing
      // was written.
      EXPECT_TRUE(harness.client->adds.empty());
    } else {
      run_task(manager.add(args));
      EXPECT_EQ(harness.client->adds.size(), 1u);
    }
  }
}

// ---- Finalisers ------------------------------------------------------------------------------------

TEST(MemoryManagerLifecycle, MaintenanceKeysAreReleasedOnceInOneCall) {
  Harness harness;
  // Two keys, yet one release call is expected, carrying the whole list.
  harness.keys = std::vector<std::string>{"memory-maintenance:abc", "sqlite-history:/tmp/h.db"};
  MemoryManager manager({}, harness.collaborators());
  EXPECT_TRUE(manager.holds_memory_maintenance_schedulers());

  run_task(manager.aclose());
  // A second close must be harmless: the keys were given up by the first, so the release count
  // stays at one.
  run_task(manager.aclose());

  ASSERT_EQ(harness.releases.size(), 1u);
  EXPECT_EQ(harness.releases[0], harness.keys);
  EXPECT_FALSE(manager.holds_memory_maintenance_schedulers());
  EXPECT_TRUE(manager.retrieval_touch_batcher()->closed());
  EXPECT_TRUE(harness.client->calls.empty());  // the client is not closed or called
}

TEST(MemoryManagerLifecycle, NoKeysNoFinaliser) {
  // The three empty shapes, namely the default value, an empty string and an empty list, all count
  // as holding no keys.
  for (MemoryMaintenanceSchedulerKeys keys : {MemoryMaintenanceSchedulerKeys{},
                                              MemoryMaintenanceSchedulerKeys{std::string()},
                                              MemoryMaintenanceSchedulerKeys{std::vector<std::string>{}}}) {
    Harness harness;
    harness.keys = keys;
    {
      // The inner scope destroys the manager before the final check, so both closing and
      // destruction are shown to release nothing.
      MemoryManager manager({}, harness.collaborators());
      EXPECT_FALSE(manager.holds_memory_maintenance_schedulers());
      run_task(manager.aclose());
    }
    EXPECT_TRUE(harness.releases.empty());
  }
}

// No `aclose` here: the destructor alone has to close the batcher and release the keys. The
// harness is declared first so that it is still alive to record that call.
TEST(MemoryManagerLifecycle, DroppedManagerClosesItsBatcherAndReleasesItsKeys) {
  Harness harness;
  harness.keys = std::string("memory-maintenance:abc");
  // Shares ownership outside the scope, so the batcher can still be asked for its state once the
  // manager is gone.
  std::shared_ptr<utils::RetrievalTouchBatcher> batcher;
  {
    MemoryManager manager({}, harness.collaborators());
    batcher = manager.retrieval_touch_batcher();
  }
  EXPECT_TRUE(batcher->closed());
  ASSERT_EQ(harness.releases.size(), 1u);
  // A single key comes back as a string, the form it was handed out in, and not as a list of one.
  EXPECT_EQ(harness.releases[0], MemoryMaintenanceSchedulerKeys{std::string("memory-maintenance:abc")});
}

}  // namespace
}  // namespace vesk_memory
