/*
 * Checks how MemoryLMComponent turns chat messages into a model call and wraps the answer. A
 * request is built first, its messages are folded into one system text and one transcript, and
 * these go to `_invoke_lm` as keyword arguments. The contract and forwarding tests put
 * DeclaredRuntime at that last step, whose declared parameters decide whether the call is made and
 * what it carries. The last two tests run the whole path through `execute` and compare the
 * messages a fake invoker recorded.
 */
#include "vesk_memory/llm/memory_component.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "support/fake_lm_invoker.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_output.hpp"

namespace {

using namespace vesk_memory::llm;
using host::Json;
using host::Value;
using test_support::FakeLMInvoker;
using test_support::run_task;
using vesk_core::ParameterKind;
using vesk_core::ParameterList;
using vesk_inference::Message;

// A memory component whose inherited runtime declares chosen parameters and records its call.
class DeclaredRuntime : public MemoryLMComponent {
 public:
  explicit DeclaredRuntime(std::optional<ParameterList> parameters) : _parameters(std::move(parameters)) {}
  // Stays empty until `_invoke_lm` runs, so a test can tell a call that was refused from one that
  // was made.
  std::optional<Value> called_with;
  // An empty optional stands for an unknown signature, which still lets the call through, while a
  // known list that lacks a required name refuses it.
  std::optional<ParameterList> _invoke_lm_parameters() const override { return _parameters; }
  host::Task<vesk_inference::LMOutput> _invoke_lm(Value kwargs) override {
    called_with = kwargs;
    co_return vesk_inference::LMOutput{.text = "native"};
  }

 private:
  std::optional<ParameterList> _parameters;
};

TEST(MemoryLMRequest, BuildRequestKeepsCopiesOfMappingsOnly) {
  MemoryLMComponent component;
  // Of the three entries only the first is a mapping; the string and the null are dropped rather
  // than refused.
  Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}, "text", nullptr});
  const MemoryLLMRequest request = component.build_request(
      {.messages = messages, .response_format = Json("not a mapping"), .tools = Json::array()});
  messages[0]["content"] = "changed";
  EXPECT_EQ(request.messages, Json::array({{{"role", "user"}, {"content", "hi"}}}));
  EXPECT_EQ(request.response_format, std::nullopt);
  // An empty list of tools stays an empty list, while tools left out, as in the last check, come
  // back as no value; the two must not be merged.
  EXPECT_EQ(request.tools, Json::array());
  EXPECT_EQ(request.tool_choice, "auto");
  EXPECT_TRUE(request.runtime_kwargs.empty());
  EXPECT_EQ(component.build_request({}).tools, std::nullopt);
}

TEST(MemoryLMContract, RefusesARuntimeMissingARequiredKeyword) {
  // `event_emitter` is the keyword left out. The error names the whole required set in
  // alphabetical order, not just the missing one.
  DeclaredRuntime component(ParameterList{{"system_instruction", ParameterKind::keyword_only},
                                          {"messages_text", ParameterKind::keyword_only}});
  try {
    run_task(component.invoke_memory_lm({.request = {}, .system_instruction = "s", .messages_text = "m"}));
    FAIL() << "no error";
  } catch (const host::TypeError& e) {
    EXPECT_EQ(e.message(),
              "Memory LM components require inherited `LMComponent._invoke_lm` to accept keyword arguments: "
              "event_emitter, messages_text, system_instruction.");
  }
  // The check of the signature has to come before the call: the runtime was not entered at all.
  EXPECT_FALSE(component.called_with);
}

struct ForwardCase {
  const char* name;
  std::optional<ParameterList> parameters;
  bool response_format_forwarded;
};

class MemoryLMForwarding : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(MemoryLMForwarding, ForwardsResponseFormatOnlyWhereTaken) {
  DeclaredRuntime component(GetParam().parameters);
  MemoryLLMRequest request;
  request.response_format = Json{{"type", "json_object"}};
  // An entry of `runtime_kwargs` is expected below as a keyword of its own beside the two texts,
  // not nested in a map.
  request.runtime_kwargs.insert_or_assign("event_emitter", "emitter");
  const Value answer =
      run_task(component.invoke_memory_lm({.request = request, .system_instruction = "S", .messages_text = "M"}));

  ASSERT_TRUE(component.called_with);
  // The whole map is compared, so an extra keyword fails the test just as a missing one does.
  Value expected = Value::map({{"event_emitter", "emitter"}, {"system_instruction", "S"}, {"messages_text", "M"}});
  if (GetParam().response_format_forwarded) expected["response_format"] = Value::map({{"type", "json_object"}});
  EXPECT_EQ(*component.called_with, expected);
  const auto response = answer.as_object<MemoryLLMResponse>();
  ASSERT_TRUE(response);
  EXPECT_EQ(vesk_memory::clients::_extract_text_from_lm_output(answer), "native");
  EXPECT_EQ(response->metadata, Json::object());
}

const ParameterList THREE = {{"event_emitter", ParameterKind::keyword_only},
                             {"system_instruction", ParameterKind::keyword_only},
                             {"messages_text", ParameterKind::keyword_only}};

