// Mem0SDKClient's update: the memory found by id inside the caller's scopes, then updated by
// the engine with the text and the metadata merged into the memory's fresh row, and the
// updated memory returned as one UPDATE row.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "mem0/memory/main.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/core/mem0_operation_logging.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_detail.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_memory_items.hpp"
#include "vesk_memory/clients/write_text.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory::clients {

using host::Json;
using vesk_core::Chunk;

namespace {

constexpr const char* UPDATE_EVENT = "UPDATE";

// Ends an update whose memory is no longer as the caller read it: nothing is written.
class ChangedSinceRead : public host::RuntimeError {
 public:
  ChangedSinceRead() { set_message("changed since it was read"); }
  std::string class_name() const override { return "ChangedSinceRead"; }
};

}  // namespace

host::Task<std::optional<Chunk>> Mem0SDKClient::update(UpdateArgs args) {
  // The identifiers are admitted outside the failure policy, as the template admits them: a
  // refused id reaches the caller. The rest runs within the operation's limit.
  return _run_admitted(MEM0_OPERATION_UPDATE, std::move(args), ADMIT_IDENTIFIERS,
                       [this](UpdateArgs admitted) { return _update_admitted(std::move(admitted)); });
}

host::Task<std::optional<Chunk>> Mem0SDKClient::_update_admitted(UpdateArgs args) {
  std::optional<Json> metadata = admit_caller_write(args, *_logger);
  // Stored as the engine compares it, as an add stores it.
  if (metadata) mem0_sdk_detail::widen_unsigned_numbers(*metadata);

  // The target, looked up by its id inside the caller's scopes: a lookup by id reaches a
  // memory whatever the owner's memory count, where a scope listing stops at the store's
  // result window.
  if (args.memory_id.empty() || host::py_strip(args.memory_id).empty()) co_return std::nullopt;
  if (!has_identifier(args.user_id) && !has_identifier(args.agent_id)) co_return std::nullopt;
  const std::set<MemoryScope> scopes = resolve_scopes(args.scopes, BOTH_SCOPES_SET);
  co_await _ensure_initialized();
  _log_method_start("update", {{"memory_id", args.memory_id},
                               {"user_id", args.user_id},
                               {"agent_id", args.agent_id},
                               {"scopes", scopes}});
  const Json found = co_await _find_sdk_memory_records(args.user_id, args.agent_id, scopes, std::nullopt,
                                                       std::vector<std::string>{args.memory_id});
  std::optional<MemoryRecord> record;
  for (const Json& candidate : found) {
    MemoryRecord converted = mem0_sdk_detail::_memory_record_from_sdk_record(candidate);
    if (converted.memory_id == args.memory_id) {
      record = std::move(converted);
      break;
    }
  }
  if (!record) {
    // Built first and written as is: an id may hold a '%'.
    const std::string line = "[update] Memory " + args.memory_id + " not found in scope " +
                             detail::mem0_log_text(scopes).value_or("None") +
                             " (user_id=" + detail::mem0_log_text(args.user_id).value_or("None") +
                             ", agent_id=" + detail::mem0_log_text(args.agent_id).value_or("None") + ")" +
                             clients::memory_id_case_hint(args.memory_id);
    _logger->warning(line);
    co_return std::nullopt;
  }

  // The text and the merged metadata are decided from the memory as it is inside its write
  // section, so a change another writer made since the lookup is built on, never lost.
  std::optional<std::string> text;
  Json merged;
  auto edit = [&](const Json& current) {
    if (args.as_read && !still_as_read(current, *args.as_read)) throw ChangedSinceRead();
    const Json content = current.is_object() && current.contains("memory") ? current["memory"] : Json();
    const Json stored = current.is_object() && current.contains("metadata") ? current["metadata"] : Json();
    const MemoryRecord fresh{.memory_id = args.memory_id,
                             .content = content.is_string() ? std::optional(content.get<std::string>()) : std::nullopt,
                             .metadata = stored.is_object() ? stored : Json::object()};
    text = args.new_content && !args.new_content->empty() ? args.new_content : fresh.content;
    // The owner's keys the caller gives must be the memory's own, as its row shows them; a
    // refusal here ends the update with nothing written.
    const Json own = utils::memory_owner_values(current);
    merged = _merge_metadata_for_sdk_update(fresh, utils::settle_owner_keys(metadata, {&own, 1}), args.is_important);
    return mem0::MemoryEdit{text, merged.empty() ? std::nullopt : std::optional<Json>(merged)};
  };
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("update");
  Json answer;
  bool gone = false;
  bool changed = false;
  try {
    answer = co_await engine->update_with(args.memory_id, std::move(edit));
  } catch (const mem0::MemoryNotFoundError&) {
    gone = true;
  } catch (const ChangedSinceRead&) {
    changed = true;
  }
  if (changed) {
    _logger->warning("memory_update_skipped_changed memory_id=%s", args.memory_id);
    co_return std::nullopt;
  }
  if (gone) {
    // Deleted since the lookup: nothing was written.
    _logger->warning("[update] Memory " + args.memory_id + " was deleted before it could be updated");
    co_return std::nullopt;
  }

  // From here on the memory is changed in the engine, so a row is owed to the caller even
  // when the answer cannot be read: one built from what is known.
  std::optional<Chunk> row;
  std::exception_ptr shaping_failure;
  try {
    row = co_await _chunk_from_sdk_update_result(args.memory_id, std::move(answer));
  } catch (const host::Exception&) {
    shaping_failure = std::current_exception();
  }
  if (row) co_return row;
  if (shaping_failure) {
    _logger->warning("memory_update_result_rebuilt memory_id=%s error_type=%s", args.memory_id,
                     error_type_name(shaping_failure));
  } else {
    _logger->warning("memory_update_result_rebuilt memory_id=%s", args.memory_id);
  }
  Json known = {{"id", args.memory_id}, {"memory", text ? Json(*text) : Json()}, {"metadata", merged}};
  known["event"] = UPDATE_EVENT;
  Chunk fallback = response_processor.process_single_memory_response(known);
  _log_method_success("update");
  co_return fallback;
}

