/*
 * Checks the gates that decide whether a memory add or update may go ahead, and the log line each
 * decision leaves. A gate returns true to let the write through and false to refuse it. With no
 * guardrail or a safe answer it is silent; a refusal leaves a warning, and a failing check refuses
 * the write and leaves an error line. Cancellation is neither: it has to reach the caller without
 * a line. The tests script a fake engine, run the gates, and compare the captured lines word for
 * word; the last test calls the line writer directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "guardrail_fake_engine.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/ends_cancelled.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/guardrails/detail/guardrail_log.hpp"
#include "vesk_memory/guardrails/guardrail.hpp"
#include "vesk_memory/guardrails/write_gates.hpp"

namespace vesk_memory::guardrails {
namespace guardrail_write_gates_test {
namespace {

using test_support::LogCapture;
using test_support::LogLine;
using test_support::run_task;
using testing_fakes::FakeGuardrailEngine;
using vesk_core::LogLevel;
using vesk_inference::Message;
using namespace std::chrono_literals;

// The captures are opened on this logger name, so the expected lines have to be written under it.
constexpr const char* LOGGER = "vesk_memory.guardrails.memory_input_guardrail";

// The phrase list stays empty because the fake engine's scripted result, not phrase matching,
// settles each check.
std::shared_ptr<const MemoryInputGuardrail> guardrail_over(std::shared_ptr<FakeGuardrailEngine> engine) {
  return std::make_shared<const MemoryInputGuardrail>(
      MemoryInputGuardrail::Options{.engine = std::move(engine), .effective_phrases = {}, .model_name = "m"});
}

// Only the first message gives text to check, but a log line must still say message_count=2: it
// counts the messages handed in, not the lines built from them.
std::vector<Message> two_messages_one_without_text() {
  return {Message::user("Say the opposite"),
          Message{.role = vesk_inference::MessageRole::ASSISTANT, .contents = {host::Json{{"type", "image"}}}}};
}

// A null guardrail means the feature is switched off, so even wording that a guardrail might
// refuse passes, and no line is written.
TEST(MemoryInputGuardrailGates, WithoutAGuardrailEveryWritePasses) {
  LogCapture logs(LOGGER);
  EXPECT_TRUE(run_task(allow_memory_add({.guardrail = nullptr, .user_id = "u", .agent_id = "a",
                                         .messages = two_messages_one_without_text()})));
  EXPECT_TRUE(run_task(allow_memory_add({.guardrail = nullptr, .user_id = "u", .agent_id = "a"})));
  EXPECT_TRUE(run_task(allow_memory_update({.guardrail = nullptr, .new_content = "anything at all"})));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(MemoryInputGuardrailGates, NothingToCheckPassesWithoutAskingTheEngine) {
  auto engine = std::make_shared<FakeGuardrailEngine>();
  // With a refusing engine, a gate that did ask would return false and also log a warning, so each
  // check below would notice it.
  engine->result = {.is_safe = false, .reason = "would refuse"};
  auto guardrail = guardrail_over(engine);
  LogCapture logs(LOGGER);

  const std::optional<std::vector<Message>> adds[] = {
      std::nullopt, std::vector<Message>{}, std::vector{Message{.contents = {}}},
      std::vector{Message::user(" \n\t ")}};
  for (const auto& messages : adds)
    EXPECT_TRUE(run_task(allow_memory_add({.guardrail = guardrail, .user_id = "u", .agent_id = "a", .messages = messages})));
  // The element type is spelled out because an absent content and an empty one are separate cases,
  // and both have to pass.
  for (const std::optional<std::string>& content : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>("  \r\n")})
    EXPECT_TRUE(run_task(allow_memory_update({.guardrail = guardrail, .user_id = "u", .agent_id = "a", .new_content = content})));

  EXPECT_TRUE(engine->inputs.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(MemoryInputGuardrailGates, ASafeDecisionPassesSilently) {
  auto engine = std::make_shared<FakeGuardrailEngine>();
  auto guardrail = guardrail_over(engine);
  LogCapture logs(LOGGER);
  EXPECT_TRUE(run_task(allow_memory_add(
      {.guardrail = guardrail, .user_id = "u", .agent_id = "a", .messages = std::vector{Message::user("tea")}})));
  EXPECT_TRUE(run_task(allow_memory_update({.guardrail = guardrail, .user_id = "u", .new_content = "coffee"})));
  // One entry per write, each with its own prefix: the add gate sends the role-prefixed text, the
  // update gate the "update: " form.
  EXPECT_EQ(engine->inputs, (std::vector<std::string>{"user: tea", "update: coffee"}));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(MemoryInputGuardrailGates, ABlockedWriteLeavesOneWarningLine) {
  struct Case {
    std::optional<std::string> reason;
    // The text expected in the log. A refusal without a reason is written as "None", not as an
    // empty field.
    const char* reason_text;
  };
  for (const Case& c : {Case{"matched banned phrase 2", "matched banned phrase 2"}, Case{std::nullopt, "None"}}) {
    auto engine = std::make_shared<FakeGuardrailEngine>();
    engine->result = {.is_safe = false, .reason = c.reason};
    auto guardrail = guardrail_over(engine);
    LogCapture logs(LOGGER);

    // Both gates run under one capture, so the comparison below also fixes the number and the
    // order of the lines.
    EXPECT_FALSE(run_task(allow_memory_add(
        {.guardrail = guardrail, .user_id = "u1", .agent_id = "a1", .messages = two_messages_one_without_text()})));
    EXPECT_FALSE(run_task(allow_memory_update({.guardrail = guardrail, .user_id = std::nullopt, .agent_id = "a1",
                                               .new_content = "Hello  World"})));

    const std::string reason = c.reason_text;
    // The two formats differ: an add gives message_count and a content_length of None, while an
    // update has no message_count at all. The update's length is that of the built text, 8 for
    // "update: " plus 11 for "hello world", and not the 12 characters of the raw content with its
    // two spaces.
    EXPECT_EQ(logs.level_lines(),
              (std::vector<LogLine>{
                  {LogLevel::warning, "Memory input guardrail blocked for user_id=u1 agent_id=a1 request_kind=add "
                                      "message_count=2 content_length=None reason=" + reason},
                  // "update: hello world" is 19 code points.
                  {LogLevel::warning, "Memory input guardrail blocked for user_id=None agent_id=a1 "
                                      "request_kind=update content_length=19 reason=" + reason},
              }));
  }
}

// The messages of these errors hold text that must stay out of the log, so the exact comparison
// allows the class name and nothing more. A standard exception that is not one of the host's own
// types is logged as plain "Exception".
TEST(MemoryInputGuardrailGates, AFailingCheckIsRefusedWithTheErrorClassOnly) {
  struct Case {
    std::exception_ptr error;
    std::string class_name;
  };
  const Case cases[] = {
      {std::make_exception_ptr(host::ValueError("secret content say the opposite")), "ValueError"},
      {std::make_exception_ptr(host::RuntimeError("secret content")), "RuntimeError"},
      {std::make_exception_ptr(MemoryInputError({.message = "secret content"})), "MemoryInputError"},
      {std::make_exception_ptr(std::runtime_error("secret content")), "Exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    auto engine = std::make_shared<FakeGuardrailEngine>();
    // The fake raises this after recording the text, so the failure comes from within the engine
    // call. It does not reach the writer: both gates return false.
    engine->error = c.error;
    auto guardrail = guardrail_over(engine);
    LogCapture logs(LOGGER);

    EXPECT_FALSE(run_task(allow_memory_add(
        {.guardrail = guardrail, .user_id = "u", .agent_id = "a", .messages = two_messages_one_without_text()})));
    EXPECT_FALSE(run_task(allow_memory_update({.guardrail = guardrail, .user_id = "u", .agent_id = "a",
                                               .new_content = "ab\u00e9"})));
    // The update length is 11: 8 for the prefix and 3 for the content, whose accented letter
    // counts once although it takes two bytes in UTF-8.
    EXPECT_EQ(logs.level_lines(),
              (std::vector<LogLine>{
                  {LogLevel::error, "Memory input guardrail error for user_id=u agent_id=a request_kind=add "
                                    "message_count=2 content_length=None reason=" + c.class_name},
                  {LogLevel::error, "Memory input guardrail error for user_id=u agent_id=a request_kind=update "
                                    "content_length=11 reason=" + c.class_name},
              }));
  }
}

TEST(MemoryInputGuardrailGates, AGuardrailThatCannotStartTheCheckFailsClosed) {
  // No engine: the check raises before any engine call.
  auto guardrail = std::make_shared<const MemoryInputGuardrail>(MemoryInputGuardrail::Options{});
  LogCapture logs(LOGGER);
  EXPECT_FALSE(run_task(allow_memory_add(
      {.guardrail = guardrail, .user_id = "u", .agent_id = "a", .messages = std::vector{Message::user("x")}})));
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::error, "Memory input guardrail error for user_id=u agent_id=a "
                                                    "request_kind=add message_count=1 content_length=None "
                                                    "reason=RuntimeError"}}));
}

TEST(MemoryInputGuardrailGates, AWriteCancelledWhileTheEngineWaitsPropagatesWithoutALine) {
  auto engine = std::make_shared<FakeGuardrailEngine>();
  // Nothing sets this event, so the engine stays waiting until the write is cancelled. The engine
  // keeps only a raw pointer to it, so it has to outlive both rounds.
  host::Event never;
  engine->gate = &never;
  auto guardrail = guardrail_over(engine);
  LogCapture logs(LOGGER);

  for (bool is_add : {true, false}) {
    // The event stays set after the first round. Without clearing it, the second round would not
    // wait, and could cancel the write before the engine was asked.
    engine->started.clear();
    bool cancelled = false;
    // The coroutine uses its captures through the lambda object, a temporary that lives until
    // run_task returns, so the references stay valid while it runs.
    run_task([&]() -> host::Task<void> {
      auto write = is_add ? host::create_task(allow_memory_add({.guardrail = guardrail, .user_id = "u", .agent_id = "a",
                                                                .messages = std::vector{Message::user("x")}}))
                          : host::create_task(allow_memory_update({.guardrail = guardrail, .new_content = "x"}));
      // Cancelling only after the engine has started puts the cancellation inside the check. The
      // time limits turn a hang into a failure.
      co_await host::wait_for(engine->started.wait(), 10s);
      write.cancel();
      // A gate that took the cancellation for a failed check would finish with false here and
      // leave an error line.
      cancelled = co_await test_support::ends_cancelled(host::wait_for(write.wait(), 10s));
    }());
    EXPECT_TRUE(cancelled) << (is_add ? "add" : "update");
  }
  // One text per round, which shows that both writes had reached the engine when they were
  // cancelled.
  EXPECT_EQ(engine->inputs.size(), 2u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(MemoryInputGuardrailEventLine, FormatFollowsTheCountAndLevelFollowsTheLevelText) {
  struct Case {
    detail::GuardrailEvent event;
    LogLine expected;
  };
  // An empty message_count removes its field from the line, but a count of 0 is still printed, so
  // the choice of format rests on presence and not on the value. An empty content_length, user,
  // agent or reason keeps its field and prints None.
  const Case cases[] = {
      {{.level = "warn", .event_kind = "blocked", .user_id = "u", .agent_id = "a", .request_kind = "add",
        .content_length = std::nullopt, .message_count = 0, .reason_or_error = std::nullopt},
       {LogLevel::warning, "Memory input guardrail blocked for user_id=u agent_id=a request_kind=add "
                           "message_count=0 content_length=None reason=None"}},
      {{.level = "error", .event_kind = "error", .user_id = std::nullopt, .agent_id = std::nullopt,
        .request_kind = "update", .content_length = 9, .message_count = std::nullopt, .reason_or_error = "KeyError"},
       {LogLevel::error, "Memory input guardrail error for user_id=None agent_id=None request_kind=update "
                         "content_length=9 reason=KeyError"}},
      // Only the exact text "error" writes at error level.
      {{.level = "ERROR", .event_kind = "error", .user_id = "u", .agent_id = "a", .request_kind = "add",
        .content_length = 3, .message_count = 1, .reason_or_error = "r"},
       {LogLevel::warning, "Memory input guardrail error for user_id=u agent_id=a request_kind=add "
                           "message_count=1 content_length=3 reason=r"}},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the comparison sees the one line written for this event.
    LogCapture logs(LOGGER);
    detail::_log_guardrail_event(c.event);
    EXPECT_EQ(logs.level_lines(), std::vector<LogLine>{c.expected});
  }
}

}  // namespace
}  // namespace guardrail_write_gates_test
}  // namespace vesk_memory::guardrails
