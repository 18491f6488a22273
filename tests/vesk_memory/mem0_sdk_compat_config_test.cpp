// Resolution of the engine-native configuration for both engine profiles.
#include <gtest/gtest.h>

#include <string>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "mem0/surface.hpp"
#include "support/live_object.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_config.hpp"

namespace {

using namespace vesk_memory::clients;
using host::Value;

struct ResolveCase {
  const char* label;
  Value config;
  Value expected_config;
  Mem0SDKCompatOptions expected_options;
};

// Compares the configurations by their printed form, so a failure shows both as text; the switches
// are compared as values. The form taken before the call is what the last check relies on to
// notice a resolver that edits its argument.
void expect_resolves(const ResolveCase& c) {
  const Value before = c.config;
  const auto [config, options] = resolve_sdk_compat_config(c.config);
  EXPECT_EQ(host::py_repr(config), host::py_repr(c.expected_config)) << c.label;
  EXPECT_EQ(options, c.expected_options) << c.label;
  EXPECT_EQ(host::py_repr(c.config), host::py_repr(before)) << c.label << ": the input changed";
}

// An unrelated section that the rows carry along, to show that it passes through while the keys
// around it go.
const Value LLM = Value::map({{"provider", "openai"}});
// The first switch is the custom fact extraction prompt and the second the nested metadata
// filters, so {true, false} in a row means prompt on, filters off.
constexpr Mem0SDKCompatOptions OFF{};
constexpr Mem0SDKCompatOptions BOTH{true, true};

// The first text with truth wins, in the order custom_instructions, custom_fact_extraction_prompt,
// custom_update_memory_prompt. With "facts" and "upd" both given the result is "facts"; with ""
// and "upd" it is "upd". The legacy keys go even when custom_instructions already has a text and
// nothing is promoted.
TEST(Mem0SdkCompatConfig, EngineTwoPromotesALegacyPromptAndDropsTheKeysItNoLongerTakes) {
  mem0::ScopedInstalledEngine current(&mem0::engine_surface_2x());
  const ResolveCase cases[] = {
      {"both legacy prompts",
       Value::map({{"llm", LLM}, {"custom_fact_extraction_prompt", "facts"}, {"custom_update_memory_prompt", "upd"}}),
       Value::map({{"llm", LLM}, {"custom_instructions", "facts"}}), OFF},
      {"empty fact prompt promotes the update prompt",
       Value::map({{"custom_fact_extraction_prompt", ""}, {"custom_update_memory_prompt", "upd"}}),
       Value::map({{"custom_instructions", "upd"}}), OFF},
      {"custom_instructions with truth stays",
       Value::map({{"custom_instructions", "own"}, {"custom_fact_extraction_prompt", "facts"}}),
       Value::map({{"custom_instructions", "own"}}), OFF},
      {"empty custom_instructions is replaced",
       Value::map({{"custom_instructions", ""}, {"custom_update_memory_prompt", "upd"}}),
       Value::map({{"custom_instructions", "upd"}}), OFF},
      {"null custom_instructions is replaced",
       Value::map({{"custom_instructions", nullptr}, {"custom_fact_extraction_prompt", "facts"}}),
       Value::map({{"custom_instructions", "facts"}}), OFF},
      {"graph keys go even with a false flag",
       Value::map({{"llm", LLM}, {"graph_store", Value::map({{"provider", "neo4j"}})}, {"enable_graph", true},
                   {"vesk_disable_mem0_graph", false}}),
       Value::map({{"llm", LLM}}), OFF},
      {"options are not read on 2.x",
       Value::map({{"llm", LLM}, {"vesk_memory_sdk", Value::map({{"compat_profile", "edited_main"}})}}),
       Value::map({{"llm", LLM}}), OFF},
      {"no legacy prompt creates no custom_instructions", Value::map({{"llm", LLM}}), Value::map({{"llm", LLM}}), OFF},
  };
  for (const ResolveCase& c : cases) expect_resolves(c);
}

// A switch named in the options beats the profile, and being present is what counts: with
// "edited_main" and a null enable_custom_fact_extraction_prompt the result is {false, true}, the
// null read as off and the other switch taken from the profile. Values are judged by truth, so 1
// and the text "false" both turn a switch on. graph_store goes where vesk_disable_mem0_graph has
// truth, "yes" included, while the flag itself goes either way.
TEST(Mem0SdkCompatConfig, EngineOneReadsTheOptionsAndAlwaysDropsThePrivateKeys) {
  mem0::ScopedInstalledEngine legacy(&mem0::engine_surface_1x());
  // Used in inputs and expected results alike, so the rows that keep graph_store also check that
  // its content is untouched.
  const Value graph = Value::map({{"provider", "neo4j"}});
  const ResolveCase cases[] = {
      {"graph flag true, no options", Value::map({{"llm", LLM}, {"graph_store", graph}, {"vesk_disable_mem0_graph", true}}),
       Value::map({{"llm", LLM}}), OFF},
      {"graph flag false, no options: the flag still goes",
       Value::map({{"llm", LLM}, {"graph_store", graph}, {"vesk_disable_mem0_graph", false}}),
       Value::map({{"llm", LLM}, {"graph_store", graph}}), OFF},
      {"options text instead of a mapping", Value::map({{"llm", LLM}, {"vesk_memory_sdk", "edited_main"}}),
       Value::map({{"llm", LLM}}), OFF},
      {"edited_main turns both on", Value::map({{"vesk_memory_sdk", Value::map({{"compat_profile", "edited_main"}})}}),
       Value(Value::Map{}), BOTH},
      {"an explicit false turns one off",
       Value::map({{"vesk_memory_sdk",
                    Value::map({{"compat_profile", "edited_main"}, {"enable_nested_metadata_filters", false}})}}),
       Value(Value::Map{}), {true, false}},
      {"a present null turns its switch off",
       Value::map({{"vesk_memory_sdk",
                    Value::map({{"compat_profile", "edited_main"}, {"enable_custom_fact_extraction_prompt", nullptr}})}}),
       Value(Value::Map{}), {false, true}},
      {"text spelling false has truth",
       Value::map({{"vesk_memory_sdk", Value::map({{"enable_custom_fact_extraction_prompt", "false"}})}}), Value(Value::Map{}),
       {true, false}},
      {"profile letter case counts",
       Value::map({{"vesk_memory_sdk", Value::map({{"compat_profile", "Edited_Main"}})}}), Value(Value::Map{}), OFF},
      {"options with a false graph flag keep graph_store",
       Value::map({{"graph_store", graph},
                   {"vesk_disable_mem0_graph", false},
                   {"vesk_memory_sdk", Value::map({{"enable_nested_metadata_filters", 1}})}}),
       Value::map({{"graph_store", graph}}), {false, true}},
      {"options with a true graph flag drop graph_store",
       Value::map({{"graph_store", graph}, {"vesk_disable_mem0_graph", "yes"}, {"vesk_memory_sdk", Value(Value::Map{})}}),
       Value(Value::Map{}), OFF},
      {"legacy keys stay for 1.x",
       Value::map({{"custom_fact_extraction_prompt", "facts"}, {"enable_graph", false}}),
       Value::map({{"custom_fact_extraction_prompt", "facts"}, {"enable_graph", false}}), OFF},
  };
  for (const ResolveCase& c : cases) expect_resolves(c);
}

TEST(Mem0SdkCompatConfig, PrereleaseOfTwoCountsAsTwo) {
  // A 1.x surface with nothing but the version changed, so the outcome below has to come from
  // reading "2.0.0rc1" as major version 2.
  mem0::EngineSurface prerelease = mem0::engine_surface_1x();
  prerelease.version = "2.0.0rc1";
  // Declared after the surface it points to, so it is destroyed first and does not outlast it.
  mem0::ScopedInstalledEngine installed(&prerelease);
  // The 1.x rows drop graph_store where the disable flag has truth. No flag is given here, so an
  // empty result shows that the 2.x rules were applied.
  expect_resolves({"prerelease", Value::map({{"graph_store", Value(Value::Map{})}, {"vesk_memory_sdk", Value(Value::Map{})}}),
                   Value(Value::Map{}), OFF});
}

// The test for an empty configuration has to come before the engine lookup. With the order
// reversed, the first two calls would throw like the third.
TEST(Mem0SdkCompatConfig, EmptyConfigurationComesBackWithoutConsultingTheEngine) {
  mem0::ScopedInstalledEngine none(nullptr);
  // Null comes back as null rather than as an empty mapping, so a caller can still tell the two
  // apart.
  expect_resolves({"null", Value(), Value(), OFF});
  expect_resolves({"empty", Value(Value::Map{}), Value(Value::Map{}), OFF});
  try {
    // One key is enough to need the engine's version, and with no engine installed the call
    // throws.
    resolve_sdk_compat_config(Value::map({{"llm", LLM}}));
    FAIL() << "no error without an engine";
  } catch (const host::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "mem0ai is required for Mem0 SDK compatibility patches");
  }
}

TEST(Mem0SdkCompatConfig, LiveObjectsInSectionsAreSharedNotCopied) {
  mem0::ScopedInstalledEngine current(&mem0::engine_surface_2x());
  auto invoker = std::make_shared<test_support::LiveObject>();
  // The disable flag makes the resolver change something, so handing back an untouched
  // configuration would not pass. The live object sits two mappings deep, where a deep copy would
  // replace it.
  const Value config = Value::map(
      {{"llm", Value::map({{"provider", "vesk_inference"}, {"config", Value::map({{"lm_invoker", Value(invoker)}})}})},
       {"vesk_disable_mem0_graph", true}});
  const auto [resolved, options] = resolve_sdk_compat_config(config);
  // Compares pointers, not contents: the engine must receive the very object the caller created.
  EXPECT_EQ(resolved.at("llm").at("config").at("lm_invoker").as_object(), invoker);
  EXPECT_FALSE(resolved.contains("vesk_disable_mem0_graph"));
}

}  // namespace
