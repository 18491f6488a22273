// Chat messages handed to language models and memory operations.
//
//   auto m = vesk_inference::Message::user("I like tea");
//   std::string role = vesk_inference::to_string(m.role);      // "user"
//   const auto& text = std::get<std::string>(m.contents.front());
//
// A content item is text or another part (an attachment, say) as a JSON object.
// NOTE: build a text item from std::string, not a string literal: a literal converts to both
// alternatives equally well.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/json.hpp"

namespace vesk_inference {

enum class MessageRole { USER, ASSISTANT, SYSTEM };

// "user", "assistant", "system".
std::string to_string(MessageRole role);
// The role with that exact value. Throws host::ValueError("'tool' is not a valid MessageRole")
// (the text's Python repr) for any other text, a differently cased one included.
MessageRole parse_message_role(std::string_view text);

using MessageContent = std::variant<std::string, host::Json>;

struct Message {
  MessageRole role = MessageRole::USER;
  std::vector<MessageContent> contents;
  host::Json metadata = host::Json::object();

  // A message with one text item.
  static Message user(std::string text);
  static Message assistant(std::string text);
  static Message system(std::string text);

  // Field by field; defined in message.cpp so that no includer instantiates the comparisons.
  bool operator==(const Message&) const;
};

}  // namespace vesk_inference
