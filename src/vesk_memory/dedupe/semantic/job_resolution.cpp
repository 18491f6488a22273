// Group resolution of the dedupe job: the only steps that change stored rows, and the
// recording of every decision.

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/text.hpp"
#include "vesk_memory/dedupe/semantic/detail/job_log.hpp"
#include "vesk_memory/dedupe/semantic/job.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/utils/ids_for_log.hpp"

namespace vesk_memory::dedupe {

namespace {

// The decision fields every outcome shares.
SemanticMemoryDedupeDecision::Fields decision_of(const SemanticMemoryDedupeTarget& target,
                                                 std::string_view event,
                                                 std::vector<std::string> group_memory_ids,
                                                 const std::string& canonical_id,
                                                 std::optional<double> similarity_score) {
  return {.event = std::string(event),
          .scope = target.scope(),
          .user_id = target.user_id(),
          .agent_id = target.agent_id(),
          .source = target.source(),
          .target = target.target(),
          .group_memory_ids = std::move(group_memory_ids),
          .canonical_candidate_id = canonical_id,
          .similarity_score = similarity_score};
}

// The row the client returned, with the group's canonical metadata under its own: the
// coordinator gets every key the stored row holds even when the client answers with fewer.
vesk_core::Chunk overlay_canonical_metadata(vesk_core::Chunk updated, const vesk_core::Chunk& canonical) {
  host::Json metadata = canonical.metadata.is_object() ? canonical.metadata : host::Json::object();
  if (updated.metadata.is_object()) {
    for (const auto& [key, value] : updated.metadata.items()) metadata[key] = value;
  }
  updated.metadata = std::move(metadata);
  return updated;
}

// How the kept row stands now: as the job read it, changed since, or gone (the store's own
// answer that it holds no such memory).
enum class KeptRow { as_read, changed, gone };

// How `kept` is stored now; as read when the client cannot read one row by id.
host::Task<KeptRow> read_kept_row(clients::BaseMemoryClient& client, const vesk_core::Chunk& kept) {
  auto* reader = dynamic_cast<clients::ReadsMemoryById*>(&client);
  if (reader == nullptr) co_return KeptRow::as_read;
  const std::optional<host::Json> row = co_await reader->read_memory(kept.id);
  if (!row) co_return KeptRow::as_read;
  if (row->is_null()) co_return KeptRow::gone;
  co_return clients::still_as_read(*row, kept) ? KeptRow::as_read : KeptRow::changed;
}

// How a put-back ended: written back, not written (the write failed; its record, if any, is
// left for the next run), waiting (the owner's scope delete held its record before the write, so
// nothing was written, or reached it while the write was made, so it was deleted again; its
// record left for a later run), or void (its record was voided by the owner's delete, before the
// write or while it was made, and the duplicate stays deleted).
enum class PutBack { back, not_back, waits_held, waits_reached_while_written, void_ };

// Deletes again, as `record` wrote it back, a duplicate whose record the owner's delete reached
// while it was written back; a memory changed since (the owner's own edit) stays.
host::Task<void> undo_put_back(clients::RestoresDeletedMemories& restorer, const clients::StoredMemoryRecord& record) {
  const host::Json& payload = record.payload;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string()) return std::nullopt;
    return payload[key].get<std::string>();
  };
  vesk_core::Chunk as_written{.id = record.id, .content = text_of("data"), .metadata = host::Json::object()};
  if (payload.is_object() && payload.contains("updated_at")) as_written.metadata["updated_at"] = payload["updated_at"];
  const clients::DeletedMemoryRecords undone =
      co_await restorer.delete_keeping_records({.memory_ids = std::vector<std::string>{record.id},
                                                .user_id = text_of("user_id"),
                                                .agent_id = text_of("agent_id"),
                                                .as_read = std::vector<vesk_core::Chunk>{std::move(as_written)}});
  if (!undone.deleted.empty() || !undone.already_gone.empty()) co_return;
  if (!co_await restorer.read_memory_record(record.id)) co_return;  // the owner's delete took it
  detail::dedupe_job_logger().warning(
      "semantic_memory_dedupe_put_back_not_undone memory_id=%s: the owner's delete voided its put-back while it "
      "was written back, and it changed since, or could not be deleted again",
      record.id);
}

