// Mem0SDKClient's history: the memory found by id inside the caller's scopes, as update finds
// it, then its rows of the engine's history, shown as changes. A memory found with no change
// there is answered with a warning saying why (the store written with another history file,
// or none).
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mem0/memory/history_journal.hpp"
#include "mem0/memory/main.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_memory_items.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace {

std::optional<std::string> text_of(const Json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The fields of a change a caller may see: the history's own, never the record's keys.
MemoryChange change_of(const Json& row) {
  return MemoryChange{.id = text_of(row, "id").value_or(""),
                      .memory_id = text_of(row, "memory_id").value_or(""),
                      .event = text_of(row, "event").value_or(""),
                      .old_memory = text_of(row, "old_memory"),
                      .new_memory = text_of(row, "new_memory"),
                      .created_at = text_of(row, "created_at"),
                      .updated_at = text_of(row, "updated_at")};
}

}  // namespace

host::Task<std::vector<MemoryChange>> Mem0SDKClient::history(HistoryArgs args) {
  return _run_admitted(MEM0_OPERATION_HISTORY, std::move(args), ADMIT_IDENTIFIERS,
                       [this](HistoryArgs admitted) { return _history_admitted(std::move(admitted)); });
}

host::Task<std::vector<MemoryChange>> Mem0SDKClient::_history_admitted(HistoryArgs args) {
  std::optional<std::set<MemoryScope>> scopes = co_await _prepare_scoped_operation(
      {.method_name = "history",
       .user_id = args.user_id,
       .agent_id = args.agent_id,
       .scopes = args.scopes,
       .default_scopes = BOTH_SCOPES_SET,
       .log_kwargs = {{"memory_id", args.memory_id}}});
  if (!scopes) co_return std::vector<MemoryChange>{};
  // The owner is the memory's row: a memory outside the caller's scopes (or gone, its row with
  // it) shows no owner the history could be answered to.
  const Json found = co_await _find_sdk_memory_records(args.user_id, args.agent_id, *scopes, std::nullopt,
                                                       std::vector<std::string>{args.memory_id});
  bool owned = false;
  for (const Json& candidate : found)
    owned = owned || mem0_sdk_detail::_memory_record_from_sdk_record(candidate).memory_id == args.memory_id;
  if (!owned) {
    _logger->warning("memory_history_not_found memory_id=%s user_id=%s agent_id=%s scopes=%s cause=no memory "
                     "with this id in the owner's scopes (another owner's, deleted, or never stored), so no "
                     "history is shown%s",
                     args.memory_id, detail::mem0_log_text(args.user_id).value_or("None"),
                     detail::mem0_log_text(args.agent_id).value_or("None"),
                     detail::mem0_log_text(*scopes).value_or("None"), clients::memory_id_case_hint(args.memory_id));
    co_return std::vector<MemoryChange>{};
  }
  const std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("history");
  const Json rows = co_await engine->history(args.memory_id);
  std::vector<MemoryChange> changes;
  if (rows.is_array()) {
    changes.reserve(rows.size());
    for (const Json& row : rows)
      if (row.is_object()) changes.push_back(change_of(row));
  }
  if (changes.empty()) {
    // Every memory stored has a change in the history it was written with: none here means
    // another history, or none, was used then.
    const std::optional<std::string> cause = engine->history_journal()->history_gap_cause();
    _logger->warning("memory_history_empty memory_id=%s cause=%s", args.memory_id,
                     cause.value_or("this manager's history holds no change of this memory: its changes were "
                                    "recorded with another history, or history retention removed them"));
  }
  _log_method_success("history");
  co_return changes;
}

}  // namespace vesk_memory::clients
