#include "vesk_memory/clients/mem0/core/mem0_message_mapper.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/value.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {

namespace {

constexpr std::string_view OPERATION = "memory.add.message_mapping";

bool is_supported_role(std::string_view role) {
  return std::find(MEM0_MESSAGE_ROLES.begin(), MEM0_MESSAGE_ROLES.end(), role) !=
         MEM0_MESSAGE_ROLES.end();
}


}  // namespace

Mem0MessageMapper::Mem0MessageMapper()
    : _logger(vesk_core::LoggerManager().get_logger(
          "vesk_memory.clients.mem0.core.mem0_message_mapper")) {}

std::vector<Mem0Message> Mem0MessageMapper::mapping_messages(
    const std::vector<vesk_inference::Message>& messages) const {
  std::string failure_type;
  std::string what;
  try {
    return _convert(messages);
  } catch (const host::AttributeError& failure) {
    failure_type = failure.class_name();
    what = failure.message();
  } catch (const host::TypeError& failure) {
    failure_type = failure.class_name();
    what = failure.message();
  } catch (const host::ValueError& failure) {  // a refused Mem0Message included
    failure_type = failure.class_name();
    what = failure.message();
  }
  // Built and raised only after the handler: the public error keeps the failure's class name and,
  // beside its fixed message, the failure's words (our own, naming the message and what is wrong
  // with it), no link to it.
  _raise_normalized_input_error(_normalize_input_error(failure_type, what));
}

std::vector<Mem0Message> Mem0MessageMapper::mapping_messages(
    const std::optional<std::vector<vesk_inference::Message>>& messages) const {
  if (messages) return mapping_messages(*messages);
  // Nothing to count: the same failure as a value without a length.
  _raise_normalized_input_error(_normalize_input_error(host::TypeError().class_name(), "none were given"));
}

void Mem0MessageMapper::_raise_normalized_input_error(const MemoryInputError& normalized_error) {
  throw normalized_error;
}

std::vector<Mem0Message> Mem0MessageMapper::_convert(
    const std::vector<vesk_inference::Message>& messages) const {
  _logger->debug("Converting %s messages to Mem0 format", messages.size());
  std::vector<Mem0Message> converted;
  converted.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const vesk_inference::Message& message = messages[i];
    // Checked in this order: contents, first item, role.
    if (message.contents.empty())
      throw host::in_own_words(host::ValueError("Message " + std::to_string(i) + " has no contents"));
    const auto& first = message.contents.front();
    const std::string* text = std::get_if<std::string>(&first);
    if (!text)
      throw host::in_own_words(host::TypeError("Message " + std::to_string(i) + " content must be string, got " +
                            std::string(host::py_type_name(std::get<host::Json>(first)))));
    std::string content = host::py_strip(*text);

    const std::string role_value = vesk_inference::to_string(message.role);
    if (!is_supported_role(role_value))
      _logger->warning("Message %s has unsupported role '%s', using as-is", i, role_value);
    // Refuses a role the service does not accept with ValidationError, after the warning.
    Mem0Message mapped(role_value, std::move(content));
    const std::size_t content_length = host::code_point_length(mapped.content());
    converted.push_back(std::move(mapped));
    _logger->debug("Converted message %s: role='%s', content_length=%s", i, role_value,
                   content_length);
  }
  _logger->info("Successfully converted %s messages to Mem0 format", converted.size());
  return converted;
}

MemoryInputError Mem0MessageMapper::_normalize_input_error(const std::string& failure_type,
                                                           const std::string& what) const {
  host::Json debug_info = host::Json::object();
  debug_info["class_name"] = "MemoryInputError";
  debug_info["error_type"] = failure_type;
  debug_info["operation"] = std::string(OPERATION);
  // The cause, composed by the mapper alone (which message, what is wrong with it): beside the
  // class's fixed message, in the record and in a warning. One line: a validation report spans several.
  const std::string cause = what.empty() ? "cannot be mapped" : vesk_core::outside_text(what);
  debug_info["field"] = "messages";
  debug_info["cause"] = cause;
  // What to change first, the class's sentence after it.
  MemoryInputError error({.message = "messages: " + cause + "; an add takes a list of messages, each with a role and a "
                                     "text as its first content. " + std::string(MemoryInputError::DEFAULT_MESSAGE),
                          .debug_info = std::move(debug_info)});
  _logger->error("memory_input_mapping_failed operation=%s error_code=%s error_type=%s",
                 OPERATION, error.code(), failure_type);
  _logger->warning("memory_input_mapping_cause operation=%s field=messages cause=%s", OPERATION, cause);
  return error;
}

}  // namespace vesk_memory::clients
