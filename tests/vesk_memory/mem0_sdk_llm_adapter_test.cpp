/*
 * Checks the adapter that lets the memory engine use a language model invoker or a component as
 * its model. A config settles the label, copies the call options and normalises the JSON contract;
 * the adapter then demands exactly one target, converts the engine's messages, makes the call and
 * reshapes the answer's text. The invoker road can be awaited on a loop, while the component road
 * offers no such task, and the tests hold both to the results of generate_response(). The
 * recording fakes show which parts of a request each road passes on.
 */
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "mem0/llms/base.hpp"
#include "support/run_task.hpp"
#include "support/error_message.hpp"
#include "support/fake_lm_invoker.hpp"
#include "vesk_core/component.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_component_runner.hpp"
#include "vesk_memory/llm/memory_component.hpp"

namespace mem0_sdk_llm_adapter_test {
namespace {

using namespace vesk_memory::clients;
using host::Json;
using host::Value;
using test_support::FakeLMInvoker;
using vesk_inference::Message;
using vesk_inference::MessageRole;

const Json JSON_OBJECT = {{"type", "json_object"}};

using test_support::value_error_of;

// A component that records the keyword arguments its run() got and answers with `answer`.
class RecordingComponent : public vesk_core::Component, public ComponentContract {
 public:
  Value answer = Value("ok");
  Value seen;
  std::string type_name() const override { return "RecordingComponent"; }
  std::string get_main() const override { return "run"; }