bool waits(PutBack done) { return done == PutBack::waits_held || done == PutBack::waits_reached_while_written; }

// The put-backs left for a later run, their records standing, by cause: said once a cause, not
// once a record (an owner's unfinished scope delete may hold thousands of records, run after run).
class PutBacksWaiting {
 public:
  void add(const std::string& duplicate_id, PutBack why) {
    (why == PutBack::waits_held ? _held : _reached_while_written).push_back(duplicate_id);
  }
  void add_failed(const std::string& duplicate_id, std::string error_type) {
    _failed[std::move(error_type)].push_back(duplicate_id);
  }
  void log() const {
    log_cause(_held, "the owner's delete of its scope holds its record");
    log_cause(_reached_while_written,
              "the owner's delete reached its record while it was written back, and it was deleted again");
    for (const auto& [error_type, ids] : _failed)
      detail::dedupe_job_logger().warning(
          "semantic_memory_dedupe_put_back_unsettled memory_ids=%s error_type=%s: kept for the next run",
          utils::ids_for_log(ids), error_type);
  }

 private:
  static void log_cause(const std::vector<std::string>& ids, std::string_view cause) {
    if (ids.empty()) return;
    detail::dedupe_job_logger().warning(
        "semantic_memory_dedupe_put_back_unsettled memory_ids=%s cause=%s: kept for the next run",
        utils::ids_for_log(ids), cause);
  }

  std::vector<std::string> _held;
  std::vector<std::string> _reached_while_written;
  std::map<std::string, std::vector<std::string>> _failed;
};

// Writes `record`'s duplicate back under its own id, only while its put-back record stands in
// `put_backs` unheld: the record is read first (none: void; held by the owner's scope delete:
// waits; nothing written either way), and forgotten after the write on the condition that it
// is still the version read. When the owner's delete reached it in between, the owner may have
// been told its scope is deleted while the write was on its way: the duplicate is deleted again
// before this returns, and the record, if it still stands (held, or released since), waits for
// a later run. Without `put_backs` (no record kept), written back on the job's own word.
host::Task<PutBack> put_back_while_recorded(clients::RestoresDeletedMemories& restorer,
                                            clients::StoredMemoryRecord record,
                                            memory_maintenance::DuplicatePutBackStore* put_backs) {
  if (put_backs == nullptr)
    co_return co_await restorer.restore_memory(std::move(record)) != clients::MemoryRestore::not_restored
        ? PutBack::back
        : PutBack::not_back;
  memory_maintenance::PutBackClaim claim;
  std::exception_ptr records_gone;
  try {
    claim = co_await put_backs->claim_duplicate_put_back(record.id);
  } catch (const memory_maintenance::PutBackRecordsGoneError&) {
    records_gone = std::current_exception();
  }
  if (records_gone) {
    // Its record went with the records' index: nothing says the owner voided it, and the text
    // lives on nowhere else. Written back on the job's own word, then the run stops.
    const clients::MemoryRestore restored = co_await restorer.restore_memory(record);
    detail::dedupe_job_logger().error(
        "semantic_memory_dedupe_put_back_records_gone memory_id=%s restored=%s: its put-back record's index is "
        "gone; the run stops",
        record.id, restored != clients::MemoryRestore::not_restored);
    std::rethrow_exception(records_gone);
  }
  switch (claim.standing) {
    case memory_maintenance::PutBackStanding::gone:
      co_return PutBack::void_;
    case memory_maintenance::PutBackStanding::held:
      co_return PutBack::waits_held;
    case memory_maintenance::PutBackStanding::claimed:
      break;
  }
  // A memory holding the id already (another run put it back first) names it as well.
  if (co_await restorer.restore_memory(record) == clients::MemoryRestore::not_restored) co_return PutBack::not_back;
  if (co_await put_backs->drop_claimed_duplicate_put_back(record.id, claim)) co_return PutBack::back;
  co_await undo_put_back(restorer, record);
  if (!co_await put_backs->load_duplicate_put_back(record.id)) co_return PutBack::void_;
  co_return PutBack::waits_reached_while_written;
}