ParameterList plus(ParameterList list, vesk_core::ParameterDescriptor more) {
  list.push_back(std::move(more));
  return list;
}

// Unlike the names in THREE, `response_format` is optional for a runtime. It is passed when a
// catch-all or a keyword parameter can take it. A positional-only parameter can't be filled by
// keyword, so there it is held back, as it is when the signature is unknown, and the call still
// goes ahead without it.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryLMForwarding,
    ::testing::Values(ForwardCase{"catch_all", ParameterList{{"kwargs", ParameterKind::var_keyword}}, true},
                      ForwardCase{"declared", plus(THREE, {"response_format", ParameterKind::keyword_only}), true},
                      ForwardCase{"not_declared", THREE, false},
                      ForwardCase{"positional_only", plus(THREE, {"response_format", ParameterKind::positional_only}), false},
                      ForwardCase{"unknown_signature", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PromptCase {
  const char* name;
  Json messages;
  std::string system_instruction;
  std::string messages_text;
};

class MemoryLMPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(MemoryLMPrompt, MapsMessagesToTheTwoPromptTexts) {
  const auto [system, text] = _format_memory_messages_for_prompt(GetParam().messages);
  EXPECT_EQ(system, GetParam().system_instruction);
  EXPECT_EQ(text, GetParam().messages_text);
}

Json say(Json role, Json content) { return Json{{"role", std::move(role)}, {"content", std::move(content)}}; }

// System roles match in any letter case but are not trimmed, and their texts are joined by a blank
// line: of the four in `empty_system_skipped`, the empty one and the one with no content drop out.
// Other messages become `role: content`, where missing content still leaves "user: " and a missing
// or empty role counts as user. List content drops its null and puts the rest on separate lines.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryLMPrompt,
    ::testing::Values(
        PromptCase{"none", Json::array(), "", ""},
        PromptCase{"three_roles", Json::array({say("system", "S"), say("user", "U"), say("assistant", "A")}), "S",
                   "user: U\n\nassistant: A"},
        PromptCase{"only_system", Json::array({say("system", "S")}), "S", ""},
        PromptCase{"empty_system_skipped", Json::array({say("system", ""), {{"role", "system"}}, say("SYSTEM", "B"), say("System", "C")}),
                   "B\n\nC", ""},
        PromptCase{"missing_content_line", Json::array({{{"role", "user"}}}), "", "user: "},
        PromptCase{"missing_or_empty_role", Json::array({{{"content", "x"}}, say("", "y")}), "", "user: x\n\nuser: y"},
        PromptCase{"spaced_system_not_system", Json::array({say(" system", "x")}), "", " system: x"},
        PromptCase{"list_content", Json::array({say("user", Json::array({"a", nullptr, "b"}))}), "", "user: a\nb"},
        PromptCase{"integer_content", Json::array({say("user", 42)}), "", "user: 42"},
        PromptCase{"mapping_content", Json::array({say("user", Json{{"k", "v"}})}), "", "user: {'k': 'v'}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryLMComponentRun, PromptsTheInvokerThroughTheTemplates) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  invoker->answers.push_back({.text = "{\"facts\": []}"});
  auto component = std::make_shared<MemoryLMComponent>(vesk_inference::LMComponent::Options{.lm_invoker = invoker});
  const Value answer = run_task(component->execute(
      {.messages = Json::array({say("system", "Extract facts."), say("user", "I like tea")}),
       .response_format = Json{{"type", "json_object"}}}));
  const auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The system text arrives bare, while the user's text carries the `user: ` prefix that the
  // transcript puts before each message.
  EXPECT_EQ(calls[0].messages, (std::vector<Message>{Message::system("Extract facts."), Message::user("user: I like tea")}));
  EXPECT_EQ(calls[0].options.response_format, (Json{{"type", "json_object"}}));
  EXPECT_EQ(vesk_memory::clients::_extract_text_from_lm_output(answer), "{\"facts\": []}");
}

}  // namespace

namespace {

// A chat message that itself holds template placeholders must reach the model as written: the
// template is filled once, and what was inserted is never read as a template again.
TEST(MemoryLMComponentRun, PlaceholdersInsideAMessageReachTheModelUnchanged) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  auto component = std::make_shared<MemoryLMComponent>(vesk_inference::LMComponent::Options{.lm_invoker = invoker});
  // The user text contains `{messages_text}`, the name of the very slot it is put into, so a
  // second fill would insert the text into itself. The lone `{` at the end could trip a parser
  // that read the inserted text as a template.
  run_task(component->execute({.messages = Json::array({say("system", "Keep {system_instruction} as is."),
                                                        say("user", "literal {messages_text} and {response_format} {")}),
                               .response_format = Json{{"type", "json_object"}}}));
  const auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages,
            (std::vector<Message>{Message::system("Keep {system_instruction} as is."),
                                  Message::user("user: literal {messages_text} and {response_format} {")}));
}

}  // namespace