Json Mem0SDKClient::_merge_metadata_for_sdk_update(const MemoryRecord& existing_memory,
                                                   const std::optional<Json>& metadata,
                                                   std::optional<bool> is_important) const {
  const Json base = host::truthy(existing_memory.metadata) ? existing_memory.metadata : Json::object();
  Json merged = mem0_sdk_detail::_flatten_mem0_metadata(base);
  if (metadata && metadata->is_object()) {
    for (const auto& [key, value] : metadata->items()) merged[key] = value;
  }
  if (is_important) Mem0AddImportantPolicy::update_important_metadata(merged, *is_important, _clock);
  return merged;
}

host::Task<std::optional<Chunk>> Mem0SDKClient::_chunk_from_sdk_update_result(std::string memory_id, Json result) {
  if (!result.is_object()) {
    _logger->warning("memory_update_response_unexpected result_type=%s", std::string(host::py_type_name(result)));
    co_return std::nullopt;
  }
  std::optional<Json> full = co_await _resolve_full_memory_after_sdk_update(memory_id, std::move(result));
  if (!full) co_return std::nullopt;
  (*full)["event"] = UPDATE_EVENT;
  Chunk row = response_processor.process_single_memory_response(*full);
  // Built first and written as is: an id may hold a '%'.
  const std::string line = "[update] Successfully updated memory " + memory_id + ": " + mem0_chunk_log_text(row);
  _logger->debug(line);
  _log_method_success("update");
  co_return row;
}

host::Task<std::optional<Json>> Mem0SDKClient::_resolve_full_memory_after_sdk_update(std::string memory_id,
                                                                                    Json raw_result) {
  if (raw_result.is_object() && raw_result.contains("id")) co_return raw_result;
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("get");
  Json read = co_await engine->get(memory_id);
  if (read.is_object()) co_return read;
  _logger->warning("[update] SDK update returned no id and get(%s) did not return a dict", memory_id);
  co_return std::nullopt;
}

host::Task<std::optional<Json>> Mem0SDKClient::_read_memory(std::string memory_id) {
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("get");
  co_return co_await engine->get(std::move(memory_id));
}

}  // namespace vesk_memory::clients
