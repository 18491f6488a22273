// The engine's infer add through the inference-library adapter, over the OpenAI-compatible
// stand-in: the model answers in a fenced block, as chat models often do, and the facts are
// still stored.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mem0/configs/base.hpp"
#include "mem0/utils/factory.hpp"
#include "support/mem0_engine.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"

namespace {

using namespace test_support::mem0_engine;
using namespace vesk_memory::clients;

// Lets the engine build the adapter for its "vesk_inference" language model for one test and
// puts everything back after it.
class Mem0BridgeEngine : public ::testing::Test {
 protected:
  // The section policy and the factory table are reached through static calls and outlive the
  // fixture, so each is saved before it is changed. Without that, later tests in the same process
  // would run with the relaxed settings.
  void SetUp() override {
    saved_policy = mem0::MemoryConfig::get_section_policy();
    mem0::MemoryConfigSectionPolicy relaxed = saved_policy;
    // The engine's own rule is captured by value and still judges other providers, as well as a
    // config with no provider. Only the adapter's section is returned untouched, which lets the
    // invoker object inside it through.
    relaxed.llm = [engine = saved_policy.llm](const std::optional<std::string>& provider, const host::Value& config) {
      if (provider && *provider == VESK_INFERENCE_LLM_PROVIDER) return config;
      return engine(provider, config);
    };
    mem0::MemoryConfig::set_section_policy(relaxed);
    saved_entry = mem0::LlmFactory::provider_to_class().get(VESK_INFERENCE_LLM_PROVIDER);
    mem0::LlmFactory::provider_to_class().set(
        VESK_INFERENCE_LLM_PROVIDER,
        host::Value::list({VESK_INFERENCE_LLM_CLASS_PATH, host::Value(vesk_inference_llm_config_class())}));
    register_vesk_inference_llm_class();
  }

  void TearDown() override {
    // An empty saved_entry means that the table had no such provider before SetUp(), so the entry
    // is erased and not replaced with an empty value.
    if (saved_entry) {
      mem0::LlmFactory::provider_to_class().set(VESK_INFERENCE_LLM_PROVIDER, *saved_entry);
    } else {
      mem0::LlmFactory::provider_to_class().erase(VESK_INFERENCE_LLM_PROVIDER);
    }
    mem0::MemoryConfig::set_section_policy(saved_policy);
  }

  std::shared_ptr<mem0::AsyncMemory> engine_over_adapter() {
    host::Value config = h.config();
    auto invoker = std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
        .model_name = "gpt-test", .api_key = "sk-test", .base_url = h.openai.base_url()});
    config["llm"] = host::Value::map(
        {{"provider", VESK_INFERENCE_LLM_PROVIDER}, {"config", host::Value::map({{"lm_invoker", host::Value(invoker)}})}});
    return mem0::AsyncMemory::from_config(config, mem0::engine_surface_2x());
  }

  EngineHarness h;
  mem0::MemoryConfigSectionPolicy saved_policy;
  std::optional<host::Value> saved_entry;
};

TEST_F(Mem0BridgeEngine, InferAddStoresFactsTheModelAnsweredInAFencedBlock) {
  // The reply has to be queued before the add asks for it. The words and the fence around the JSON
  // mean that parsing the whole text would fail; the object must first be cut out.
  h.openai.push_reply("Here you go:\n```json\n{\"facts\": [\"Lives in Lisbon\"]}\n```");
  auto memory = engine_over_adapter();
  const host::Value turns = host::Value::list({message("user", "I live in Lisbon")});

  const host::Json added = run(memory->add(add_args(turns, "u1")));

  ASSERT_EQ(added.at("results").size(), 1u);
  EXPECT_EQ(added.at("results").at(0).at("memory"), "Lives in Lisbon");
  EXPECT_EQ(added.at("results").at(0).at("event"), "ADD");
  // Reads back under the same user id, "u1", to show that the fact was stored and not merely
  // reported by the add.
  const host::Json listed =
      run(memory->get_all(host::Value::map({{"filters", host::Value::map({{"user_id", "u1"}})}})));
  ASSERT_EQ(listed.at("results").size(), 1u);
  EXPECT_EQ(listed.at("results").at(0).at("memory"), "Lives in Lisbon");
}

}  // namespace
