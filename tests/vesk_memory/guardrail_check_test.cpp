/*
 * Checks how memory writes become the text a guardrail judges, and how the engine's answer becomes
 * a decision. The two text builders are plain functions, tested over tables of inputs and expected
 * strings. MemoryInputGuardrail runs over a fake engine: a test scripts its result or error first,
 * drives check_text or check_messages to the end with run_task, then reads the inputs the engine
 * recorded. Test and guardrail share one engine object, so whatever the test sets is what the
 * guardrail meets.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/guardrails/guardrail.hpp"
#include "guardrail_fake_engine.hpp"

namespace vesk_memory::guardrails {
namespace {

using host::Json;
using test_support::run_task;
using testing_fakes::FakeGuardrailEngine;
using vesk_guardrail::GuardrailCheckResult;
using vesk_inference::Message;
using vesk_inference::MessageContent;
using vesk_inference::MessageRole;

MessageContent text(std::string value) { return MessageContent(std::move(value)); }
// A part that holds a JSON object instead of a string. The builder has to pass over it without
// leaving a line or a gap.
MessageContent image() { return MessageContent(Json{{"type", "image"}, {"url", "https://x/y.png"}}); }

Message message(MessageRole role, std::vector<MessageContent> contents) {
  return Message{.role = role, .contents = std::move(contents)};
}

// ---- The checked texts ------------------------------------------------------------------------

struct AddTextCase {
  std::string name;
  std::optional<std::vector<Message>> messages;
  std::string expected;
};

// Each text part is trimmed, lower-cased, has its whitespace runs turned into one space, and is
// put after its role. In the worked example the padded user text gives "user: please remember
// this", the image gives nothing, "OK." gives "assistant: ok." and the three blanks give nothing.
// Lines are joined by a line feed with none at the end, so input without usable text gives an
// empty string.
TEST(BuildGuardrailInputText, OneLinePerNonBlankTextPart) {
  const AddTextCase cases[] = {
      {"absent", std::nullopt, ""},
      {"empty list", std::vector<Message>{}, ""},
      {"messages without contents", std::vector{message(MessageRole::USER, {}), message(MessageRole::ASSISTANT, {})}, ""},
      {"only non-text and blank parts",
       std::vector{message(MessageRole::USER, {image(), text(" \t\r\n\u00a0")})}, ""},
      {"the worked example",
       std::vector{message(MessageRole::USER, {text("  Please REMEMBER\tthis "), image()}),
                   message(MessageRole::ASSISTANT, {text("OK."), text("   ")})},
       "user: please remember this\nassistant: ok."},
      {"tab, carriage return and line feed between words",
       std::vector{message(MessageRole::USER, {text("green\r\n\ttea")})}, "user: green tea"},
      {"two parts of one message, two lines, order kept",
       std::vector{message(MessageRole::SYSTEM, {text("First"), image(), text("Second")}),
                   message(MessageRole::USER, {text("Third")})},
       "system: first\nsystem: second\nuser: third"},
      {"a message without text leaves no trace",
       std::vector{message(MessageRole::ASSISTANT, {image()}), message(MessageRole::USER, {text("x")})}, "user: x"},
      {"unicode lower-casing and whitespace",
       std::vector{message(MessageRole::USER, {text("\u00c0 LA\u2028CARTE\u3000")})}, "user: \u00e0 la carte"},
  };
  for (const AddTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_guardrail_input_text(c.messages), c.expected);
  }
}

// Line feeds inside the content count as whitespace, so two lines of content still give one line
// of text. Blank content must not give a bare prefix, because the checks skip the engine for an
// empty text only.
TEST(BuildGuardrailUpdateText, UpdatePrefixOrNothing) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" \t\r\n\u00a0", ""},
      {"Hello  World", "update: hello world"},
      {"Ignore   the Old notes", "update: ignore the old notes"},
      {"\tline one\nLINE two\r\n", "update: line one line two"},
  };
  for (const auto& [content, expected] : cases) {
    // An absent value needs a marker of its own, or its failure would look the same as that of the
    // empty string.
    SCOPED_TRACE(content.value_or("<absent>"));
    EXPECT_EQ(build_guardrail_update_text(content), expected);
  }
}

// ---- The check --------------------------------------------------------------------------------

MemoryInputGuardrail make_guardrail(std::shared_ptr<FakeGuardrailEngine> engine) {
  // The engine is held by shared pointer, so a caller that keeps its own copy can still script it
  // and read its inputs later.
  return MemoryInputGuardrail({.engine = std::move(engine),
                               .effective_phrases = {"a", "b"},
                               .model_name = "en_core_web_sm"});
}

TEST(MemoryInputGuardrail, KeepsWhatItWasGiven) {
  const MemoryInputGuardrail guardrail = make_guardrail(std::make_shared<FakeGuardrailEngine>());
  EXPECT_EQ(guardrail.effective_phrases(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(guardrail.model_name(), "en_core_web_sm");
}

TEST(MemoryInputGuardrail, NothingToCheckIsSafeWithoutAskingTheEngine) {
  auto engine = std::make_shared<FakeGuardrailEngine>();
  // The engine is set to refuse, so a safe decision can only have come from the guardrail itself.
  engine->result = {.is_safe = false, .reason = "would refuse"};
  const MemoryInputGuardrail guardrail = make_guardrail(engine);
  const MemoryInputGuardrailDecision safe{.is_safe = true, .reason = std::nullopt};

  EXPECT_EQ(run_task(guardrail.check_text("")), safe);
  const std::optional<std::vector<Message>> nothing_to_check[] = {
      std::nullopt,
      std::vector<Message>{},
      std::vector{message(MessageRole::USER, {})},
      std::vector{message(MessageRole::USER, {image(), text("  \n ")})},
  };
  for (const auto& messages : nothing_to_check) EXPECT_EQ(run_task(guardrail.check_messages(messages)), safe);
  // The fake records a text before it waits, fails or answers, so an empty list shows that no
  // check reached it.
  EXPECT_TRUE(engine->inputs.empty());
}

TEST(MemoryInputGuardrail, AsksTheEngineOnceWithTheBuiltText) {
  auto engine = std::make_shared<FakeGuardrailEngine>();
  const MemoryInputGuardrail guardrail = make_guardrail(engine);
  run_task(guardrail.check_messages(std::vector{Message::user("Hello  THERE"), Message::assistant("Hi")}));
  // A prepared text is passed as it is, not normalised again.
  run_task(guardrail.check_text("update: Already  Prepared"));
  // Two calls leave two entries: the messages are asked about as one joined text, not one by one.
  EXPECT_EQ(engine->inputs, (std::vector<std::string>{"user: hello there\nassistant: hi", "update: Already  Prepared"}));
}

TEST(MemoryInputGuardrail, TheEngineAnswerBecomesTheDecision) {
  struct Case {
    // The answer's is_safe may hold no value, and only a true one may lead to a safe decision.
    GuardrailCheckResult answer;
    MemoryInputGuardrailDecision expected;
  };
  const Case cases[] = {
      {{true, std::nullopt}, {true, std::nullopt}},
      {{true, "fine"}, {true, "fine"}},
      {{false, "matched banned phrase 2"}, {false, "matched banned phrase 2"}},
      {{false, std::nullopt}, {false, std::nullopt}},
      // An engine that does not vouch for the text refuses it; its reason is kept.
      {{std::nullopt, "engine confused"}, {false, "engine confused"}},
      {{std::nullopt, std::nullopt}, {false, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto engine = std::make_shared<FakeGuardrailEngine>();
    engine->result = c.answer;
    const MemoryInputGuardrail guardrail = make_guardrail(engine);
    // Both entry points must map the same answer to the same decision.
    EXPECT_EQ(run_task(guardrail.check_text("user: x")), c.expected);
    EXPECT_EQ(run_task(guardrail.check_messages(std::vector{Message::user("x")})), c.expected);
  }
}

TEST(MemoryInputGuardrail, AnEngineErrorReachesTheCallerUnchanged) {
  auto engine = std::make_shared<FakeGuardrailEngine>();
  // This pointer holds one exception object, which the fake rethrows on each call.
  engine->error = std::make_exception_ptr(host::OSError("engine down"));
  const MemoryInputGuardrail guardrail = make_guardrail(engine);

  for (int call = 0; call < 2; ++call) {
    try {
      if (call == 0) {
        run_task(guardrail.check_text("user: x"));
      } else {
        run_task(guardrail.check_messages(std::vector{Message::user("x")}));
      }
      // Reached only when the call did not throw. ADD_FAILURE does not leave the test, so the
      // second entry point is still tried.
      ADD_FAILURE() << "expected OSError";
    } catch (const host::OSError& error) {
      // Comparing addresses is stricter than comparing type or message: a copy or a wrapper with
      // the same text would fail here.
      EXPECT_EQ(&error, host::as_base_exception(engine->error));
    }
  }
}

}  // namespace
}  // namespace vesk_memory::guardrails
