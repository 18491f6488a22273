/*
 * Flattens a message's contents into one string by picking out its string items.
 */
#include "vesk_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"

namespace vesk_memory::chat_history_manager {

std::string message_text(const vesk_inference::Message& message) {
  std::string text;
  // A flag rather than a test for empty text keeps the separator after an empty first item: "" and
  // "a" give "\na".
  bool first = true;
  for (const vesk_inference::MessageContent& item : message.contents) {
    const std::string* part = std::get_if<std::string>(&item);
    if (!part) continue;
    if (!first) text += '\n';
    first = false;
    text += *part;
  }
  return text;
}

}  // namespace vesk_memory::chat_history_manager
