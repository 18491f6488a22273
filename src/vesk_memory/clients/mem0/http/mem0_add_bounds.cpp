/*
 * Measures an add in two steps, the message count and then the summed size of all content items,
 * and throws at the first limit exceeded. Both checks end in one throwing helper, so a normal
 * return means the add is within both limits or carries no messages.
 */
#include "vesk_memory/clients/mem0/http/mem0_add_bounds.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "mem0/answer_bounds.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace {

[[noreturn]] void refuse(std::uint64_t value, const std::string& what, std::uint64_t limit, const char* limit_name) {
  throw MemoryInputError({.message = "messages holds " + std::to_string(value) + " " + what + ", more than the " +
                                     std::to_string(limit) + " one add to a memory service takes (" + limit_name +
                                     "); add them in parts",
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {"argument", "messages"},
                                         {"value", value},
                                         {"limit", limit}}});
}

std::uint64_t content_bytes(const vesk_inference::MessageContent& item) {
  if (const auto* text = std::get_if<std::string>(&item)) return text->size();
  // The keys, quotes and brackets of the dump count too, not just the values inside.
  return std::get<host::Json>(item).dump().size();
}

}  // namespace

void refuse_unanswerable_add(const AddArgs& args) {
  if (!args.messages) return;
  const std::vector<vesk_inference::Message>& messages = *args.messages;
  // Exactly 1000 messages pass; 1001 throw here, before any content is serialised to be measured.
  if (messages.size() > mem0::MAX_ADD_MESSAGES)
    refuse(messages.size(), "messages", mem0::MAX_ADD_MESSAGES, "MAX_ADD_MESSAGES");
  std::uint64_t bytes = 0;
  for (const vesk_inference::Message& message : messages)
    for (const vesk_inference::MessageContent& item : message.contents) bytes += content_bytes(item);
  // The sum runs across messages: five of 1000000 bytes each give 5000000, over 4194304, and
  // throw.
  if (bytes > mem0::MAX_ADD_TEXT_BYTES) refuse(bytes, "bytes of content", mem0::MAX_ADD_TEXT_BYTES, "MAX_ADD_TEXT_BYTES");
}

}  // namespace vesk_memory::clients
