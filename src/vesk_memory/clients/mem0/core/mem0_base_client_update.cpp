// The template's update: find the memory in the caller's scope, merge the changes into the
// stored row, write it back.
#include <exception>
#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "http/delivery.hpp"
#include "http/errors.hpp"

#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/value.hpp"
#include "vesk_memory/clients/memory_absence.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_lost_answer.hpp"
#include "vesk_memory/clients/mem0/core/mem0_operation_logging.hpp"
#include "vesk_memory/clients/mem0/core/mem0_service_writes.hpp"
#include "vesk_memory/clients/write_text.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory::clients {

namespace {

host::Json optional_text(const std::optional<std::string>& text) { return text ? host::Json(*text) : host::Json(nullptr); }

// The row of a memory found by a scope listing, which keeps only its metadata: filed under the
// pair of its direction, as every add files a lane's memory.
host::Json row_of(const MemoryRecord& record) {
  host::Json row{{"metadata", record.metadata}};
  if (!record.metadata.is_object()) return row;
  if (const auto source = record.metadata.find("source"); source != record.metadata.end()) row["user_id"] = *source;
  if (const auto target = record.metadata.find("target"); target != record.metadata.end()) row["agent_id"] = *target;
  return row;
}

// The row an update that stands wrote: the row read before it (or the listing's record of it)
// with the text and the metadata sent, which replace the stored ones whole. Its time of change is
// the service's to tell, so the stale one is left out.
host::Json row_as_written(const std::string& memory_id, const MemoryRecord& existing, const host::Json& read_row,
                          const host::Json& sent) {
  host::Json row = read_row.is_object() ? read_row : row_of(existing);
  row["id"] = memory_id;
  if (!row.contains("memory")) row["memory"] = optional_text(existing.content);
  if (const auto text = sent.find("text"); text != sent.end()) row["memory"] = *text;
  if (const auto metadata = sent.find("metadata"); metadata != sent.end()) row["metadata"] = *metadata;
  row.erase("updated_at");
  return row;
}

}  // namespace

host::Task<std::optional<vesk_core::Chunk>> Mem0BaseClient::update(UpdateArgs args) {
  return _run_admitted(MEM0_OPERATION_UPDATE, std::move(args), ADMIT_IDENTIFIERS,
                       [this](UpdateArgs admitted) { return _update(std::move(admitted)); });
}

std::size_t Mem0BaseClient::update_waiters(const std::string& memory_id) const {
  return mem0_service_write_lock().waiters(mem0_service_write_key(_failure_endpoint(), memory_id));
}

host::Task<std::optional<vesk_core::Chunk>> Mem0BaseClient::_update(UpdateArgs args) {
  std::optional<host::Json> metadata = admit_caller_write(args, *_logger);
  // From the read to the write, the memory's section of the process: the service replaces the
  // metadata whole, so a concurrent update's keys would be lost.
  host::KeyedLock::Guard section = co_await mem0_service_write_lock().acquire(
      {mem0_service_write_key(_failure_endpoint(), args.memory_id)});
  ReadById target = co_await _resolve_update_target(args.memory_id, args.user_id, args.agent_id, args.scopes);
  if (!target.record) co_return std::nullopt;
  const MemoryRecord& existing = *target.record;
  // The owner's keys the caller gives must be the memory's own, as its row shows them.
  const host::Json own = utils::memory_owner_values(target.row.is_null() ? row_of(existing) : target.row);
  metadata = utils::settle_owner_keys(std::move(metadata), {&own, 1});
  if (args.as_read) {
    const Mem0OwnerCheck owner =
        _owner_check(args.user_id, args.agent_id, resolve_scopes(args.scopes, BOTH_SCOPES_SET));
    if (!co_await _still_as_read("update", args.memory_id, *args.as_read, owner)) {
      _logger->warning("memory_update_skipped_changed memory_id=%s", args.memory_id);
      co_return std::nullopt;
    }
  }

  host::Json update_payload = _build_update_payload(args.memory_id, existing, args.new_content,
                                                    metadata, args.is_important);
  co_await _handle_update(args.memory_id, update_payload, args.new_content);
  _logger->debug("[update] Update payload = %s for memory %s", update_payload, args.memory_id);

  host::Json kwargs = {{"memory_id", args.memory_id}};
  for (auto& [key, value] : update_payload.items()) kwargs[key] = value;
  std::shared_ptr<Mem0Provider> provider = _provider("update");
  host::Json response;
  try {
    auto [answer, lost] = co_await attempt_write(provider->update(std::move(kwargs)));
    response = lost ? co_await _settle_lost_update(
                          lost, args, update_payload, row_as_written(args.memory_id, existing, target.row, update_payload))
                    : std::move(answer);
  } catch (const host::CancelledError&) {
    // Stopped with the update sent: it may stand. A stop before it (in the reads above) sent
    // nothing, and says so by ending as a plain cancellation.
    throw mem0::WriteInterruptedError({.unconfirmed = {args.memory_id}});
  }

  if (!response.is_object()) {
    _logger->warning("memory_update_response_unexpected result_type=%s",
                     std::string(host::py_type_name(response)));
    co_return std::nullopt;
  }
  // The answer is handed to the caller as their memory: it must be the one asked for, and
  // name no other owner.
  const Mem0OwnerCheck owner =
      _owner_check(args.user_id, args.agent_id, resolve_scopes(args.scopes, BOTH_SCOPES_SET));
  if (std::optional<std::string> defect = _update_answer_defect(response, args.memory_id, owner)) {
    _logger->warning("memory_update_answer_refused memory_id=%s cause=%s", args.memory_id, *defect);
    co_return std::nullopt;
  }
  response["event"] = str(MemoryOperationType::UPDATE);
  vesk_core::Chunk updated_chunk = response_processor.process_single_memory_response(response);
  _logger->info("[update] Successfully updated memory %s: %s", args.memory_id,
                mem0_chunk_log_text(updated_chunk));
  _log_method_success("update");
  co_return updated_chunk;
}

