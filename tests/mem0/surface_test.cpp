/*
 * Pins down what the two engine profiles, versions 1.0.0 and 2.0.1, accept and refuse. Tables of
 * cases drive the parameterized tests: one compares declared parameter lists and configuration
 * fields, one feeds bad arguments to the keyword binder, one validates single configuration keys.
 * Further tests call a harness engine under each profile, so a parameter that is declared but not
 * honoured shows up too. The installed engine is state shared through free functions; its test
 * changes it only inside scopes that put the former value back.
 */
#include "mem0/surface.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/utils/kwargs.hpp"
#include "support/mem0_engine.hpp"

namespace mem0 {
namespace {

using Names = std::vector<std::string>;

// What one profile must declare. The lists are compared as vectors, so order and length count as
// well as the names, and a method's list starts with "self".
struct ProfileCase {
  const char* name;
  const EngineSurface* surface;
  std::string version;
  Names add;
  Names search;
  Names get_all;
  Names config_fields;
};

class EngineProfiles : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(EngineProfiles, DeclareTheirVersionAndParameterLists) {
  const EngineSurface& surface = *GetParam().surface;
  EXPECT_EQ(surface.version, GetParam().version);
  EXPECT_EQ(parameter_names(surface.async_memory_add), GetParam().add);
  EXPECT_EQ(parameter_names(surface.async_memory_search), GetParam().search);
  EXPECT_EQ(parameter_names(surface.async_memory_get_all), GetParam().get_all);
  EXPECT_EQ(surface.memory_config_fields, GetParam().config_fields);
  // From here on the expected lists are literals because both profiles share them; only what
  // differs between profiles sits in the case.
  EXPECT_EQ(parameter_names(surface.async_memory_process_metadata_filters), (Names{"self", "metadata_filters"}));
  EXPECT_EQ(parameter_names(surface.embedder_factory_create), (Names{"provider_name", "config", "vector_config"}));
  EXPECT_EQ(parameter_names(surface.async_memory_remove_memory_from_entity_store),
            (Names{"self", "memory_id", "filters"}));
  EXPECT_EQ(parameter_names(surface.history_add_history),
            (Names{"self", "memory_id", "old_memory", "new_memory", "event", "created_at", "updated_at", "actor_id",
                   "role", "is_deleted"}));
  // Compares addresses, not contents: looking a surface up by its own profile name must give the
  // same object, not an equal copy.
  EXPECT_EQ(&engine_surface(surface.profile), &surface);
}

const Names ADD_1X{"self", "messages", "user_id", "agent_id", "run_id", "metadata", "infer", "memory_type", "prompt"};
// Takes its argument by value, so ADD_1X keeps its nine names for the legacy case while the
// current one gets a tenth, "llm", at the end.
Names with_llm(Names names) {
  names.push_back("llm");
  return names;
}

// The two searches differ in more than length: the legacy one names user_id, agent_id and run_id
// and caps with "limit", the current one has no identifier parameters and caps with "top_k". The
// last argument turns each case's name into the test's suffix, so names must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineProfiles,
    ::testing::Values(
        ProfileCase{"Current", &engine_surface_2x(), "2.0.1", with_llm(ADD_1X),
                    {"self", "query", "filters", "top_k", "threshold", "rerank"},
                    {"self", "filters", "top_k"},
                    {"vector_store", "llm", "embedder", "history_db_path", "version", "reranker", "custom_instructions"}},
        ProfileCase{"Legacy", &engine_surface_1x(), "1.0.0", ADD_1X,
                    {"self", "query", "user_id", "agent_id", "run_id", "limit", "filters", "threshold", "rerank"},
                    {"self", "user_id", "agent_id", "run_id", "filters", "limit"},
                    {"vector_store", "llm", "embedder", "history_db_path", "version", "reranker", "graph_store",
                     "enable_graph", "custom_fact_extraction_prompt", "custom_update_memory_prompt"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstalledEngine, DefaultsToTheCurrentProfileAndSwitchesForAScope) {
  // Holds only if no earlier test in the process left another engine installed.
  EXPECT_EQ(installed_engine(), &engine_surface_2x());
  {
    ScopedInstalledEngine legacy(&engine_surface_1x());
    EXPECT_EQ(installed_engine()->version, "1.0.0");
    {
      // A null surface stands for no installed engine, and building a memory then throws. When
      // this inner scope ends, the legacy surface is back, not the default: scopes restore what
      // they found.
      ScopedInstalledEngine none(nullptr);
      EXPECT_THROW(AsyncMemory::from_config(host::Value()), host::RuntimeError);
    }
    EXPECT_EQ(installed_engine(), &engine_surface_1x());
  }
  EXPECT_EQ(installed_engine(), &engine_surface_2x());
  // An unknown profile name throws instead of yielding a null or default surface.
  EXPECT_THROW(engine_surface("3.x"), host::ValueError);
}

struct BindCase {
  const char* name;
  host::Value kwargs;
  std::string message;
};

class BindKwargs : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindKwargs, RefusesWhatTheSignatureDoesNotTake) {
  // Caught by hand because the message is checked as well as the type. An exception of another
  // type escapes the handler and fails the test.
  try {
    bind_kwargs("search", engine_surface_2x().async_memory_search, GetParam().kwargs);
    FAIL() << "no error";
  } catch (const host::TypeError& error) {
    EXPECT_EQ(error.message(), GetParam().message);
  }
}

// "Unknown" passes user_id, which the legacy search would take. "Receiver" shows that "self",
// though in the declared list, is not open to callers. Both supply "query", so the
// missing-argument error cannot be what they meet. "Missing" names "query" alone, so the other
// parameters may be left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindKwargs,
    ::testing::Values(
        BindCase{"Unknown", host::Value::map({{"query", "q"}, {"user_id", "u"}}),
                 "search() got an unexpected keyword argument 'user_id'"},
        BindCase{"Receiver", host::Value::map({{"query", "q"}, {"self", 1}}),
                 "search() got an unexpected keyword argument 'self'"},
        BindCase{"Missing", host::Value::map({{"top_k", 3}}), "search() missing 1 required argument: 'query'"},
        BindCase{"NotAMap", host::Value::list({"q"}), "kwargs must be a mapping"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The engine under each profile ---------------------------------------------------------

using test_support::mem0_engine::add_args;
using test_support::mem0_engine::EngineHarness;
using test_support::mem0_engine::message;
using test_support::mem0_engine::run;

std::size_t result_count(const host::Json& answer) { return answer.at("results").size(); }

TEST(LegacyProfileEngine, ReadsTakeIdentifierArgumentsAndLimitAndFlatFilters) {
  EngineHarness h;
  auto memory = h.engine(engine_surface_1x());
  host::Value added = add_args(host::Value::list({message("user", "likes tea"), message("user", "has a dog")}), "u1", false);
  // The metadata goes with the whole call, so both stored memories carry the topic; the filtered
  // read below counts 2 because of it.
  added["metadata"] = host::Value::map({{"topic", "drinks"}});
  run(memory->add(added));

  // Two memories are stored for u1, so a count of 1 shows the limit at work.
  EXPECT_EQ(result_count(run(memory->search(host::Value::map({{"query", "tea"}, {"user_id", "u1"}, {"limit", 1}})))), 1u);
  EXPECT_EQ(result_count(run(memory->get_all(host::Value::map(
                {{"user_id", "u1"}, {"filters", host::Value::map({{"topic", host::Value::map({{"eq", "drinks"}})}})}})))),
            2u);
  // Identifiers inside filters only, "top_k" and logical clauses belong to the other profile.
  EXPECT_THROW(run(memory->get_all(host::Value::map({{"filters", host::Value::map({{"user_id", "u1"}})}}))),
               host::ValueError);
  // A wrong argument name is a TypeError from binding, while a filter the profile cannot take is a
  // ValueError.
  EXPECT_THROW(run(memory->search(host::Value::map({{"query", "tea"}, {"user_id", "u1"}, {"top_k", 1}}))),
               host::TypeError);
  try {
    // user_id is given so that the refusal can only concern the "AND" clause, not a missing
    // identifier.
    run(memory->get_all(host::Value::map(
        {{"user_id", "u1"}, {"filters", host::Value::map({{"AND", host::Value::list({host::Value::map({{"topic", "x"}})})}})}})));
    FAIL() << "no error";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Logical filter 'AND' is not supported: this engine takes flat metadata filters");
  }
}

TEST(CurrentProfileEngine, ReadsTakeIdentifiersInFiltersWithNestedTrees) {
  EngineHarness h;
  auto memory = h.engine();
  run(memory->add(add_args(host::Value::list({message("user", "likes tea")}), "u1", false)));
  // The stored message has the role "user": the "assistant" branch fails and the "in" branch
  // matches, so the read finds the one memory. The user_id beside "OR" must hold as well.
  const host::Value nested = host::Value::map(
      {{"user_id", "u1"},
       {"OR", host::Value::list({host::Value::map({{"role", "assistant"}}),
                                 host::Value::map({{"role", host::Value::map({{"in", host::Value::list({"user"})}})}})})}});
  EXPECT_EQ(result_count(run(memory->get_all(host::Value::map({{"filters", nested}, {"top_k", 5}})))), 1u);
  EXPECT_THROW(run(memory->search(host::Value::map({{"query", "tea"}, {"user_id", "u1"}}))), host::TypeError);
  // The filters are valid here, which leaves "limit" as the only cause of the error.
  EXPECT_THROW(run(memory->get_all(host::Value::map({{"filters", host::Value::map({{"user_id", "u1"}})}, {"limit", 5}}))),
               host::TypeError);
}

struct ConfigKeyCase {
  const char* name;
  const EngineSurface* surface;
  std::string key;
  bool accepted;
};

class EngineConfigKeys : public ::testing::TestWithParam<ConfigKeyCase> {};

TEST_P(EngineConfigKeys, EachProfileTakesItsOwnRootKeys) {
  // A configuration of one key is enough, since validation does not demand the other sections.
  const host::Value config = host::Value::map({{GetParam().key, "instructions"}});
  if (GetParam().accepted) {
    EXPECT_NO_THROW(MemoryConfig::validate(config, *GetParam().surface));
  } else {
    try {
      MemoryConfig::validate(config, *GetParam().surface);
      FAIL() << "no error";
    } catch (const host::ValueError& error) {
      // For example: Unsupported configuration key for engine 2.0.1:
      // 'custom_fact_extraction_prompt'.
      EXPECT_EQ(error.message(), "Unsupported configuration key for engine " + GetParam().surface->version + ": '" +
                                     GetParam().key + "'");
    }
  }
}

// "custom_instructions" and "custom_fact_extraction_prompt" each run under both profiles with
// opposite outcomes, so a key list shared by mistake fails. "CurrentPrivateKey" is a key neither
// profile declares.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineConfigKeys,
    ::testing::Values(ConfigKeyCase{"CurrentInstructions", &engine_surface_2x(), "custom_instructions", true},
                      ConfigKeyCase{"CurrentLegacyPrompt", &engine_surface_2x(), "custom_fact_extraction_prompt", false},
                      ConfigKeyCase{"CurrentPrivateKey", &engine_surface_2x(), "vesk_disable_mem0_graph", false},
                      ConfigKeyCase{"LegacyPrompt", &engine_surface_1x(), "custom_fact_extraction_prompt", true},
                      ConfigKeyCase{"LegacyUpdatePrompt", &engine_surface_1x(), "custom_update_memory_prompt", true},
                      ConfigKeyCase{"LegacyInstructions", &engine_surface_1x(), "custom_instructions", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineConfig, AGraphStoreIsRefusedBecauseThereIsNone) {
  // Both keys are declared by the legacy profile, so they pass when null or false. The refusal
  // below therefore comes from the value, a configured store, and not from an unknown key.
  EXPECT_NO_THROW(MemoryConfig::validate(host::Value::map({{"graph_store", host::Value()}, {"enable_graph", false}}),
                                         engine_surface_1x()));
  EXPECT_THROW(MemoryConfig::validate(host::Value::map({{"graph_store", host::Value::map({{"provider", "neo4j"}})}}),
                                      engine_surface_1x()),
               host::ValueError);
}

}  // namespace
}  // namespace mem0
