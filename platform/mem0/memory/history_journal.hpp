// HistoryJournal: how an engine's writes reach its history. Where the store keeps an outbox in
// its file (vector_stores/history_outbox.hpp) and the history is a file, a write's history rows
// ride in the store's own transaction and are moved to the history after it; elsewhere they are
// written to the history after the store write, as before.
//
//   std::vector<mem0::HistoryRecord> rows = {mem0::SQLiteManager::history_row(id, std::nullopt, text, "ADD")};
//   journal.carrying(rows, [&] { store->insert(vectors, payloads, ids); });
//   journal.write(rows);  // the rows of the memories the store wrote
//
// A history that fails to take rows (missing, unwritable, full) leaves them in the outbox: the
// failure is raised to the writer (whose write stands, with a warning), and the next write, or
// the next engine opened on the store, moves every row owed first, oldest first, so a memory's
// rows keep their order. An engine that opens finds the rows an earlier process left and moves
// them (replay); a failure there is a warning naming the cause, and the rows wait.
// Where the store keeps a file, the journal compares the history file the store's writes were
// recorded in with its own when it is made, warning of a mismatch, and names its own at its first
// write (memory/history_file_record.hpp); and it names a pair of which a restore put back one
// file and not the other (vector_stores/restore_record.hpp).
// NOTE: thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mem0/memory/history_file_record.hpp"
#include "mem0/vector_stores/history_outbox.hpp"

namespace mem0 {

class SQLiteManager;
class VectorStoreBase;

class HistoryJournal {
 public:
  HistoryJournal(const std::shared_ptr<VectorStoreBase>& store, std::shared_ptr<SQLiteManager> db);

  // Runs `write`, writes of the store made on this thread, with `rows` carried into their
  // transactions when the rows ride the store's writes.
  template <class Write>
  decltype(auto) carrying(const std::vector<HistoryRecord>& rows, Write&& write) const {
    if (_outbox == nullptr) return write();
    CarriedHistory carried(rows, _key);
    return write();
  }
  // Writes `rows`, each of a memory the store wrote, into the history (after any rows owed by
  // earlier writes), then lets the store drop them from its outbox. Raises the history's error.
  void write(const std::vector<HistoryRecord>& rows);
  // Moves the rows an earlier process left owed in the store's file; a failure is a warning,
  // and the rows wait for the next write.
  void replay();
  // Whether the rows ride the store's writes.
  bool rides_store_writes() const noexcept { return _outbox != nullptr; }
  // Why a memory of the store may have no change in this history (HistoryFileRecord::gap_cause),
  // or nothing where the store keeps no file.
  std::optional<std::string> history_gap_cause() const;

 private:
  // Moves every row owed to this history, oldest first.
  void _move_owed();

  const std::shared_ptr<SQLiteManager> _db;
  HistoryOutbox* _outbox = nullptr;  // the store's, when rows ride its writes
  std::shared_ptr<VectorStoreBase> _store;  // keeps _outbox and _history_file alive
  std::unique_ptr<HistoryFileRecord> _history_file;  // where the store keeps a file
  std::string _key;  // HistoryOutbox::history_key of the history's file
  // Rows may wait in the outbox: a move failed, or a replay did.
  std::atomic<bool> _owed{false};
};

}  // namespace mem0
