/*
 * Pins down how roles turn into text and back, and what makes two messages equal. Parsing takes
 * the exact lower-case names and answers other text with a ValueError that quotes it. The equality
 * test starts from one message built by a factory and changes a single part at a time, so each
 * inequality has one cause.
 */
#include "vesk_inference/message.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace {

using vesk_inference::Message;
using vesk_inference::MessageRole;

TEST(MessageRole, RoundTripsThroughItsText) {
  const std::pair<MessageRole, const char*> roles[] = {
      {MessageRole::USER, "user"}, {MessageRole::ASSISTANT, "assistant"},
      {MessageRole::SYSTEM, "system"}};
  for (const auto& [role, text] : roles) {
    EXPECT_EQ(vesk_inference::to_string(role), text);
    EXPECT_EQ(vesk_inference::parse_message_role(text), role);
  }
}

TEST(MessageRole, UnknownOrDifferentlyCasedTextIsAValueError) {
  // The text is quoted as Python's repr does it: "it's" holds a single quote, so double quotes go
  // around it.
  const std::pair<const char*, const char*> cases[] = {
      {"tool", "'tool' is not a valid MessageRole"},
      {"User", "'User' is not a valid MessageRole"},
      {"", "'' is not a valid MessageRole"},
      {"it's", "\"it's\" is not a valid MessageRole"}};
  for (const auto& [text, message] : cases) {
    try {
      vesk_inference::parse_message_role(text);
      // Without this line a text that is wrongly accepted would pass unnoticed, since the check
      // sits in the handler.
      ADD_FAILURE() << "accepted " << text;
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(Message, FactoriesBuildOneTextItem) {
  const Message m = Message::assistant("hello");
  EXPECT_EQ(m.role, MessageRole::ASSISTANT);
  ASSERT_EQ(m.contents.size(), 1u);
  EXPECT_EQ(std::get<std::string>(m.contents[0]), "hello");
  // Metadata starts as an empty object, not as null.
  EXPECT_EQ(m.metadata, host::Json::object());
  EXPECT_EQ(Message::user("x").role, MessageRole::USER);
  EXPECT_EQ(Message::system("x").role, MessageRole::SYSTEM);
}

TEST(Message, EqualityLooksAtRoleContentsAndMetadata) {
  const Message base = Message::user("hi");
  EXPECT_EQ(base, Message::user("hi"));
  EXPECT_NE(base, Message::system("hi"));
  EXPECT_NE(base, Message::user("ho"));
  Message tagged = base;
  tagged.metadata["source"] = "chat";
  EXPECT_NE(base, tagged);
  // A JSON part holding the same text is a different item from the text itself.
  Message as_part = base;
  as_part.contents[0] = host::Json("hi");
  EXPECT_NE(base, as_part);
  Message attached = base;
  // The first item stays equal here, so the difference lies in the added second item alone.
  attached.contents.emplace_back(host::Json{{"type", "image_url"}, {"url", "http://x/y.png"}});
  EXPECT_NE(base, attached);
  EXPECT_EQ(attached, attached);
}

}  // namespace