// What followed a duplicate's delete.
struct Settled {
  bool kept_as_read = false;
  std::vector<std::string> restored;       // put back: stored under their ids again
  std::vector<std::string> not_restored;   // to be put back, but deleted after all
  std::vector<std::string> waiting;        // to be put back by a later run: the owner's delete held its record
  // beside a kept row the owner deleted, or voided by the owner's delete: gone as the owner left them
  std::vector<std::string> stay_deleted;
  std::exception_ptr unread;               // the kept row (or its record) could not be read again
};

// Reads `kept` again right after the delete of `deleted` and settles it. As read: the delete
// stands. Changed: `deleted` is put back. Gone: the owner deleted it, and the duplicate comes
// back only when the owner's delete marked its record (made while the duplicate still stood);
// otherwise it stays deleted, its record left for the next run to settle (the owner's delete
// may still be marking it). Holds what it uses, so that it runs to its end (shielded) even when
// the run is stopped meanwhile: a stop never leaves a duplicate deleted beside a changed kept
// row. With `put_backs`, each duplicate settled (stayed deleted beside its kept row as read, or
// is back) has its durable record dropped; one not put back keeps it for the next run.
host::Task<Settled> settle_after_delete(std::shared_ptr<clients::BaseMemoryClient> client, vesk_core::Chunk kept,
                                        std::vector<clients::StoredMemoryRecord> deleted,
                                        memory_maintenance::DuplicatePutBackStore* put_backs) {
  Settled settled;
  KeptRow now = KeptRow::changed;
  try {
    now = co_await read_kept_row(*client, kept);
  } catch (const host::Exception&) {
    // Whether the kept row still holds the texts is unknown: they go back, then the read's
    // failure ends the run.
    settled.unread = std::current_exception();
  }
  if (now == KeptRow::as_read) {
    settled.kept_as_read = true;
    if (put_backs != nullptr)
      for (const clients::StoredMemoryRecord& record : deleted) co_await put_backs->drop_duplicate_put_back(record.id);
    co_return settled;
  }
  auto& restorer = dynamic_cast<clients::RestoresDeletedMemories&>(*client);
  PutBacksWaiting waiting;
  std::exception_ptr stopped;
  try {
    for (clients::StoredMemoryRecord& record : deleted) {
      const std::string id = record.id;
      if (now == KeptRow::gone) {
        bool marked = false;
        try {
          if (put_backs != nullptr) {
            const std::optional<memory_maintenance::DuplicatePutBack> kept_record =
                co_await put_backs->load_duplicate_put_back(id);
            marked = kept_record && kept_record->kept_deleted_while_standing;
          }
        } catch (const host::Exception&) {
          // Left to the next run, which reads the record again.
          settled.unread = std::current_exception();
        }
        if (!marked) {
          settled.stay_deleted.push_back(id);
          continue;
        }
      }
      const PutBack done = co_await put_back_while_recorded(restorer, std::move(record), put_backs);
      switch (done) {
        case PutBack::back:
          settled.restored.push_back(id);
          break;
        case PutBack::not_back:
          settled.not_restored.push_back(id);
          break;
        case PutBack::waits_held:
        case PutBack::waits_reached_while_written:
          settled.waiting.push_back(id);
          waiting.add(id, done);
          break;
        case PutBack::void_:
          settled.stay_deleted.push_back(id);
          break;
      }
    }
  } catch (...) {
    stopped = std::current_exception();
  }
  waiting.log();
  if (stopped) std::rethrow_exception(stopped);
  co_return settled;
}

}  // namespace

