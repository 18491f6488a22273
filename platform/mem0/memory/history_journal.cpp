#include "mem0/memory/history_journal.hpp"

#include <exception>
#include <utility>

#include "host/errors.hpp"
#include "mem0/memory/detail.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/base.hpp"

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
  // A history kept in memory dies with the process: rows owed to it would wait for nobody.
  if (outbox == nullptr || !outbox->keeps_outbox() || _db == nullptr || _db->db_path() == ":memory:") return;
  _outbox = outbox;
  _store = store;
  _key = HistoryOutbox::history_key(_db->db_path());
}

void HistoryJournal::write(const std::vector<HistoryRecord>& rows) {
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
