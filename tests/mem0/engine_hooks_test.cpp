/*
 * Exercises the hooks that change how AsyncMemory adds and reads memories, and checks the
 * instructions it sends for extraction. The hooks are static, so a replacement reaches instances
 * that already exist. Each hook test therefore reads the current hook first, installs its own, and
 * puts the first one back before it ends. Replies are queued on the harness before an add that
 * needs one, and the recorded chat requests are then read back to see what was sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/configs/prompts.hpp"
#include "mem0/memory/main.hpp"
#include "support/mem0_engine.hpp"

namespace mem0 {
namespace {

using test_support::mem0_engine::add_args;
using test_support::mem0_engine::EngineHarness;
using test_support::mem0_engine::message;
using test_support::mem0_engine::run;

// Takes the first message of the recorded chat request number `call`, counted from zero. The
// checked at() calls throw when no such request was made, so a missing request fails the test.
std::string extraction_instructions(const EngineHarness& h, std::size_t call = 0) {
  return h.openai.chat_request_bodies().at(call).at("messages").at(0).at("content");
}

TEST(AddHook, InterceptsEveryAddAndPutBackRestoresTheEnginesOwn) {
  EngineHarness h;
  auto memory = h.engine();
  const AsyncMemory::AddHook original = AsyncMemory::get_add_hook();
  std::vector<std::string> prompts;
  // The original is captured by value because the hook calls it while it is itself the installed
  // one. The stored prompt is changed before that call, so this same add already extracts with it,
  // and "prompt" is erased so the original sees an add without one.
  AsyncMemory::set_add_hook([original, &prompts](AsyncMemory& self, host::Value kwargs) -> host::Task<host::Json> {
    const host::Value* prompt = kwargs.find("prompt");
    // A missing or non-string prompt is recorded as an empty string, so each intercepted add
    // leaves exactly one entry.
    prompts.push_back(prompt != nullptr && prompt->is_string() ? prompt->as_string() : "");
    if (prompts.back() == "store it") self.set_custom_fact_extraction_prompt("Extract only drinks.");
    kwargs.erase("prompt");
    return original(self, std::move(kwargs));
  });

  h.openai.push_reply(R"({"facts": ["Likes tea"]})");
  host::Value args = add_args(host::Value::list({message("user", "I like tea")}), "u1");
  args["prompt"] = "store it";
  run(memory->add(args));
  EXPECT_EQ(prompts, std::vector<std::string>{"store it"});
  EXPECT_EQ(extraction_instructions(h), "Extract only drinks.");
  EXPECT_EQ(memory->config().custom_fact_extraction_prompt, "Extract only drinks.");

  AsyncMemory::set_add_hook(original);
  run(memory->add(add_args(host::Value::list({message("user", "plain")}), "u1", false)));
  // Still one entry: this add no longer went through the recording hook.
  EXPECT_EQ(prompts.size(), 1u);
  // The stored prompt stays for later adds of this instance.
  h.openai.push_reply(R"({"facts": []})");
  run(memory->add(add_args(host::Value::list({message("user", "I like coffee")}), "u1")));
  EXPECT_EQ(extraction_instructions(h, 1), "Extract only drinks.");
}

// The read names owner u1, but its "OR" filter matches on role alone and both owners have a row.
// The hook returns a filter without the owner, so getting only u1's row shows that the owner
// restriction is applied apart from what the hook returns.
TEST(ProcessMetadataFiltersHook, ReplacementShapesReadsButNeverDropsTheOwner) {
  EngineHarness h;
  auto memory = h.engine(engine_surface_1x());
  run(memory->add(add_args(host::Value::list({message("user", "u1 likes tea")}), "u1", false)));
  run(memory->add(add_args(host::Value::list({message("user", "u2 likes tea")}), "u2", false)));
  const host::Value read = host::Value::map(
      {{"user_id", "u1"},
       {"filters", host::Value::map({{"OR", host::Value::list({host::Value::map({{"role", "user"}})})}})}});
  EXPECT_THROW(run(memory->get_all(read)), host::ValueError);  // flat processing refuses "OR"

  const AsyncMemory::ProcessMetadataFiltersHook original = AsyncMemory::get_process_metadata_filters_hook();
  AsyncMemory::set_process_metadata_filters_hook([](const AsyncMemory&, const host::Json& filters) {
    // Rewrites "OR" into "$or", and forgets everything else, owner included.
    return host::Json{{"$or", filters.at("OR")}};
  });
  const host::Json rows = run(memory->get_all(read)).at("results");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(0).at("memory"), "u1 likes tea");

  AsyncMemory::set_process_metadata_filters_hook(original);
  EXPECT_THROW(run(memory->get_all(read)), host::ValueError);
}

// One row of the table below. The name becomes the test's suffix, so it must be unique and hold
// only letters, digits and underscores.
struct InstructionCase {
  const char* name;
  const EngineSurface* surface;
  host::Value extra_config;  // root keys added to the configuration
  host::Value prompt;        // the add's prompt
  std::string expected;      // the extraction instructions sent
};

class ExtractionInstructions : public ::testing::TestWithParam<InstructionCase> {};

TEST_P(ExtractionInstructions, ComeFromTheDefaultTheConfigurationAndTheAdd) {
  EngineHarness h;
  host::Value config = h.config();
  // A default-constructed value is not a map, so cases without extra configuration skip the loop.
  if (GetParam().extra_config.is_map()) {
    for (const auto& [key, value] : GetParam().extra_config.as_map()) config[key] = value;
  }
  auto memory = AsyncMemory::from_config(config, *GetParam().surface);
  h.openai.push_reply(R"({"facts": []})");
  host::Value args = add_args(host::Value::list({message("user", "hello")}), "u1");
  // Set even when the case has no prompt; the Default case thus also shows that a null prompt adds
  // nothing to the instructions.
  args["prompt"] = GetParam().prompt;
  run(memory->add(args));
  EXPECT_EQ(extraction_instructions(h), GetParam().expected);
}

// Stands between the base prompt and an added instruction. Whole strings are compared, so it must
// match the engine's text exactly, line breaks included.
const std::string FURTHER = "\n\nFurther instructions from the application:\n";

// The third case gives "Only food." both in the configuration and with the add, and expects it
// once. In the last, the configured prompt takes the place of the default, yet the add's own
// prompt is still appended after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractionInstructions,
    ::testing::Values(
        InstructionCase{"Default", &engine_surface_2x(), host::Value(), host::Value(), USER_MEMORY_EXTRACTION_PROMPT},
        InstructionCase{"CustomInstructions", &engine_surface_2x(),
                        host::Value::map({{"custom_instructions", "Only food."}}), host::Value(),
                        USER_MEMORY_EXTRACTION_PROMPT + FURTHER + "Only food."},
        InstructionCase{"SameInstructionAsPromptOnce", &engine_surface_2x(),
                        host::Value::map({{"custom_instructions", "Only food."}}), host::Value("Only food."),
                        USER_MEMORY_EXTRACTION_PROMPT + FURTHER + "Only food."},
        InstructionCase{"LegacyPromptReplacesDefault", &engine_surface_1x(),
                        host::Value::map({{"custom_fact_extraction_prompt", "List food facts as {\"facts\": []}."}}),
                        host::Value("Only food."), "List food facts as {\"facts\": []}." + FURTHER + "Only food."}),
    [](const auto& info) { return std::string(info.param.name); });

// The quotes belong to the searched text, so only the quoted JSON key counts. "facts" must be
// absent from the update prompt, which lets that key tell the two prompts apart.
TEST(EnginePrompts, AnswerTheJsonContractsByTheirMarkers) {
  EXPECT_NE(USER_MEMORY_EXTRACTION_PROMPT.find("\"facts\""), std::string::npos);
  EXPECT_NE(UPDATE_MEMORY_PROMPT.find("\"memory\""), std::string::npos);
  EXPECT_NE(UPDATE_MEMORY_PROMPT.find("\"event\""), std::string::npos);
  EXPECT_EQ(UPDATE_MEMORY_PROMPT.find("\"facts\""), std::string::npos);
}

}  // namespace
}  // namespace mem0
