/*
 * Builds one-item messages and converts roles to and from their text. The three factories share
 * with_text, and parse_message_role compares against to_string, so each role's spelling is written
 * in one place.
 */
#include "vesk_inference/message.hpp"

#include "host/errors.hpp"
#include "host/text.hpp"

namespace vesk_inference {
namespace {

Message with_text(MessageRole role, std::string text) {
  Message message;
  message.role = role;
  // The index names the string alternative outright, leaving no overload choice between text and
  // JSON.
  message.contents.emplace_back(std::in_place_index<0>, std::move(text));
  return message;
}

}  // namespace

std::string to_string(MessageRole role) {
  switch (role) {
    case MessageRole::USER:
      return "user";
    case MessageRole::ASSISTANT:
      return "assistant";
    case MessageRole::SYSTEM:
      return "system";
  }
  return "user";  // unreachable: every enumerator is handled above
}

MessageRole parse_message_role(std::string_view text) {
  // A new enumerator must be added to this list too, or its text is refused although to_string
  // writes it.
  for (MessageRole role : {MessageRole::USER, MessageRole::ASSISTANT, MessageRole::SYSTEM}) {
    if (text == to_string(role)) return role;
  }
  throw host::ValueError(host::py_repr_text(text) + " is not a valid MessageRole");
}

Message Message::user(std::string text) { return with_text(MessageRole::USER, std::move(text)); }

Message Message::assistant(std::string text) {
  return with_text(MessageRole::ASSISTANT, std::move(text));
}

Message Message::system(std::string text) {
  return with_text(MessageRole::SYSTEM, std::move(text));
}

bool Message::operator==(const Message&) const = default;

}  // namespace vesk_inference
