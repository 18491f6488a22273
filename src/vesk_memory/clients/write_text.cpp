#include "vesk_memory/clients/write_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "host/text.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/caller_json.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory::clients {
namespace {

[[noreturn]] void refuse(std::string message, const char* debug_key, host::Json where, const char* error_type) {
  throw MemoryInputError({.message = std::move(message),
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {debug_key, std::move(where)},
                                         {"error_type", error_type}}});
}

// Every message text, a structured item's keys and texts at any depth included.
void check_messages(const AddArgs& args) {
  if (!args.messages) return;
  for (std::size_t i = 0; i < args.messages->size(); ++i) {
    for (const vesk_inference::MessageContent& item : (*args.messages)[i].contents) {
      if (const auto* text = std::get_if<std::string>(&item)) {
        if (!host::is_valid_utf8(*text))
          refuse("message " + std::to_string(i) + " is not valid UTF-8", "message_index", i, "invalid_utf8");
        continue;
      }
      const auto defect = utils::first_caller_json_defect(std::get<host::Json>(item), {});
      if (!defect) continue;
      if (defect->kind == utils::CallerJsonDefect::Kind::too_deep)
        refuse("message " + std::to_string(i) + " nests deeper than " + std::to_string(utils::MAX_CALLER_JSON_DEPTH) +
                   " levels",
               "message_index", i, "too_deep");
      refuse("message " + std::to_string(i) + " is not valid UTF-8", "message_index", i, "invalid_utf8");
    }
  }
}

void check_new_content(const UpdateArgs& args) {
  if (args.new_content && !host::is_valid_utf8(*args.new_content))
    refuse("new_content is not valid UTF-8", "field", "new_content", "invalid_utf8");
}

// The text rule alone over the metadata (the admission walks it with every rule).
void check_metadata_texts(const std::optional<host::Json>& metadata) {
  if (!metadata) return;
  if (const auto defect = utils::first_caller_json_defect(*metadata, {})) utils::refuse_metadata(*defect);
}

// An update's importance argument, when given, writes the importance entries; left out, the
// metadata may carry them.
utils::ImportanceEntries importance_of(const UpdateArgs& args) {
  return args.is_important ? utils::ImportanceEntries::reserved : utils::ImportanceEntries::caller_may_set;
}

}  // namespace

void refuse_invalid_utf8(const AddArgs& args) {
  check_messages(args);
  check_metadata_texts(args.metadata);
}

void refuse_invalid_utf8(const UpdateArgs& args) {
  check_new_content(args);
  check_metadata_texts(args.metadata);
}

std::optional<host::Json> admit_caller_write(const AddArgs& args) {
  check_messages(args);
  return utils::admit_caller_memory_metadata(args.metadata, utils::ImportanceEntries::reserved);
}

std::optional<host::Json> admit_caller_write(const UpdateArgs& args) {
  check_new_content(args);
  return utils::admit_caller_memory_metadata(args.metadata, importance_of(args));
}

}  // namespace vesk_memory::clients