host::Task<SemanticMemoryDedupeDecision> SemanticMemoryDedupeJob::_resolve_compatible_group(
    SemanticMemoryDedupeTarget target, std::vector<vesk_core::Chunk> group,
    std::optional<double> similarity_score) {
  const vesk_core::Chunk& canonical = _select_canonical_memory(group);
  std::vector<std::string> group_memory_ids;
  std::size_t important_count = 0;
  for (const vesk_core::Chunk& row : group) {
    if (!row.id.empty()) group_memory_ids.push_back(row.id);
    if (_chunk_is_important(row)) ++important_count;
  }
  SemanticMemoryDedupeDecision::Fields decision =
      decision_of(target, detail::EVENT_GROUP_SKIPPED_IMPORTANT, std::move(group_memory_ids),
                  canonical.id, similarity_score);
  if (important_count > 1) {
    // Two important rows are two things the user asked to keep: neither is merged away.
    decision.reason = std::string(SKIP_REASON_MULTIPLE_IMPORTANT);
    co_return SemanticMemoryDedupeDecision(std::move(decision));
  }

  // An important row keeps its content exactly as the user marked it.
  const std::optional<std::string> merged_content =
      _chunk_is_important(canonical) ? canonical.content
                                     : std::optional<std::string>(_build_merged_content(canonical, group));
  const bool should_update = merged_content != canonical.content;
  if (should_update && merged_content && host::code_point_length(*merged_content) > MAX_MERGED_CONTENT_CHARS) {
    decision.event = std::string(detail::EVENT_GROUP_SKIPPED);
    decision.reason = std::string(SKIP_REASON_MERGED_CONTENT_TOO_LONG);
    detail::dedupe_job_logger().warning(
        "semantic_memory_dedupe_group_skipped scope=%s user_id=%s agent_id=%s source=%s target=%s "
        "canonical_memory_id=%s group_memory_ids=%s reason=%s merged_chars=%s max_merged_chars=%s: both memories "
        "are kept as they are",
        target.scope(), target.user_id(), target.agent_id(), target.source(), target.target(), canonical.id,
        utils::ids_for_log(decision.group_memory_ids), SKIP_REASON_MERGED_CONTENT_TOO_LONG, host::code_point_length(*merged_content),
        MAX_MERGED_CONTENT_CHARS);
    co_return SemanticMemoryDedupeDecision(std::move(decision));
  }
  std::vector<std::string> delete_ids;
  for (const vesk_core::Chunk& row : group) {
    if (!row.id.empty() && row.id != canonical.id && !_chunk_is_important(row)) {
      delete_ids.push_back(row.id);
    }
  }

  if (!delete_ids.empty() && !_deletes_duplicates_soundly()) {
    // A client that can tell the kept row changed only after a duplicate's delete, and cannot
    // then put the duplicate back under its own id (a memory service), could lose its text:
    // nothing of the group is changed.
    decision.event = std::string(detail::EVENT_GROUP_SKIPPED);
    decision.reason = std::string(SKIP_REASON_DUPLICATES_NOT_RESTORABLE);
    co_return SemanticMemoryDedupeDecision(std::move(decision));
  }

  // Where the duplicates' deletes are to be recorded first, the records' store is checked before
  // the kept memory takes their texts: a store that could not keep them leaves the group as it is.
  if (!delete_ids.empty()) {
    if (auto* put_backs = dynamic_cast<memory_maintenance::DuplicatePutBackStore*>(_scanner.get())) {
      co_await put_backs->check_duplicate_put_backs();
    }
  }

  // The row the duplicates' texts live on in: as merged when the job rewrote it (its text is
  // what the job wrote), else as read.
  vesk_core::Chunk kept = canonical;
  if (should_update) {
    // No metadata: the canonical row keeps its stored owner ("source" and "target" are the
    // library's, and an update naming them is refused).
    clients::UpdateArgs update{.memory_id = canonical.id,
                               .new_content = merged_content,
                               .user_id = target.user_id(),
                               .agent_id = target.agent_id(),
                               .scopes = target.scopes(),
                               // Merged from the rows as read: a row changed since keeps its change.
                               .as_read = canonical};
    std::optional<vesk_core::Chunk> updated = co_await _client->update(std::move(update));
    if (!updated) {
      // Nothing is deleted: the duplicates' content would be lost with the merge undone.
      decision.event = std::string(detail::EVENT_GROUP_SKIPPED);
      decision.reason = std::string(SKIP_REASON_CANONICAL_UPDATE_FAILED);
      co_return SemanticMemoryDedupeDecision(std::move(decision));
    }
    kept = vesk_core::Chunk{.id = canonical.id, .content = merged_content, .metadata = host::Json::object()};
    co_await _synchronize_maintenance_mutations(
        {.updated_memories = {overlay_canonical_metadata(std::move(*updated), canonical)}});
  }

  std::vector<std::string> deleted_ids;
  std::vector<std::string> failed_delete_ids;
  bool kept_changed = false;
  if (!delete_ids.empty()) {
    DuplicatesDeleted deleted = co_await _delete_duplicates_of_kept_row(target, group, delete_ids, kept);
    deleted_ids = std::move(deleted.ids);
    kept_changed = deleted.kept_changed;
    const std::set<std::string> gone(deleted_ids.begin(), deleted_ids.end());
    for (const std::string& id : delete_ids) {
      if (!gone.contains(id)) failed_delete_ids.push_back(id);
    }
  }

  decision.event = std::string(failed_delete_ids.empty() ? detail::EVENT_GROUP_MERGED
                                                         : detail::EVENT_GROUP_PARTIAL);
  if (!failed_delete_ids.empty()) {
    decision.reason = std::string(kept_changed ? PARTIAL_REASON_CANONICAL_CHANGED : PARTIAL_REASON_DELETE_INCOMPLETE);
  }
  decision.canonical_memory_id = canonical.id;
  decision.deleted_memory_ids = std::move(deleted_ids);
  decision.failed_delete_memory_ids = std::move(failed_delete_ids);
  decision.updated = should_update;
  co_return SemanticMemoryDedupeDecision(std::move(decision));
}

