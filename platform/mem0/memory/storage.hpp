// SQLiteManager: the engine's history of memory changes, one row per ADD, UPDATE or DELETE,
// in the table "history" of an SQLite database.
//
//   auto db = std::make_shared<mem0::SQLiteManager>("/var/lib/app/history.db");
//   db->add_history("m1", std::nullopt, "likes tea", "ADD", {.created_at = now});
//   host::Json rows = db->get_history("m1");
//
// Table "history": id TEXT PRIMARY KEY (a new UUID per row), memory_id, old_memory,
// new_memory, event, created_at, updated_at, is_deleted INTEGER, actor_id, role; indexed by
// memory_id, so a memory's rows are found without reading every other memory's (a file of an
// earlier version gets the index when opened).
// A file database is opened in WAL mode with a busy timeout, so writers of several
// connections (other engines on the same file, maintenance jobs) wait for each other instead
// of failing with "database is locked"; missing parent directories are created. ":memory:"
// keeps the history in memory. A row written survives the process being killed once the write
// returns; a power loss or a crash of the system may lose the rows written since the log's last
// checkpoint, never the file's consistency. Checkpoints run on a thread of the manager's own
// ("vesk-checkpoint", sqlite/log_checkpoints.hpp), not inside the writes.
// Rows that arrive while another write holds the connection share the next commit (group
// commit): one transaction writes them all, each add_history (or add_history_rows) returns once
// that commit is made,
// and a commit that fails fails every row it carried, none written.
//
// Every statement of the manager runs on `connection()` while `_lock()` is held; other code
// that uses the connection (history retention) holds the same lock around its transactions.
// Work that holds the file for long (retention's one VACUUM of an earlier file) runs through
// holding_writes(): meanwhile the rows written are committed to a file of their own beside the
// history ("<path>-held", same table) and answered from there, and they are moved into the
// history, in the order written: a batch at a time before the lock is released, and what writes
// faster than the move left then by the writes that follow, a batch each (still held aside until
// none is left); so a write waits for no more than one commit of its own and one batch's move,
// whatever the work takes. Rows a killed process left there are moved
// when the history is next opened.
// Reads of a file that keeps a write-ahead log go through a connection of their own, beside the
// writes and any such work: they see the rows committed to the history (those of before the
// work, while it runs) and then those held aside, so a read waits for neither.
// A file is checked when opened (SQLite's integrity check, utils/files.hpp) and refused with
// DamagedDatabaseError, nothing written to it, when damaged. A new file is made to give the
// pages of deleted rows back on request (auto_vacuum INCREMENTAL, which history retention uses).
// Errors: sqlite's (sqlite/errors.hpp), unchanged.
// NOTE: thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/group_commit.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/vector_stores/history_outbox.hpp"

namespace sqlite {
class Connection;
class LogCheckpoints;
}

namespace mem0 {

// The named fields of add_history.
struct HistoryFields {
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> actor_id;
  std::optional<std::string> role;
  std::int64_t is_deleted = 0;
};

class SQLiteManager : public host::Object {
 public:
  // How long a statement waits for another connection's write lock.
  static constexpr std::chrono::seconds BUSY_TIMEOUT{30};

  explicit SQLiteManager(std::string db_path = ":memory:");
  ~SQLiteManager() override;

  std::string type_name() const override { return "SQLiteManager"; }

  // A new history row (its id fresh), not yet written.
  static HistoryRecord history_row(const std::string& memory_id, const std::optional<std::string>& old_memory,
                                   const std::optional<std::string>& new_memory, const std::string& event,
                                   const HistoryFields& fields = {});
  // Writes `rows` in one commit, in their order; returns once it is made. A row whose id the
  // history holds already is left as it is, so rows moved again from a store's outbox are
  // written once.
  void add_history_rows(const std::vector<HistoryRecord>& rows);
  // Writes one history row; returns once it is committed.
  void add_history(const std::string& memory_id, const std::optional<std::string>& old_memory,
                   const std::optional<std::string>& new_memory, const std::string& event,
                   const HistoryFields& fields = {});
  // The rows of one memory, oldest first, as mappings with the table's columns.
  host::Json get_history(const std::string& memory_id);
  // Whether the history holds a row of any of `memory_ids`.
  bool holds_history_of_any(const std::vector<std::string>& memory_ids);
  // Empties the history (drops and recreates the table).
  void reset();
  // Closes the connection; later calls raise sqlite::ProgrammingError.
  void close();

