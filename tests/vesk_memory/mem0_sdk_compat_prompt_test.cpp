// The custom fact-extraction prompt on add, and the main-module layer over a real engine.
#include <memory>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "mem0/configs/prompts.hpp"
#include "mem0_sdk_compat_fixture.hpp"
#include "support/mem0_engine.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_filters.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_prompt.hpp"

namespace mem0_sdk_compat_prompt_test {
namespace {

using namespace compat_test;
using namespace test_support::mem0_engine;
using host::Value;

// The first two strings are the arguments of the compose call, and expected is its whole result,
// newline included.
struct ComposeCase {
  const char* label;
  std::string prompt;
  std::string template_text;
  std::string expected;
};

// Prompt and template are joined by a single newline, and the prompt comes back unchanged in two
// cases: when it already contains the template, even mid-sentence as in "Keep TEMPLATE as is.",
// and when the template is empty, where a trailing newline would be wrong.
TEST(Mem0SdkCompatPrompt, ComposesThePromptWithTheEnginesInstructions) {
  const ComposeCase cases[] = {
      {"appends the template", "Only food.", "TEMPLATE", "Only food.\nTEMPLATE"},
      {"template already inside", "Keep TEMPLATE as is.", "TEMPLATE", "Keep TEMPLATE as is."},
      {"engine without a template", "Only food.", "", "Only food."},
  };
  for (const ComposeCase& c : cases) {
    EXPECT_EQ(_compose_custom_fact_extraction_prompt(c.prompt, c.template_text), c.expected) << c.label;
  }
}

// The wrapper over a recording stand-in for the engine's add, on a real engine instance.
class Mem0SdkCompatPromptAdd : public CompatPatchesTest {
 protected:
  // Runs the wrapper to its end before returning, so the local recorder outlives the coroutine
  // that calls it. The recorder answers an empty object, so these tests judge only what was stored
  // and what was forwarded.
  host::Json add(mem0::AsyncMemory& memory, Value kwargs) {
    mem0::AsyncMemory::AddHook recorder = [this](mem0::AsyncMemory&, Value given) -> host::Task<host::Json> {
      received.push_back(given);
      co_return host::Json::object();
    };
    return run(_custom_fact_extraction_add(recorder, memory, std::move(kwargs)));
  }

  // Extras are assigned by key after the defaults, so an extra named "messages" or "user_id" would
  // replace the default instead of adding a second entry.
  Value args(std::initializer_list<Value::Map::value_type> extra) {
    Value kwargs = Value::map({{"messages", Value::list({message("user", "hi")})}, {"user_id", "u1"}});
    for (const auto& [key, value] : extra) kwargs[key] = value;
    return kwargs;
  }

  // Builds the expectation with the same compose function the feature offers, so the add tests
  // check when a prompt is stored; the joining itself is pinned by the literal cases above.
  const std::string stored_for(const std::string& prompt) {
    return _compose_custom_fact_extraction_prompt(prompt, mem0::USER_MEMORY_EXTRACTION_PROMPT);
  }