bool SemanticMemoryDedupeJob::_deletes_duplicates_soundly() const {
  const bool reads = dynamic_cast<clients::ReadsMemoryById*>(_client.get()) != nullptr;
  const bool restores = dynamic_cast<clients::RestoresDeletedMemories*>(_client.get()) != nullptr;
  return restores || !reads;
}

host::Task<SemanticMemoryDedupeJob::DuplicatesDeleted> SemanticMemoryDedupeJob::_delete_duplicates_of_kept_row(
    const SemanticMemoryDedupeTarget& target, const std::vector<vesk_core::Chunk>& group,
    const std::vector<std::string>& delete_ids, const vesk_core::Chunk& kept) {
  auto* restorer = dynamic_cast<clients::RestoresDeletedMemories*>(_client.get());
  if (restorer != nullptr && dynamic_cast<clients::ReadsMemoryById*>(_client.get()) != nullptr) {
    co_return co_await _delete_restorably(*restorer, target, group, delete_ids, kept);
  }
  // A client that reads no memory by id gives no way to see the kept row change: the
  // duplicates are deleted on its word, each conditional on its own row where it honours that.
  std::vector<vesk_core::Chunk> as_read;
  for (const vesk_core::Chunk& row : group) {
    if (std::find(delete_ids.begin(), delete_ids.end(), row.id) != delete_ids.end()) as_read.push_back(row);
  }
  clients::DeleteArgs request{.memory_ids = delete_ids,
                              .user_id = target.user_id(),
                              .agent_id = target.agent_id(),
                              .scopes = target.scopes(),
                              .metadata = target.metadata_filter(),
                              .as_read = std::move(as_read)};
  DuplicatesDeleted outcome;
  for (const vesk_core::Chunk& row : co_await _client->delete_(std::move(request))) {
    if (!row.id.empty()) outcome.ids.push_back(row.id);
  }
  const std::set<std::string> deleted(outcome.ids.begin(), outcome.ids.end());
  // The group's own rows are reported: they carry the full stored snapshot.
  std::vector<vesk_core::Chunk> deleted_rows;
  for (const vesk_core::Chunk& row : group) {
    if (deleted.contains(row.id)) deleted_rows.push_back(row);
  }
  co_await _synchronize_maintenance_mutations({.deleted_memories = std::move(deleted_rows)});
  co_return outcome;
}