 protected:
  // Each run overwrites `seen`, so it shows the latest request only; a test that needs one
  // particular request must look before the next run.
  host::Task<Value> _run(Value kwargs) override {
    seen = kwargs;
    co_return answer;
  }
};

// Derives from host::Object alone, so it is neither an invoker nor a component, and the tests use
// it as a wrong value for either target.
struct NotAnInvoker : host::Object {
  std::string type_name() const override { return "NotAnInvoker"; }
};

std::shared_ptr<VeskInferenceLlmConfig> config_with(VeskInferenceLlmConfig::Options options) {
  return std::make_shared<VeskInferenceLlmConfig>(std::move(options));
}

// `model` and `expected` are Values and not strings because a label may also be a mapping, which
// the config has to keep as it is.
struct LabelCase {
  const char* name;
  Value model;
  std::string invoker_model;  // empty: no invoker
  Value expected;
};

class Mem0LlmConfigModel : public ::testing::TestWithParam<LabelCase> {};

// A label that is an empty string or an empty mapping counts as not given. The order is the given
// label, then the invoker's model, then "vesk_inference"; so {"name": "x"} stays as it is, while
// {} with an invoker becomes "invoker-model".
TEST_P(Mem0LlmConfigModel, PicksTheLabel) {
  const LabelCase& c = GetParam();
  VeskInferenceLlmConfig::Options options{.model = c.model};
  if (!c.invoker_model.empty()) options.lm_invoker = Value(std::make_shared<FakeLMInvoker>(c.invoker_model));
  EXPECT_EQ(VeskInferenceLlmConfig(options).model, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mem0LlmConfigModel,
    ::testing::Values(LabelCase{"given_label", Value("m1"), "invoker-model", Value("m1")},
                      LabelCase{"given_mapping", Value::map({{"name", "x"}}), "", Value::map({{"name", "x"}})},
                      LabelCase{"empty_label_takes_invoker", Value(""), "invoker-model", Value("invoker-model")},
                      LabelCase{"empty_mapping_takes_invoker", Value(Value::Map{}), "invoker-model", Value("invoker-model")},
                      LabelCase{"no_invoker_default", Value(), "", Value("vesk_inference")}),
    [](const auto& info) { return std::string(info.param.name); });

// The contract is trimmed and lower-cased, so " Facts " becomes "facts". An unknown word such as
// "fact", or a value that is not text, leaves it unset and raises no error.
TEST(Mem0LlmConfig, CopiesInvokeKwargsAndNormalisesTheContract) {
  Json kwargs = {{"hyperparameters", {{"temperature", 0}}}};
  auto config = config_with({.lm_invoker = Value(std::make_shared<FakeLMInvoker>()),
                             .invoke_kwargs = kwargs,
                             .mem0_json_contract = Value(" Facts ")});
  // The change is made two levels down, so a copy that shared its nested objects with the caller
  // would show 1 here; the config must still hold 0.
  kwargs["hyperparameters"]["temperature"] = 1;
  EXPECT_EQ(config->invoke_kwargs, (Json{{"hyperparameters", {{"temperature", 0}}}}));
  EXPECT_EQ(config->mem0_json_contract, "facts");
  EXPECT_EQ(config_with({.mem0_json_contract = Value("fact")})->mem0_json_contract, std::nullopt);
  EXPECT_EQ(config_with({.mem0_json_contract = Value(1)})->mem0_json_contract, std::nullopt);
  EXPECT_EQ(config_with({})->invoke_kwargs, Json::object());
}

// A misspelt option would otherwise be dropped without notice, so an unknown name such as "colour"
// is a TypeError even though the rest of the mapping is valid.
TEST(Mem0LlmConfig, FromKwargsRefusesUnknownNames) {
  auto invoker = Value(std::make_shared<FakeLMInvoker>());
  auto config = VeskInferenceLlmConfig::from_kwargs(Value::map({{"lm_invoker", invoker}}).as_map());
  EXPECT_EQ(config->lm_invoker, invoker);
  EXPECT_THROW(VeskInferenceLlmConfig::from_kwargs(Value::map({{"lm_invoker", invoker}, {"colour", "red"}}).as_map()),
               host::TypeError);
}

// The constructor wants one target, not both and not none. A component is checked for its run
// method at once, whereas an invoker is accepted unexamined and fails at the first request.
TEST(Mem0LlmAdapter, ConstructionNeedsExactlyOneTarget) {
  auto invoker = Value(std::make_shared<FakeLMInvoker>());
  auto component = Value(std::make_shared<vesk_memory::llm::MemoryLMComponent>());
  EXPECT_EQ(value_error_of([&] { Mem0VeskInferenceLLM(config_with({.lm_invoker = invoker, .lm_component = component})); }),
            "Only one of `lm_invoker` or `lm_component` may be provided");
  EXPECT_EQ(value_error_of([&] { Mem0VeskInferenceLLM(config_with({})); }),
            "`lm_invoker` or `lm_component` parameter is required");
  // A plain engine config has neither target field, and it must be treated like an adapter config
  // with both left empty.
  EXPECT_EQ(value_error_of([&] { Mem0VeskInferenceLLM(std::make_shared<mem0::BaseLlmConfig>()); }),
            "`lm_invoker` or `lm_component` parameter is required");
  EXPECT_EQ(value_error_of([&] { Mem0VeskInferenceLLM(config_with({.lm_component = Value(std::make_shared<NotAnInvoker>())})); }),
            "lm_component must expose a callable 'run' method");
  // An invoker is not examined until it is used.
  Mem0VeskInferenceLLM unusable(config_with({.lm_invoker = Value(std::make_shared<NotAnInvoker>())}));
  EXPECT_EQ(value_error_of([&] { unusable.generate_response(Json::array()); }),
            "lm_invoker must expose a callable 'invoke' method");
}

// The invoker gets the messages and the options from the config, nothing else of the engine's
// request. The call asks for temperature 0.5, tools and a JSON response format, yet the recorded
// options hold temperature 0 from `invoke_kwargs` and no response format.
TEST(Mem0LlmAdapter, InvokerGetsConvertedMessagesAndItsOwnOptionsOnly) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  invoker->answers.push_back({.text = "Sure:\n```json\n[\"likes tea\"]\n```"});
  Mem0VeskInferenceLLM llm(config_with({.lm_invoker = Value(invoker),
                                        .invoke_kwargs = Json{{"hyperparameters", {{"temperature", 0}}}},
                                        .mem0_json_contract = Value("facts")}));
  const Json messages = Json::array({{{"role", "system"}, {"content", "Extract."}}, {{"role", "user"}, {"content", "I like tea"}}});

  const std::string text = llm.generate_response(
      messages, {.response_format = JSON_OBJECT, .tools = Json::array({{{"name", "t"}}}), .tool_choice = "required",
                 .kwargs = Value::map({{"temperature", 0.5}})});

  // The list is cut out of the fenced block, and since the contract is "facts" it is wrapped:
  // ["likes tea"] becomes {"facts": ["likes tea"]}.
  EXPECT_EQ(text, "{\"facts\": [\"likes tea\"]}");
  const auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages, (std::vector<Message>{Message::system("Extract."), Message::user("I like tea")}));
  EXPECT_EQ(calls[0].options.hyperparameters, (Json{{"temperature", 0}}));
  EXPECT_EQ(calls[0].options.response_format, std::nullopt);
}

// Entries of `invoke_kwargs` are treated as arguments of invoke(), so "seed" at the top level is
// refused, while model settings belong under "hyperparameters". The refusal comes before the call,
// which is why the invoker has recorded nothing.
TEST(Mem0LlmAdapter, InvokeKwargsTheInvokerDoesNotTakeAreRefused) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  Mem0VeskInferenceLLM llm(config_with({.lm_invoker = Value(invoker), .invoke_kwargs = Json{{"seed", 1}}}));
  try {
    llm.generate_response(Json::array());
    FAIL() << "no error";
  } catch (const host::TypeError& e) {
    EXPECT_EQ(e.message(), "invoke() got an unexpected keyword argument 'seed'");
  }
  EXPECT_TRUE(invoker->calls().empty());
}

