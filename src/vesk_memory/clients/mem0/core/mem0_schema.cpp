/*
 * Holds the checked message and parameter records of an add request and turns them into JSON
 * mappings. Constructors refuse bad input by throwing, so a dump never has to check again. Both
 * dump overloads of the parameters share one template, which copies from a kept object and moves
 * out of one given up.
 */
#include "vesk_memory/clients/mem0/core/mem0_schema.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"

namespace vesk_memory::clients {

namespace {

// The refusal texts follow the layout of the other request records: model, field, reason.
[[noreturn]] void refuse(std::string_view model, std::string_view field, std::string_view reason) {
  throw host::in_own_words(host::ValidationError("1 validation error for " + std::string(model) + "\n" +
                              std::string(field) + "\n  " + std::string(reason)));
}

}  // namespace

Mem0Message::Mem0Message(std::string role, std::string content)
    : _role(std::move(role)), _content(std::move(content)) {
  // Reads the member, since the argument has already been moved from. The match is exact, so
  // "User" is refused.
  if (std::find(MEM0_MESSAGE_ROLES.begin(), MEM0_MESSAGE_ROLES.end(), _role) ==
      MEM0_MESSAGE_ROLES.end())
    refuse("Mem0Message", "role", "Input should be 'user', 'assistant' or 'system'");
}

host::Json Mem0Message::model_dump() const {
  host::Json dump = host::Json::object();
  dump["role"] = _role;
  dump["content"] = _content;
  return dump;
}

const std::vector<FieldInfo>& Mem0Message::model_fields() {
  static const std::vector<FieldInfo> fields{
      {"role", "The role of the message sender"},
      {"content", "The content of the message"},
  };
  return fields;
}

Mem0AddParams::Mem0AddParams(std::vector<host::Json> messages, Options options)
    : _messages(std::move(messages)),
      _version(options.version),
      _output_format(options.output_format),
      _infer(options.infer),
      _prompt(std::move(options.prompt)),
      _async_mode(options.async_mode) {
  // Only the kind of each entry is checked, not its keys, and an empty list passes. The first bad
  // entry ends the loop: [{}, 5] is refused at "messages.1".
  for (std::size_t i = 0; i < _messages.size(); ++i)
    if (!_messages[i].is_object())
      refuse("Mem0AddParams", "messages." + std::to_string(i), "Input should be a valid dictionary");
}

template <class Self>
host::Json Mem0AddParams::_dump(Self&& self) {
  host::Json dump = host::Json::object();
  // At its final size at once: a growing mapping copies every entry it holds on each growth.
  dump.get_ref<host::Json::object_t&>().reserve(6);
  // An lvalue call deduces Self as a reference and copies; an rvalue call deduces a plain type and
  // moves. Both paths must write the same keys.
  constexpr bool moving = !std::is_lvalue_reference_v<Self>;
  host::Json messages(host::Json::value_t::array);
  messages.get_ref<host::Json::array_t&>().reserve(self._messages.size());
  for (auto& message : self._messages) {
    if constexpr (moving) messages.push_back(std::move(message));
    else messages.push_back(message);
  }
  dump["messages"] = std::move(messages);
  dump["version"] = str(self._version);
  dump["output_format"] = str(self._output_format);
  dump["infer"] = self._infer;
  // The key is written even without a prompt, as null, so the mapping has the same six keys in
  // every case.
  if (!self._prompt) dump["prompt"] = nullptr;
  else if constexpr (moving) dump["prompt"] = std::move(*self._prompt);
  else dump["prompt"] = *self._prompt;
  dump["async_mode"] = self._async_mode;
  return dump;
}

host::Json Mem0AddParams::model_dump() const& { return _dump(*this); }

// Leaves the messages and prompt moved from, so the object should not be dumped again.
host::Json Mem0AddParams::model_dump() && { return _dump(std::move(*this)); }

const std::vector<FieldInfo>& Mem0AddParams::model_fields() {
  // Built once, on the first call, and shared by reference afterwards. The names repeat the keys
  // written by _dump by hand, so a new key has to be added in both places.
  static const std::vector<FieldInfo> fields{
      {"messages", "List of message dictionaries to add"},
      {"version", "API version to use for the operation"},
      {"output_format", "Output format for the API response"},
      {"infer", "Whether to perform inference on the messages"},
      {"prompt", "Custom instructions for the operation"},
      {"async_mode", "Whether to perform the operation in async mode"},
  };
  return fields;
}

}  // namespace vesk_memory::clients
