// Internal to mem0; do not include directly.
//
// HistoryFileRecord: which history file a store file's writes were recorded in, so that an
// engine opening the store with another history file, or with none, says so when it is built
// instead of answering history() with no change.
//
//   HistoryFileRecord record(outbox, db);   // compares, and logs one warning on a mismatch
//   record.record();                        // at the engine's first write
//   std::string why = record.gap_cause();   // why a memory may show no change
//
// The store file keeps the record "history_file" (vector_stores/store_records.hpp): a JSON
// object from collection name to the history file of that collection's latest writes, as its
// canonical path, or ":memory:" for a history kept in memory (conversation_store_path unset).
// A file is known by its device and inode, not by the spelling of its path: a recorded file that
// exists is the engine's own when it is the same file. A recorded file that no longer exists (the
// store and its history moved or copied elsewhere together) is taken silently when the engine's
// history holds a change of a memory of the store. A store without rows, or without a record
// (never written since; written by an earlier version), is never warned about. The engine names
// its own history file at its first write (when the record says otherwise), so a warning is given
// until the store is written with the new history file, and not after.
// NOTE: thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "mem0/vector_stores/store_records.hpp"

namespace mem0 {

class HistoryOutbox;
class SQLiteManager;

class HistoryFileRecord {
 public:
  // The store file's record of it.
  static constexpr const char* RECORD_NAME = store_records::HISTORY_FILE;
  // The record's name of a history kept in memory.
  static constexpr const char* IN_MEMORY = store_records::IN_MEMORY_HISTORY;

  // Compares the record of `store`'s collection with `db`'s file; a mismatch is logged at once,
  // as a warning, and kept. A record that cannot be read is taken as absent.
  HistoryFileRecord(HistoryOutbox& store, std::shared_ptr<SQLiteManager> db);

  // Names the engine's history file as the collection's, when the record says otherwise; once.
  // A failure to write it is left for the next write: it never fails the write it follows.
  void record() noexcept;
  // The warning of the build, when the record named another history file.
  const std::optional<std::string>& mismatch() const noexcept { return _mismatch; }
  // Why a memory of the store may have no change in this history.
  std::string gap_cause() const;

 private:
  std::optional<std::string> _compare(const std::optional<std::string>& recorded) const;

  HistoryOutbox& _store;
  const std::shared_ptr<SQLiteManager> _db;
  const std::string _current;  // the engine's history file as the record names it
  std::optional<std::string> _mismatch;
  std::atomic<bool> _pending{false};
};

}  // namespace mem0