host::Task<host::Json> Mem0BaseClient::_settle_lost_update(std::exception_ptr failure, const UpdateArgs& args,
                                                           const host::Json& sent, const host::Json& written) {
  const std::optional<std::string> lost_by = mem0_lost_answer_cause(failure);
  if (!lost_by) std::rethrow_exception(failure);
  // Applied for certain: only the row it left is unknown.
  const bool stands = *lost_by == ROW_UNREAD;
  std::shared_ptr<Mem0Provider> provider = _provider("get");
  Mem0GetCapability* reader = provider->as_get();
  // The memory as the service holds it now: read by id, else found in the owner's listing.
  std::optional<host::Json> row;
  bool gone = false;
  try {
    if (reader != nullptr) {
      row = co_await reader->get(args.memory_id);
    } else {
      for (const MemoryRecord& record : co_await _get_all_memories_in_scope(
               args.user_id, args.agent_id, resolve_scopes(args.scopes, BOTH_SCOPES_SET), std::nullopt))
        if (record.memory_id == args.memory_id)
          row = host::Json{{"id", args.memory_id}, {"memory", optional_text(record.content)}, {"metadata", record.metadata}};
      gone = !row;
    }
  } catch (const http::HTTPStatusError& error) {
    gone = memory_service_says_no_memory(error);
  } catch (const host::Exception&) {
  }
  // Gone: nothing of the update stands. One that stood and was deleted after it is answered as
  // the provider's read of it was.
  if (gone) {
    const host::BaseException* unread = stands ? host::as_base_exception(failure) : nullptr;
    std::rethrow_exception(unread != nullptr && unread->cause() ? unread->cause() : failure);
  }
  if (stands) {
    if (row && row->is_object()) {
      // The memory as it stands now, a later write's change included.
      warn_lost_answer_settled(*_logger, MEM0_OPERATION_UPDATE.label, *lost_by, "read_back", {args.memory_id});
      co_return std::move(*row);
    }
    if (const host::BaseException* unread = host::as_base_exception(failure); unread != nullptr && unread->cause())
      _log_failure_cause(MEM0_OPERATION_UPDATE.label, unread->cause());
    warn_lost_answer_settled(*_logger, MEM0_OPERATION_UPDATE.label, *lost_by, "as_written", {args.memory_id});
    co_return written;
  }
  // The update replaces the text and the metadata whole: the row holds what was sent, or the
  // update did not stand, unless the service may still be applying it.
  const auto holds = [&](std::string_view sent_key, std::string_view row_key) {
    const auto value = sent.find(sent_key);
    if (value == sent.end()) return true;
    const auto stored = row->is_object() ? row->find(row_key) : row->end();
    return stored != row->end() && *stored == *value;
  };
  const bool held = row && holds("text", "memory") && holds("metadata", "metadata");
  if (row && !held && !http::may_still_land(*lost_by)) std::rethrow_exception(failure);
  if (!held) {
    _log_failure_cause(MEM0_OPERATION_UPDATE.label, failure);
    raise_write_unconfirmed(MEM0_OPERATION_UPDATE.label, *lost_by, {}, {args.memory_id});
  }
  warn_lost_answer_settled(*_logger, MEM0_OPERATION_UPDATE.label, *lost_by, "read_back", {args.memory_id});
  co_return std::move(*row);
}

