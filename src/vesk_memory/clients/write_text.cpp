#include "vesk_memory/clients/write_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "host/text.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory::clients {
namespace {

[[noreturn]] void refuse(std::string message, const char* debug_key, host::Json where) {
  throw MemoryInputError({.message = std::move(message),
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {debug_key, std::move(where)},
                                         {"error_type", "invalid_utf8"}}});
}

// Whether a JSON value holds only well-formed texts, keys included, at any depth.
bool json_texts_valid(const host::Json& value) {
  if (value.is_string()) return host::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, item] : value.items())
      if (!host::is_valid_utf8(key) || !json_texts_valid(item)) return false;
  } else if (value.is_array()) {
    for (const host::Json& item : value)
      if (!json_texts_valid(item)) return false;
  }
  return true;
}

void check_metadata(const host::Json& value, const std::string& path) {
  if (value.is_string()) {
    if (!host::is_valid_utf8(value.get_ref<const std::string&>()))
      refuse("metadata value of '" + path + "' is not valid UTF-8", "metadata_key", path);
  } else if (value.is_object()) {
    std::size_t position = 0;
    for (const auto& [key, item] : value.items()) {
      if (!host::is_valid_utf8(key)) {
        const std::string owner = path.empty() ? "the metadata" : "'" + path + "'";
        refuse("metadata key " + std::to_string(position) + " of " + owner + " is not valid UTF-8", "metadata_key",
               path);
      }
      check_metadata(item, path.empty() ? key : path + "." + key);
      ++position;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) check_metadata(value[i], path + "[" + std::to_string(i) + "]");
  }
}

void check_metadata(const std::optional<host::Json>& metadata) {
  if (metadata) check_metadata(*metadata, "");
}

}  // namespace

void refuse_invalid_utf8(const AddArgs& args) {
  if (args.messages) {
    for (std::size_t i = 0; i < args.messages->size(); ++i) {
      for (const vesk_inference::MessageContent& item : (*args.messages)[i].contents) {
        const bool valid = std::holds_alternative<std::string>(item)
                               ? host::is_valid_utf8(std::get<std::string>(item))
                               : json_texts_valid(std::get<host::Json>(item));
        if (!valid) refuse("message " + std::to_string(i) + " is not valid UTF-8", "message_index", i);
      }
    }
  }
  check_metadata(args.metadata);
}

void refuse_invalid_utf8(const UpdateArgs& args) {
  if (args.new_content && !host::is_valid_utf8(*args.new_content))
    refuse("new_content is not valid UTF-8", "field", "new_content");
  check_metadata(args.metadata);
}

std::optional<host::Json> admit_caller_write(const AddArgs& args) {
  refuse_invalid_utf8(args);
  return utils::admit_caller_memory_metadata(args.metadata);
}

std::optional<host::Json> admit_caller_write(const UpdateArgs& args) {
  refuse_invalid_utf8(args);
  return utils::admit_caller_memory_metadata(args.metadata);
}

}  // namespace vesk_memory::clients