host::Task<SemanticMemoryDedupeJob::DuplicatesDeleted> SemanticMemoryDedupeJob::_delete_restorably(
    clients::RestoresDeletedMemories& restorer, const SemanticMemoryDedupeTarget& target,
    const std::vector<vesk_core::Chunk>& group, const std::vector<std::string>& delete_ids,
    const vesk_core::Chunk& kept) {
  // No store deletes one row on the condition of another, and the owner may rewrite the kept
  // row at any time. So each duplicate is deleted alone, conditional on its own row as read
  // (exact: inside its write section, the store's delete conditional on the version read
  // there), right after a read of the kept row, which is read again right after the delete. A
  // kept row changed by then may have changed before the delete, when the duplicate's text
  // lived on nowhere else: the duplicate is put back under its own id, exactly as it was stored
  // (its history kept, and told of it), and the rest of the group is kept. A change after that
  // read is the owner's edit of a row that held the duplicate's text.
  DuplicatesDeleted outcome;
  auto* put_backs = dynamic_cast<memory_maintenance::DuplicatePutBackStore*>(_scanner.get());
  std::vector<vesk_core::Chunk> deleted_rows;
  std::vector<std::string> put_back;  // deleted while the kept row changed
  std::vector<std::string> restored;  // of those, stored under their ids again
  std::vector<vesk_core::Chunk> restored_rows;
  std::exception_ptr failure;
  bool kept_as_read = true;
  bool read_due = true;  // the kept row is to be read before the next delete
  try {
    for (const std::string& id : delete_ids) {
      const auto row = std::find_if(group.begin(), group.end(), [&](const vesk_core::Chunk& r) { return r.id == id; });
      clients::DeleteArgs request{.memory_ids = std::vector<std::string>{id},
                                  .user_id = target.user_id(),
                                  .agent_id = target.agent_id(),
                                  .scopes = target.scopes(),
                                  .metadata = target.metadata_filter(),
                                  .as_read = std::vector<vesk_core::Chunk>{*row}};
      // Kept durably before the delete: a run stopped or killed after it, or one whose delete
      // answer was lost, leaves the next run what settles it. Kept before the kept row's read
      // too, so that an owner's delete of the kept row made after that read finds the record.
      std::optional<clients::StoredMemoryRecord> recorded;
      if (put_backs != nullptr) {
        recorded = co_await restorer.read_memory_record(id);
        if (recorded) co_await put_backs->record_duplicate_put_back({.duplicate = *recorded, .kept = kept});
      }
      if (read_due || recorded) kept_as_read = co_await read_kept_row(*_client, kept) == KeptRow::as_read;
      if (!kept_as_read) {
        if (recorded) co_await put_backs->drop_duplicate_put_back(id);
        break;
      }
      read_due = false;
      clients::DeletedMemoryRecords records = co_await restorer.delete_keeping_records(std::move(request));
      if (!records.already_gone.empty()) {
        // Deleted by another writer first: gone as asked, with nothing of it to put back. (A
        // delete of this job's that may have landed, its answer lost, is read back and answered
        // as deleted, never found gone.)
        outcome.ids.push_back(id);
        deleted_rows.push_back(*row);
      }
      if (records.deleted.empty()) {
        if (recorded) co_await put_backs->drop_duplicate_put_back(id);
        read_due = true;
        continue;
      }
      host::Task<Settled> settle = settle_after_delete(_client, kept, std::move(records.deleted),
                                                       recorded ? put_backs : nullptr);
      const Settled settled = co_await host::shield(std::move(settle));
      kept_as_read = settled.kept_as_read;
      if (kept_as_read) {
        outcome.ids.push_back(id);
        deleted_rows.push_back(*row);
        continue;
      }
      if (settled.stay_deleted.empty() && settled.waiting.empty()) {
        put_back.push_back(id);
        restored.insert(restored.end(), settled.restored.begin(), settled.restored.end());
        if (!settled.restored.empty()) restored_rows.push_back(*row);
      }
      // Deleted after all: said so, and its text stays in its history's DELETE row.
      if (!settled.not_restored.empty() || !settled.stay_deleted.empty() || !settled.waiting.empty()) {
        outcome.ids.push_back(id);
        deleted_rows.push_back(*row);
      }
      if (settled.unread) std::rethrow_exception(settled.unread);
      break;
    }
  } catch (const host::Exception&) {
    failure = std::current_exception();
  }
  if (!put_back.empty()) _log_duplicates_restored(kept.id, put_back, restored);
  outcome.kept_changed = !kept_as_read;
  // What stays deleted is reported whatever ended the loop; a row put back is rewritten, since a
  // search in between may have found it gone and detached its graph facts.
  co_await _synchronize_maintenance_mutations(
      {.updated_memories = std::move(restored_rows), .deleted_memories = std::move(deleted_rows)});
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

host::Task<void> SemanticMemoryDedupeJob::_settle_recorded_put_backs() {
  // More than runs leave: a run leaves the record of the delete it was settling when it
  // stopped, and those of duplicates it could not put back.
  constexpr int PUT_BACK_BATCH = 1000;
  auto* put_backs = dynamic_cast<memory_maintenance::DuplicatePutBackStore*>(_scanner.get());
  auto* restorer = dynamic_cast<clients::RestoresDeletedMemories*>(_client.get());
  auto* reader = dynamic_cast<clients::ReadsMemoryById*>(_client.get());
  if (put_backs == nullptr || restorer == nullptr || reader == nullptr) co_return;
  std::vector<vesk_core::Chunk> restored_rows;
  PutBacksWaiting waiting;
  // Page after page in duplicate id order: records left unsettled (held, or unreadable now) are
  // passed over, so that however many there are, the records behind them are settled.
  std::string after;
  std::exception_ptr stopped;
  try {
    for (;;) {
      std::vector<memory_maintenance::DuplicatePutBack> page =
          co_await put_backs->load_duplicate_put_backs_after(PUT_BACK_BATCH, after);
      if (page.empty()) break;
      after = page.back().duplicate.id;
      const bool last_page = page.size() < static_cast<std::size_t>(PUT_BACK_BATCH);
      for (memory_maintenance::DuplicatePutBack& record : page) {
        const std::string id = record.duplicate.id;
        try {
          // Only the store's own "no such memory" says a row is gone (memory_exists).
          const std::optional<bool> stands = co_await reader->memory_exists(id);
          if (!stands) continue;  // this client cannot tell: the record waits
          if (*stands) {
            co_await put_backs->drop_duplicate_put_back(id);
            continue;
          }
          const std::optional<host::Json> kept_row = co_await reader->read_memory(record.kept.id);
          if (!kept_row) continue;
          // A kept row gone was deleted by its owner (by scope, by query or by id), whose delete
          // stays final: the duplicate comes back only when that delete was made while it still
          // stood (its record marked). A kept row still as read holds the duplicate's text.
          const bool stays_deleted = kept_row->is_null() ? !record.kept_deleted_while_standing
                                                         : clients::still_as_read(*kept_row, record.kept);
          if (stays_deleted) {
            co_await put_backs->drop_duplicate_put_back(id);
            continue;
          }
          vesk_core::Chunk row{.id = id, .metadata = host::Json::object()};
          if (record.duplicate.payload.is_object()) {
            row.content = record.duplicate.payload.value("data", std::string());
            row.metadata = record.duplicate.payload;
          }
          const PutBack done = co_await put_back_while_recorded(*restorer, std::move(record.duplicate), put_backs);
          // Voided by the owner's delete meanwhile: final. Held: said at the pass's end, for a later run.
          if (waits(done)) waiting.add(id, done);
          if (done == PutBack::void_ || waits(done)) continue;
          const bool back = done == PutBack::back;
          _log_duplicates_restored(record.kept.id, {id},
                                   back ? std::vector<std::string>{id} : std::vector<std::string>{});
          if (back) restored_rows.push_back(std::move(row));
        } catch (const memory_maintenance::PutBackRecordsGoneError&) {
          throw;  // what stands in the records is not known: no delete follows
        } catch (const host::Exception& error) {
          waiting.add_failed(id, error.class_name());
        }
      }
      if (last_page) break;
    }
  } catch (...) {
    stopped = std::current_exception();
  }
  // What waits is said whatever stopped the pass.
  waiting.log();
  if (stopped) std::rethrow_exception(stopped);
  // A duplicate put back is rewritten: a search while it was gone may have detached its facts.
  if (!restored_rows.empty()) co_await _synchronize_maintenance_mutations({.updated_memories = std::move(restored_rows)});
}

void SemanticMemoryDedupeJob::_log_duplicates_restored(const std::string& kept_id,
                                                        const std::vector<std::string>& put_back,
                                                        const std::vector<std::string>& restored) {
  static constexpr std::string_view LINE =
      "semantic_memory_dedupe_duplicates_restored canonical_memory_id=%s memory_ids=%s restored_memory_ids=%s "
      "reason=%s";
  if (restored.size() == put_back.size()) {
    detail::dedupe_job_logger().warning(LINE, kept_id, utils::ids_for_log(put_back), utils::ids_for_log(restored),
                                        PARTIAL_REASON_CANONICAL_CHANGED);
  } else {
    detail::dedupe_job_logger().error(LINE, kept_id, utils::ids_for_log(put_back), utils::ids_for_log(restored),
                                      PARTIAL_REASON_CANONICAL_CHANGED);
  }
}

host::Task<void> SemanticMemoryDedupeJob::_synchronize_maintenance_mutations(
    memory_maintenance::SynchronizeMaintenanceMutationsArgs changes) {
  if (!_mutation_coordinator) co_return;
  co_await _mutation_coordinator->synchronize_maintenance_mutations(std::move(changes));
}

void SemanticMemoryDedupeJob::_append_decision(SemanticMemoryDedupeRunResult& result,
                                               SemanticMemoryDedupeDecision decision) const {
  ++result.processed_groups;
  const std::string& event = decision.event();
  if (event == detail::EVENT_GROUP_MERGED || event == detail::EVENT_GROUP_PARTIAL) {
    if (event == detail::EVENT_GROUP_MERGED) {
      ++result.merged_groups;
    } else {
      ++result.partial_groups;
    }
    if (decision.updated()) ++result.updated_memories;
    result.deleted_memories += static_cast<int>(decision.deleted_memory_ids().size());
  } else if (event == detail::EVENT_GROUP_SKIPPED_IMPORTANT) {
    ++result.skipped_important_groups;
  } else {
    ++result.skipped_groups;
  }
  if (event == detail::EVENT_GROUP_SKIPPED && decision.reason() == SKIP_REASON_DUPLICATES_NOT_RESTORABLE) {
    detail::dedupe_job_logger().warning(
        "semantic_memory_dedupe_group_skipped scope=%s user_id=%s agent_id=%s source=%s target=%s "
        "canonical_memory_id=%s group_memory_ids=%s reason=%s",
        decision.scope(), decision.user_id(), decision.agent_id(), decision.source(), decision.target(),
        decision.canonical_candidate_id(), utils::ids_for_log(decision.group_memory_ids()), decision.reason());
  }
  if (event == detail::EVENT_GROUP_PARTIAL) {
    detail::dedupe_job_logger().warning(
        "semantic_memory_dedupe_partial scope=%s user_id=%s agent_id=%s source=%s target=%s "
        "canonical_memory_id=%s deleted_count=%s failed_delete_count=%s "
        "failed_delete_memory_ids=%s reason=%s",
        decision.scope(), decision.user_id(), decision.agent_id(), decision.source(),
        decision.target(), decision.canonical_memory_id(), decision.deleted_memory_ids().size(),
        decision.failed_delete_memory_ids().size(), utils::ids_for_log(decision.failed_delete_memory_ids()),
        decision.reason());
  }
  if (_retain_decisions) result.decisions.push_back(std::move(decision));
}

}  // namespace vesk_memory::dedupe
