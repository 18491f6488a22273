#include "vesk_memory/clients/write_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/text.hpp"
#include "vesk_memory/clients/mem0/core/mem0_filter_strategy.hpp"
#include "vesk_memory/clients/mem0/core/scoped_operation_params.hpp"
#include "vesk_memory/enums.hpp"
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
  if (!args.new_content) return;
  // An empty text is sent as no text: the memory would be answered as updated, its text unchanged.
  if (args.new_content->empty())
    refuse("new_content is empty; give the memory's new text, or leave new_content out to change its metadata alone",
           "field", "new_content", "empty");
  if (!host::is_valid_utf8(*args.new_content))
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
  return args.is_important ? utils::ImportanceEntries::by_argument : utils::ImportanceEntries::caller_may_set;
}

// The owner's keys of the memory an add writes for `scope`, as a read shows them: its direction
// and lane marker (the call metadata's first layer, Mem0BaseClient::_build_call_metadata) and the
// pair it is filed under (the user's lane under the natural pair, the assistant's under the
// swapped one).
host::Json lane_owner_values(MemoryScope scope, const std::string& user_id, const std::string& agent_id) {
  const bool user_lane = scope == MemoryScope::USER;
  const std::string& owner = user_lane ? user_id : agent_id;
  const std::string& other = user_lane ? agent_id : user_id;
  return host::Json{{str(MemoryMetadataCategory::SOURCE), owner},
                    {str(MemoryMetadataCategory::TARGET), other},
                    {"role", user_lane ? USER_LANE_ROLE : ASSISTANT_LANE_ROLE},
                    {"user_id", owner},
                    {"agent_id", other}};
}

void warn_dropped(const utils::AdmittedMetadata& admitted, vesk_core::Logger& logger) {
  if (const std::optional<std::string> line = utils::dropped_keys_warning(admitted.dropped)) logger.warning(*line);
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

std::optional<host::Json> admit_caller_write(const AddArgs& args, vesk_core::Logger& logger) {
  check_messages(args);
  utils::AdmittedMetadata admitted = utils::admit_caller_memory_metadata(args.metadata);
  // An add naming no owner stores nothing: there is no lane to hold the keys to.
  std::vector<host::Json> lanes;
  if (!args.user_id.empty() && !args.agent_id.empty()) {
    for (MemoryScope scope : resolve_scopes(args.scopes, USER_SCOPE_ONLY))
      lanes.push_back(lane_owner_values(scope, args.user_id, args.agent_id));
  }
  std::optional<host::Json> metadata = utils::settle_owner_keys(std::move(admitted.metadata), lanes);
  warn_dropped(admitted, logger);
  return metadata;
}

std::optional<host::Json> admit_caller_write(const UpdateArgs& args, vesk_core::Logger& logger) {
  check_new_content(args);
  utils::AdmittedMetadata admitted = utils::admit_caller_memory_metadata(args.metadata, importance_of(args));
  warn_dropped(admitted, logger);
  return std::move(admitted.metadata);
}

}  // namespace vesk_memory::clients
