// Mem0MessageMapper: turns the chat messages of an add into the memory service's messages.
//
//   Mem0MessageMapper mapper;
//   std::vector<Mem0Message> out = mapper.mapping_messages(messages);   // or MemoryInputError
//
// Each message maps to one Mem0Message, in input order: role the role's text, content the
// message's first content item with surrounding whitespace removed (later items are ignored,
// whatever their kind). A message without contents, a first item that is not text, a role
// the service does not accept, or no list at all ends the whole call with one
// MemoryInputError whose message names the field, what is wrong and what an add takes ("messages:
// none were given; an add takes a list of messages, ...", the class's sentence after it), with
// debug_info {"class_name":
// "MemoryInputError", "error_type": <class of the failure>, "operation":
// "memory.add.message_mapping", "field": "messages", "cause": "Message 1 has no contents"}, after
// one error line "memory_input_mapping_failed operation=... error_code=... error_type=..." and
// one warning "memory_input_mapping_cause operation=... field=messages cause=...". The cause is
// the mapper's own words, never a message's text. Nothing partial is returned.
//
// NOTE: keeps no state between calls; one mapper may serve several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_core/logging.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/core/mem0_schema.hpp"

namespace vesk_memory {
class MemoryInputError;
}  // namespace vesk_memory

namespace vesk_memory::clients {

class Mem0MessageMapper {
 public:
  // Takes the logger "vesk_memory.clients.mem0.core.mem0_message_mapper".
  Mem0MessageMapper();

  // The converted messages. Throws MemoryInputError as described above; other errors pass
  // through unchanged. Logs "Converting <n> messages to Mem0 format" and "Converted message
  // <i>: role='<role>', content_length=<code points>" at debug level, "Successfully converted
  // <m> messages to Mem0 format" at info level, and a warning for a role the service does not
  // accept before refusing it.
  std::vector<Mem0Message> mapping_messages(
      const std::vector<vesk_inference::Message>& messages) const;
  // As above; no list at all (std::nullopt) fails like a list that cannot be counted, with
  // error_type "TypeError".
  std::vector<Mem0Message> mapping_messages(
      const std::optional<std::vector<vesk_inference::Message>>& messages) const;

  // Raises `normalized_error`; never returns.
  [[noreturn]] static void _raise_normalized_input_error(const MemoryInputError& normalized_error);

 private:
  // The conversion itself; raises the failures mapping_messages() normalises.
  std::vector<Mem0Message> _convert(const std::vector<vesk_inference::Message>& messages) const;
  // Builds the public error for a caught failure of class `failure_type` whose words are
  // `what` ("Message 1 has no contents"): the class's default message, debug_info {class_name,
  // error_type, operation, field "messages", cause <what>}; writes its error line and the
  // warning "memory_input_mapping_cause operation=... field=messages cause=<what>".
  MemoryInputError _normalize_input_error(const std::string& failure_type, const std::string& what) const;

  // Set at construction; safe to share between threads.
  std::shared_ptr<vesk_core::Logger> _logger;
};

}  // namespace vesk_memory::clients
