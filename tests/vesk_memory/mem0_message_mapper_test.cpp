/*
 * Checks how a list of messages becomes role and content pairs, and which log lines and which
 * error come out when it cannot. A fixture holds a log capture and a mapper; the tests map a list,
 * then compare the result and the complete sequence of captured lines. The failing inputs sit in a
 * table that runs through one parameterised test, which rebuilds the expected error fields,
 * message and closing log lines from the case's error type and cause text.
 */
#include "vesk_memory/clients/mem0/core/mem0_message_mapper.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "support/log_capture.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace mem0_message_mapper_test {
namespace {

using host::Json;
using test_support::LogCapture;
using Line = test_support::LogLine;
using vesk_core::LogLevel;
using vesk_inference::Message;
using vesk_inference::MessageRole;

// The capture listens under this name, so it must match the logger the mapper writes to, or the
// expected lines never arrive.
constexpr const char* LOGGER = "vesk_memory.clients.mem0.core.mem0_message_mapper";

Message message(MessageRole role, std::vector<vesk_inference::MessageContent> contents) {
  Message m;
  m.role = role;
  m.contents = std::move(contents);
  return m;
}

// The return converts the string into a content item, so a braced list can mix texts with Json
// items.
vesk_inference::MessageContent text(std::string value) { return value; }

// Members are built in declaration order, so the capture already listens when the mapper is made
// and outlives it at the end. GoogleTest builds a new fixture for each test, so no lines carry
// over.
class Mem0MessageMapperTest : public ::testing::Test {
 protected:
  std::vector<Line> lines() const { return _capture.level_lines(); }

  LogCapture _capture{LOGGER};
  Mem0MessageMapper mapper;
};

TEST_F(Mem0MessageMapperTest, AnEmptyListMapsToAnEmptyList) {
  // The explicit vector type makes this a given but empty list, which succeeds; an absent list is
  // an error, as the failure table shows.
  EXPECT_TRUE(mapper.mapping_messages(std::vector<Message>{}).empty());
  EXPECT_EQ(lines(), (std::vector<Line>{{LogLevel::debug, "Converting 0 messages to Mem0 format"},
                                        {LogLevel::info, "Successfully converted 0 messages to Mem0 format"}}));
}

TEST_F(Mem0MessageMapperTest, MapsTheTrimmedFirstItemAndTheRoleOfEachMessage) {
  const std::vector<Message> messages = {
      message(MessageRole::USER, {text("  I like tea ")}),
      // Later items are ignored, whatever their kind.
      message(MessageRole::ASSISTANT, {text("Noted."), Json{{"type", "image"}}, text("more")}),
      // Python's whitespace: the no-break space is stripped too; the length counts code points.
      message(MessageRole::SYSTEM, {text("\u00a0h\u00e9llo\n")}),
      message(MessageRole::USER, {text(" \t ")}),
  };

  const std::vector<Mem0Message> mapped = mapper.mapping_messages(messages);

  EXPECT_EQ(mapped, (std::vector<Mem0Message>{{"user", "I like tea"},
                                              {"assistant", "Noted."},
                                              {"system", "h\u00e9llo"},
                                              {"user", ""}}));
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {LogLevel::debug, "Converting 4 messages to Mem0 format"},
                {LogLevel::debug, "Converted message 0: role='user', content_length=10"},
                {LogLevel::debug, "Converted message 1: role='assistant', content_length=6"},
                {LogLevel::debug, "Converted message 2: role='system', content_length=5"},
                {LogLevel::debug, "Converted message 3: role='user', content_length=0"},
                {LogLevel::info, "Successfully converted 4 messages to Mem0 format"},
            }));
}

TEST_F(Mem0MessageMapperTest, AGivenOptionalListMapsLikeTheList) {
  const std::optional<std::vector<Message>> messages = std::vector{Message::user("hi")};
  EXPECT_EQ(mapper.mapping_messages(messages), (std::vector<Mem0Message>{{"user", "hi"}}));
}

struct FailureCase {
  std::string label;
  std::optional<std::vector<Message>> messages;
  std::string error_type;
  std::string said;  // the cause beside the error's message: which message and what was wrong
  std::vector<Line> lines_before_error;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the case.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class MappingFailure : public Mem0MessageMapperTest,
                       public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MappingFailure, EndsInOneInputErrorAndOneErrorLine) {
  const FailureCase& c = GetParam();
  try {
    // The whole optional is passed, so the case without a list takes the same call as the others.
    mapper.mapping_messages(c.messages);
    ADD_FAILURE() << "expected MemoryInputError";
  } catch (const MemoryInputError& e) {
    const Json expected = {{"class_name", "MemoryInputError"},
                           {"error_type", c.error_type},
                           {"operation", "memory.add.message_mapping"},
                           {"field", "messages"},
                           {"cause", c.said}};
    EXPECT_EQ(e.debug_info().dump(), expected.dump());
    EXPECT_EQ(e.code(), "VESK-MEM-INPUT-INVALID");
    // The message names the field and what is wrong first; the class's sentence follows.
    EXPECT_EQ(e.message(), "messages: " + c.said +
                               "; an add takes a list of messages, each with a role and a text as its first content. " +
                               std::string(MemoryInputError::DEFAULT_MESSAGE));
    // The cause is carried as text in the fields and the message, not as a linked exception.
    EXPECT_FALSE(e.cause());
  }
  // The lines written before the failure stay in front, then the error line, then the warning with
  // the cause. Comparing the whole sequence also rules out a success line after a failure.
  std::vector<Line> expected = c.lines_before_error;
  expected.push_back({LogLevel::error,
                      "memory_input_mapping_failed operation=memory.add.message_mapping "
                      "error_code=VESK-MEM-INPUT-INVALID error_type=" + c.error_type});
  expected.push_back({LogLevel::warning,
                      "memory_input_mapping_cause operation=memory.add.message_mapping field=messages cause=" + c.said});
  EXPECT_EQ(lines(), expected);
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores. In "failure_at_message_2_of_3" the index counts from 0: messages 0 and 1 are
// converted and logged with lengths 1 and 2, then the third one fails and the call throws instead
// of returning the two finished entries. With no list at all, not even the "Converting" line is
// written.
INSTANTIATE_TEST_SUITE_P(
    Table, MappingFailure,
    ::testing::ValuesIn(std::vector<FailureCase>{
        {"no_list_at_all", std::nullopt, "TypeError", "none were given", {}},
        {"empty_contents_first", std::vector{message(MessageRole::USER, {})}, "ValueError",
         "Message 0 has no contents",
         {{LogLevel::debug, "Converting 1 messages to Mem0 format"}}},
        // The first item decides, even when a later one is text.
        {"first_item_not_text",
         std::vector{message(MessageRole::USER, {Json{{"type", "file"}}, text("caption")})},
         "TypeError", "Message 0 content must be string, got dict",
         {{LogLevel::debug, "Converting 1 messages to Mem0 format"}}},
        {"failure_at_message_2_of_3",
         std::vector{Message::user("a"), Message::assistant("bb"), message(MessageRole::USER, {})},
         "ValueError", "Message 2 has no contents",
         {{LogLevel::debug, "Converting 3 messages to Mem0 format"},
          {LogLevel::debug, "Converted message 0: role='user', content_length=1"},
          {LogLevel::debug, "Converted message 1: role='assistant', content_length=2"}}},
    }),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace mem0_message_mapper_test
}  // namespace vesk_memory::clients