  EngineHarness h;
  // Gains one entry for each call that gets through to the recorder; a test that loops over cases
  // clears it first.
  std::vector<Value> received;
};

struct AddCase {
  const char* label;
  std::vector<Value::Map::value_type> extra;
  std::optional<std::string> stored;  // the instance's prompt afterwards
};

TEST_F(Mem0SdkCompatPromptAdd, StoresThePromptUnlessEmptyOrProceduralAndPassesItOn) {
  const AddCase cases[] = {
      {"prompt stored", {{"prompt", "Only food."}}, stored_for("Only food.")},
      {"null prompt", {{"prompt", Value()}}, std::nullopt},
      {"empty prompt", {{"prompt", ""}}, std::nullopt},
      {"procedural memory", {{"prompt", "Only food."}, {"memory_type", "procedural_memory"}}, std::nullopt},
      {"other memory type", {{"prompt", "Only food."}, {"memory_type", "semantic_memory"}}, stored_for("Only food.")},
  };
  for (const AddCase& c : cases) {
    // A fresh engine for each case, because a stored prompt stays on its instance and would
    // otherwise show up in the later cases that expect none.
    auto memory = h.engine();
    received.clear();
    Value kwargs = args({});
    for (const auto& [key, value] : c.extra) kwargs[key] = value;
    add(*memory, kwargs);
    EXPECT_EQ(memory->custom_fact_extraction_prompt(), c.stored) << c.label;
    // The prompt is held in two places, on the instance and in its config, and both have to agree
    // after the add.
    EXPECT_EQ(memory->config().custom_fact_extraction_prompt, c.stored) << c.label;
    ASSERT_EQ(received.size(), 1u) << c.label;
    // Compares the whole map, so the prompt must still be in it even where it was not stored, as
    // with procedural memory.
    EXPECT_EQ(received[0], kwargs) << c.label << ": the engine's add gets what the caller gave";
  }
}

// The second add carries no prompt key at all, and that leaves the instance's value alone instead
// of clearing it.
TEST_F(Mem0SdkCompatPromptAdd, AStoredPromptStaysForLaterAddsWithoutOne) {
  auto memory = h.engine();
  add(*memory, args({{"prompt", "Only food."}}));
  add(*memory, args({}));
  EXPECT_EQ(memory->custom_fact_extraction_prompt(), stored_for("Only food."));
}

// Pairs a valid prompt with an unknown keyword to fix the order: keywords are checked first, so
// the failure leaves neither a stored prompt nor a forwarded call.
TEST_F(Mem0SdkCompatPromptAdd, UnknownKeywordFailsBeforeAnythingIsStored) {
  auto memory = h.engine();
  try {
    add(*memory, args({{"prompt", "Only food."}, {"filters", Value::map({{"a", 1}})}}));
    FAIL() << "no error";
  } catch (const host::TypeError& error) {
    EXPECT_EQ(error.message(), "add() got an unexpected keyword argument 'filters'");
  }
  EXPECT_EQ(memory->custom_fact_extraction_prompt(), std::nullopt);
  EXPECT_TRUE(received.empty());
}

// On the 1.x surface the wrapper removes the llm key entirely, even when its value is null, while
// the other arguments still go through.
TEST_F(Mem0SdkCompatPromptAdd, AnEngineWithoutLlmDoesNotReceiveIt) {
  auto legacy = h.engine(mem0::engine_surface_1x());
  add(*legacy, args({{"llm", Value()}, {"prompt", "Only food."}}));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_FALSE(received[0].contains("llm"));
  EXPECT_EQ(received[0].at("prompt"), Value("Only food."));
}

// Through the installed layer, the engine's own add extracts facts with the caller's prompt.
TEST_F(Mem0SdkCompatPromptAdd, InstalledLayerReachesTheModelsInstructions) {
  install_sdk_compat_patches(Value(), Mem0SDKCompatOptions{.enable_custom_fact_extraction_prompt = true});
  auto memory = h.engine();
  // Queued before the add, since the model is asked for facts while the add runs.
  h.openai.push_reply(R"({"facts": ["Likes tea"]})");
  Value kwargs = add_args(Value::list({message("user", "I like tea")}), "u1");
  kwargs["prompt"] = "Only drinks.";
  run(memory->add(kwargs));

  const std::vector<host::Json> chats = h.openai.chat_request_bodies();
  ASSERT_FALSE(chats.empty());
  const std::string system = chats[0].at("messages").at(0).at("content").get<std::string>();
  // rfind with position 0 matches only at the very start, so this asks that the system message
  // open with the caller's prompt and its newline, with the engine's template free to follow.
  EXPECT_EQ(system.rfind("Only drinks.\n", 0), 0u) << system;
}

// Uses one engine before and after uninstalling, so the patch has to act on an existing instance
// and stop acting on it: the filters are rewritten while it is installed and come back unchanged
// afterwards.
TEST_F(Mem0SdkCompatPromptAdd, InstalledLayerProcessesTheEnginesFilters) {
  install_sdk_compat_patches(Value(), Mem0SDKCompatOptions{.enable_nested_metadata_filters = true});
  auto memory = h.engine();
  const host::Json filters = host::Json::parse(R"({"user_id": "u1", "OR": [{"metadata": {"a": 1}}]})");
  EXPECT_EQ(memory->_process_metadata_filters(filters), _compat_process_metadata_filters(filters));
  uninstall_sdk_compat_patches();
  EXPECT_EQ(memory->_process_metadata_filters(filters), filters);
}

}  // namespace
}  // namespace mem0_sdk_compat_prompt_test
