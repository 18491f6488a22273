#include "mem0/memory/history_journal.hpp"

#include <exception>
#include <utility>

#include "host/errors.hpp"
#include "mem0/memory/detail.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/restore_record.hpp"

namespace mem0 {
namespace {

std::vector<std::string> ids_of(const std::vector<HistoryRecord>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const HistoryRecord& row : rows) ids.push_back(row.id);
  return ids;
}

}  // namespace

HistoryJournal::HistoryJournal(const std::shared_ptr<VectorStoreBase>& store, std::shared_ptr<SQLiteManager> db)
    : _db(std::move(db)) {
  auto* outbox = dynamic_cast<HistoryOutbox*>(store.get());
  if (outbox == nullptr || !outbox->keeps_outbox() || _db == nullptr) return;
  _store = store;
  _history_file = std::make_unique<HistoryFileRecord>(*outbox, _db);
  // A restore of one of the two files without the other, named while it stands.
  detail::warn_unpaired_restore(outbox->store_file(), _db->db_path());
  // A history kept in memory dies with the process: rows owed to it would wait for nobody.
  if (_db->db_path() == HistoryFileRecord::IN_MEMORY) return;
  _outbox = outbox;
  _key = HistoryOutbox::history_key(_db->db_path());
}

std::optional<std::string> HistoryJournal::history_gap_cause() const {
  if (!_history_file) return std::nullopt;
  return _history_file->gap_cause();
}

void HistoryJournal::write(const std::vector<HistoryRecord>& rows) {
  // The store was written: from now on with this history.
  if (_history_file) _history_file->record();
  if (_outbox == nullptr) {
    _db->add_history_rows(rows);
    return;
  }
  try {
    // Rows owed from before go first, oldest first; they include these rows.
    if (_owed.exchange(false)) {
      _move_owed();
      return;
    }
    _db->add_history_rows(rows);
  } catch (...) {
    _owed = true;
    throw;
  }
  _outbox->history_moved(ids_of(rows));
}

void HistoryJournal::replay() {
  if (_outbox == nullptr) return;
  try {
    _move_owed();
  } catch (const host::Exception&) {
    _owed = true;
    const host::BaseException* error = host::as_base_exception(std::current_exception());
    detail::engine_logger().warning(
        "History rows of earlier writes wait in the store's file: moving them to the history %s failed with %s; "
        "the next write moves them",
        _db->db_path(), error != nullptr ? host::error_repr(*error) : "an unknown error");
  }
}

void HistoryJournal::_move_owed() {
  const std::vector<HistoryRecord> owed = _outbox->owed_history(_key);
  if (owed.empty()) return;
  _db->add_history_rows(owed);
  _outbox->history_moved(ids_of(owed));
}

}  // namespace mem0