  // Runs `work` with _lock() held while the rows written meanwhile are committed to the held
  // file, then moves those rows into the history, what writes outpacing the move left by the
  // writes that follow (the rows held aside until then). A file that cannot
  // be opened raises its sqlite error before `work` runs; `work`'s error is raised after the
  // move. A move that fails leaves the rows in the held file for the next commit to move.
  // In memory, `work` simply runs under the lock.
  void holding_writes(const std::function<void()>& work);
  // The held file of the history at `db_path`.
  static std::string held_path(const std::string& db_path);

  const std::shared_ptr<sqlite::Connection>& connection() const noexcept { return _connection; }
  // The lock held around every use of connection().
  std::mutex& _lock() const noexcept { return _mutex; }
  const std::string& db_path() const noexcept { return _db_path; }

  // Rows waiting for the writers' turn, not yet taken up by a commit, and the commits of rows
  // made so far (for tests and benchmarks).
  std::size_t queued_rows() const;
  std::uint64_t row_commits() const;

 private:
  struct QueuedRow;  // one add_history waiting for its commit
  // Connects, checks the file and makes the table: the constructor's SQLite work.
  void _open(bool in_memory);
  void _create_table();
  // Writes every row queued by now in one commit, then answers each of them.
  void _write_queued();
  // Commits `batch` to the history (REQUIRES: _mutex held) or to the held file.
  void _commit_to_history(const std::vector<QueuedRow*>& batch);
  void _commit_to_held_file(const std::vector<QueuedRow*>& batch);
  // Opens the held file when not yet open. REQUIRES: _held_mutex held.
  void _open_held_file();
  // Moves the oldest rows of the held file, at most a batch, into the history; returns how many.
  // REQUIRES: _mutex held.
  std::int64_t _move_held_rows();
  // The rows `sql` selects with `params`, its first column a row's id: from the history and
  // then from the held file, each row once; under _lock() for a history without a log.
  std::vector<sqlite::Row> _read(const std::string& sql, const sqlite::Params& params);
  // Rows in the held file. REQUIRES: _held_mutex held, the file open.
  std::int64_t _held_row_count();
  // Moves one batch of held rows left after the work ended, when the history is free; the last
  // one ends holding. REQUIRES: _commit_route held.
  void _drain_one_batch();
  // Moves every row of the held file, a batch at a time; a failure is a warning, the rows
  // staying held for the next commit. REQUIRES: _mutex and _commit_route held (no commit to the
  // held file running), or no other user yet.
  void _try_move_held_rows();

  const std::string _db_path;
  std::shared_ptr<sqlite::Connection> _connection;
  std::unique_ptr<sqlite::LogCheckpoints> _checkpoints;  // set when the file keeps a write-ahead log
  mutable std::mutex _mutex;
  std::atomic<std::uint64_t> _row_commits{0};

  host::GroupCommit<QueuedRow> _rows;  // rows waiting for the next commit

  // Held by a commit from choosing its file to its end, so holding_writes() can wait for the
  // commits that chose the history before it takes the lock, and move the held rows with no
  // commit writing them.
  std::mutex _commit_route;
  std::atomic<bool> _held{false};       // commits go to the held file
  std::atomic<int> _holding{0};         // holding_writes() calls running
  // Held rows are left after the work ended: each commit moves a batch of them until none is.
  std::atomic<bool> _draining{false};
  std::atomic<bool> _held_owed{false};  // the held file may hold rows not yet moved
  std::mutex _held_mutex;               // guards _held_file
  std::shared_ptr<sqlite::Connection> _held_file;

  // A file that keeps a write-ahead log is read through a connection of its own (set when opened).
  bool _reads_beside_writes = false;
  std::mutex _reader_mutex;  // guards _reader
  std::shared_ptr<sqlite::Connection> _reader;
};

}  // namespace mem0