TEST(Mem0LlmAdapter, InvokerErrorsReachTheCallerUnchanged) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  invoker->error = std::make_exception_ptr(host::ValueError("model down"));
  Mem0VeskInferenceLLM llm(config_with({.lm_invoker = Value(invoker)}));
  EXPECT_EQ(value_error_of([&] { llm.generate_response(Json::array()); }), "model down");
}

// The engine awaits the invoker road from its own loop (the call on the background loop) and
// runs the component road on a worker thread; either way with the call, the answer's reading and
// the errors of generate_response().
TEST(Mem0LlmAdapter, TheEngineAwaitsTheInvokerRoadAndGetsWhatGenerateResponseGives) {
  const Json messages = Json::array({{{"role", "user"}, {"content", "I like tea"}}});
  auto invoker = std::make_shared<FakeLMInvoker>();
  // One answer for each of the two completed requests below, with the same text, so the results
  // can be compared directly.
  for (int i = 0; i < 2; ++i) invoker->answers.push_back({.text = "Sure: [\"likes tea\"]"});
  auto llm = std::make_shared<Mem0VeskInferenceLLM>(
      config_with({.lm_invoker = Value(invoker), .invoke_kwargs = Json{{"hyperparameters", {{"temperature", 0}}}},
                   .mem0_json_contract = Value("facts")}));
  // A filled optional marks the invoker road as awaitable. The task is dropped without being run,
  // so it must not use up one of the queued answers.
  EXPECT_TRUE(llm->generate_response_on_loop(messages, {}).has_value());
  EXPECT_TRUE(invoker->calls().empty());  // a task, not run: nothing is asked
  EXPECT_EQ(test_support::run_task(mem0::generate_text(llm, messages, {.response_format = JSON_OBJECT})),
            llm->generate_response(messages, {.response_format = JSON_OBJECT}));
  const auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Besides equal results, the two roads must have sent equal requests; the fake's fixed answers
  // alone would hide a difference in messages or options.
  EXPECT_EQ(calls[0].messages, calls[1].messages);
  EXPECT_EQ(calls[0].options.hyperparameters, calls[1].options.hyperparameters);

  invoker->error = std::make_exception_ptr(host::ValueError("model down"));
  EXPECT_EQ(value_error_of([&] { test_support::run_task(mem0::generate_text(llm, messages, {})); }), "model down");
  auto refused = std::make_shared<Mem0VeskInferenceLLM>(
      config_with({.lm_invoker = Value(std::make_shared<FakeLMInvoker>()), .invoke_kwargs = Json{{"seed", 1}}}));
  // An unknown option must raise the same TypeError on the awaited road as it does from a direct
  // generate_response().
  EXPECT_THROW(test_support::run_task(mem0::generate_text(refused, messages, {})), host::TypeError);

  auto component = std::make_shared<RecordingComponent>();
  component->answer = Value("Sure: [\"likes tea\"]");
  auto by_component = std::make_shared<Mem0VeskInferenceLLM>(config_with({.lm_component = Value(component)}));
  // No task is offered for a component, so generate_text() has to take its other road; the
  // comparison after this shows that the caller still gets the same text.
  EXPECT_FALSE(by_component->generate_response_on_loop(messages, {}).has_value());
  EXPECT_EQ(test_support::run_task(mem0::generate_text(by_component, messages, {.response_format = JSON_OBJECT})),
            by_component->generate_response(messages, {.response_format = JSON_OBJECT}));
}