host::Task<Mem0BaseClient::ReadById> Mem0BaseClient::_resolve_update_target(
    std::string memory_id, std::optional<std::string> user_id,
    std::optional<std::string> agent_id, std::optional<std::set<MemoryScope>> scopes) {
  if (memory_id.empty() || host::py_strip(memory_id).empty()) co_return ReadById{};
  if (!has_identifier(user_id) && !has_identifier(agent_id)) co_return ReadById{};
  const std::set<MemoryScope> resolved = resolve_scopes(scopes, BOTH_SCOPES_SET);

  co_await _ensure_initialized();
  if (_logs_method_start())
    _log_method_start("update", {{"memory_id", memory_id},
                                 {"user_id", user_id},
                                 {"agent_id", agent_id},
                                 {"scopes", resolved}});

  ReadById read = co_await _read_by_id(memory_id, _owner_check(user_id, agent_id, resolved));
  if (read.record) co_return read;
  if (!read.supported) {
    // The whole scope, without metadata narrowing: the id alone selects, inside the caller's
    // own memories.
    std::vector<MemoryRecord> records =
        co_await _get_all_memories_in_scope(user_id, agent_id, resolved, std::nullopt);
    for (MemoryRecord& record : records)
      if (record.memory_id == memory_id) co_return ReadById{.record = std::move(record)};
  }

  // Built first and written as is: an id may hold a '%'.
  const std::string line = "[update] Memory " + memory_id + " not found in scope " +
                           detail::mem0_log_text(resolved).value_or("None") +
                           " (user_id=" + detail::mem0_log_text(user_id).value_or("None") +
                           ", agent_id=" + detail::mem0_log_text(agent_id).value_or("None") + ")" +
                           clients::memory_id_case_hint(memory_id);
  _logger->warning(line);
  co_return ReadById{};
}

host::Json Mem0BaseClient::_build_update_payload(const std::string& memory_id,
                                                 const MemoryRecord& existing_memory,
                                                 const std::optional<std::string>& new_content,
                                                 const std::optional<host::Json>& metadata,
                                                 std::optional<bool> is_important) const {
  host::Json update_payload = host::Json::object();
  if (new_content && !new_content->empty()) {
    update_payload["text"] = *new_content;
    _logger->debug("[update] Updating content = %s for memory %s", *new_content, memory_id);
  }

  // The whole stored metadata goes back: the provider replaces it, it does not merge.
  host::Json existing_metadata =
      existing_memory.metadata.is_object() ? existing_memory.metadata : host::Json::object();
  if (metadata && host::truthy(*metadata)) {
    // The caller's entries win (none is a key of the library's record or of the owner's: the
    // update admitted and settled them); stored keys the caller does not name stay, the
    // owner's among them.
    for (const auto& [key, value] : metadata->items()) existing_metadata[key] = value;
    _logger->debug("[update] Merging metadata = %s for memory %s", *metadata, memory_id);
  }
  if (is_important) {
    // The flag writes the importance entries (the admission left the caller's out).
    Mem0AddImportantPolicy::update_important_metadata(existing_metadata, *is_important, _clock);
    _logger->debug("[update] Setting is_important=%s for memory %s", *is_important, memory_id);
  }
  if (!existing_metadata.empty()) update_payload["metadata"] = std::move(existing_metadata);
  return update_payload;
}

std::optional<std::string> Mem0BaseClient::_update_answer_defect(const host::Json& answer,
                                                                  const std::string& memory_id,
                                                                  const Mem0OwnerCheck& owner) {
  const auto id = answer.find("id");
  // A mapping without the key is no memory row at all: the row conversion refuses it.
  if (id == answer.end()) return std::nullopt;
  if (id->is_null()) return "the answer names no id";
  const bool same_id = (id->is_string() && id->get_ref<const std::string&>() == memory_id) ||
                       (id->is_number_integer() && host::py_str(*id) == memory_id);
  if (!same_id) return "the answer names another memory";
  if (!owner.shows_no_other_owner(answer)) return "the answer names another owner";
  return std::nullopt;
}

host::Task<void> Mem0BaseClient::_handle_update(std::string /*memory_id*/,
                                                host::Json& /*update_payload*/,
                                                std::optional<std::string> /*new_content*/) {
  co_return;
}

}  // namespace vesk_memory::clients