// A component gets the engine's whole request as keyword arguments, including the response format,
// the tool choice and the extra options that the invoker road leaves out. No contract is
// configured here, so the shape of the answer depends on the prompt.
TEST(Mem0LlmAdapter, ComponentGetsTheEngineRequestAndItsAnswerIsExtracted) {
  auto component = std::make_shared<RecordingComponent>();
  component->answer = Value("Sure: [\"likes tea\"]");
  Mem0VeskInferenceLLM llm(config_with({.lm_component = Value(component)}));
  const Json messages = Json::array({{{"role", "user"}, {"content", "Return \"facts\""}}});

  const std::string text = llm.generate_response(
      messages, {.response_format = JSON_OBJECT, .tools = Json::array({{{"name", "t"}}}), .tool_choice = "required",
                 .kwargs = Value::map({{"temperature", 0.2}, {"messages", "ignored"}})});

  // The list found in the answer's text is reshaped to the contract the prompt's marker implies.
  EXPECT_EQ(text, "{\"facts\": [\"likes tea\"]}");
  // The extra options also hold a "messages" entry. The real messages must win over it, while
  // "temperature", which clashes with nothing, is passed through as 0.2.
  EXPECT_EQ(component->seen.at("messages"), Value::from_json(messages));
  EXPECT_EQ(component->seen.at("response_format"), Value::from_json(JSON_OBJECT));
  EXPECT_EQ(component->seen.at("tool_choice"), Value("required"));
  EXPECT_EQ(component->seen.at("temperature"), Value(0.2));
}

struct ConversionCase {
  const char* name;
  Json messages;
  std::vector<Message> expected;
};

class Mem0MessageConversion : public ::testing::TestWithParam<ConversionCase> {};

// The comparison covers the entire list, so a message dropped, added or moved fails the row as
// surely as a wrong role or content does.
TEST_P(Mem0MessageConversion, BuildsLibraryMessages) {
  EXPECT_EQ(_to_vesk_messages(GetParam().messages), GetParam().expected);
}

// The role is Json and not a string so that rows can pass null or a number, which the conversion
// has to accept.
Json say(Json role, Json content) { return Json{{"role", std::move(role)}, {"content", std::move(content)}}; }

Message with_metadata(Message message, Json metadata) {
  message.metadata = std::move(metadata);
  return message;
}

// Builds a message from several content parts, the form expected when the engine's content is a
// list and not one text.
Message parts(MessageRole role, std::vector<vesk_inference::MessageContent> contents) {
  Message message;
  message.role = role;
  message.contents = std::move(contents);
  return message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mem0MessageConversion,
    ::testing::Values(
        ConversionCase{"upper_case_system", Json::array({say("SYSTEM", "x")}), {Message::system("x")}},
        ConversionCase{"spaced_system_is_user", Json::array({say(" system", "x")}), {Message::user("x")}},
        ConversionCase{"missing_or_empty_role_is_user",
                       Json::array({{{"content", "a"}}, say(nullptr, "b"), say("", "c")}),
                       {Message::user("a"), Message::user("b"), Message::user("c")}},
        ConversionCase{"tool_is_user", Json::array({say("tool", "x")}), {Message::user("x")}},
        ConversionCase{"number_role_is_user", Json::array({say(1, "x")}), {Message::user("x")}},
        ConversionCase{"assistant", Json::array({say("assistant", "x")}), {Message::assistant("x")}},
        ConversionCase{"non_mappings_dropped", Json::array({"text", nullptr, say("user", "kept")}), {Message::user("kept")}},
        ConversionCase{"missing_or_null_content_empty", Json::array({{{"role", "user"}}, say("user", nullptr)}),
                       {Message::user(""), Message::user("")}},
        ConversionCase{"content_parts_kept",
                       Json::array({say("user", Json::array({"a", {{"type", "image"}}}))}),
                       {parts(MessageRole::USER, {std::string("a"), Json{{"type", "image"}}})}},
        ConversionCase{"mapping_content_ascii_json", Json::array({say("user", Json{{"k", "\xc3\xa9"}})}),
                       {Message::user("{\"k\": \"\\u00e9\"}")}},
        ConversionCase{"integer_content_text", Json::array({say("user", 42)}), {Message::user("42")}},
        ConversionCase{"mapping_metadata_kept",
                       Json::array({{{"role", "user"}, {"content", "x"}, {"metadata", {{"k", 1}}}}}),
                       {with_metadata(Message::user("x"), Json{{"k", 1}})}},
        ConversionCase{"list_metadata_dropped",
                       Json::array({{{"role", "user"}, {"content", "x"}, {"metadata", Json::array({1})}}}),
                       {Message::user("x")}},
        ConversionCase{"empty", Json::array(), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixes the number of names but not their order; the adapter's own name may stand anywhere in the
// list.
TEST(Mem0LlmProviders, NamesTheAcceptedProviders) {
  const auto& providers = vesk_inference_supported_llm_providers();
  EXPECT_EQ(providers.size(), 19u);
  EXPECT_NE(std::find(providers.begin(), providers.end(), "vesk_inference"), providers.end());
}

}  // namespace
}  // namespace mem0_sdk_llm_adapter_test
