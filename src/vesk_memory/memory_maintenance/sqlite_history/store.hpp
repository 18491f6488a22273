// Mem0SQLiteHistoryRetentionStore: keeps the engine's SQLite "history" table bounded in time
// through companion lifecycle tables and triggers, without touching the engine's own schema.
//
//   Mem0SQLiteHistoryRetentionStore store({.connection = db->connection(), .lock = lock,
//                                          .database_path = db->db_path()});
//   SQLiteHistoryRetentionRunResult r = co_await store.run_async({.retention_days = 30});
//
// One pass: installs or migrates the lifecycle support, gives legacy history rows a lifecycle
// time (resumable backfill), deletes every history row whose lifecycle time is at or before
// the cutoff (start time minus the retention period, inclusive) and reads the page figures.
// Every transaction handles at most 1000 rows, begins with "BEGIN IMMEDIATE" while the lock is
// held, gives the pages it freed back to the system ("PRAGMA incremental_vacuum", in a file made
// for it), is followed by a checkpoint of the write-ahead log (SQLite's PASSIVE mode: the next
// transaction writes the log from its start again, so the log holds about one batch's pages
// whatever the backlog) and by a pause twice as long as it held the lock (so the engine's own writes
// keep most of their rate while a pass runs) and is rolled back, the same error propagating, when anything between BEGIN and a
// successful COMMIT fails (a failed COMMIT included), so the connection is never left inside a
// write transaction.
//
// A file made before the history files gave space back (auto_vacuum off) is moved to it once,
// by one VACUUM at the end of a pass, after its deletions: the file is rewritten with the rows it
// keeps (none lost; its log holds about the size of what is kept until the checkpoint that
// follows). It runs through the lock's run_holding_file, so the engine's history writes are
// held aside while it holds the file rather than kept waiting for it (mem0::SQLiteManager::
// holding_writes). A VACUUM that cannot run (another connection busy) is logged
// ("mem0_sqlite_history_vacuum_deferred") and tried again by the next pass.
// One pass at a time per history file within a process (sqlite_history/pass_claim.hpp): a pass
// that finds another running on the same file, under any name, is skipped (its result
// `skipped`) with the WARNING line "mem0_sqlite_history_retention_skipped reason=pass_running".
//
// Errors: host::ValueError "retention_days must be at least 1" before any lock or statement;
// host::OverflowError "date value out of range" for a cutoff before year 1; sqlite's errors
// of a statement (sqlite::OperationalError "database is locked" for a busy database),
// unchanged. Batches committed before a failure stay committed.
// NOTE: run() uses the store's own connection on the calling thread; run_async() runs the pass
// on a worker thread over a connection of its own, under the same lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/task.hpp"
#include "sqlite/connection.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/constants.hpp"

namespace vesk_memory::memory_maintenance {

// Opens the worker connection of a run_async pass for a database path.
using SQLiteConnectionOpener = std::function<std::shared_ptr<SQLiteConnection>(const std::string&)>;

// Opens `database_path` unchanged for reading and writing with the maintenance busy timeout
// (0.2 s); runs no statement on it. Raises sqlite::OperationalError when it cannot be opened.
std::shared_ptr<SQLiteConnection> _open_sqlite_maintenance_connection(const std::string& database_path);

// The fixed-width lifecycle time text: "YYYY-MM-DDTHH:MM:SS.ffffffZ" (27 characters).
std::string _format_sqlite_timestamp(host::UtcTime value);

// The keyword arguments of Mem0SQLiteHistoryRetentionStore's constructor.
struct Mem0SQLiteHistoryRetentionStoreOptions {
  // The connection the synchronous pass uses; never closed by the store.
  std::shared_ptr<SQLiteConnection> connection;
  // The lock serialising every use of that connection; held around each transaction and the
  // page-figure read, by every pass of this store (the worker's included).
  std::shared_ptr<SQLiteConnectionLock> lock;
  // The configured path: written into log lines and opened by run_async's worker.
  std::string database_path;
  // Where "now" is read when a pass gets no start time. Must outlive every pass, a worker
  // left running after a second cancellation included.
  const host::Clock* clock = &host::system_clock();
  // How run_async's worker opens its connection.
  SQLiteConnectionOpener open_connection = _open_sqlite_maintenance_connection;
  // Waits between two transactions of a pass, the lock released; sleeps when empty.
  std::function<void(std::chrono::nanoseconds)> pause;
};

// The keyword arguments of a pass.
struct SQLiteHistoryRetentionRunArgs {
  int retention_days = DEFAULT_MEMORY_RETENTION_DAYS;
  // Absent: the clock's current time.
  std::optional<host::UtcTime> run_started_at;
};

class Mem0SQLiteHistoryRetentionStore {
 public:
  using Options = Mem0SQLiteHistoryRetentionStoreOptions;
  using RunArgs = SQLiteHistoryRetentionRunArgs;

  // What a pass fixes before its first statement.
  struct RunContext {
    host::UtcTime started_at;
    host::UtcTime cutoff;
    SQLiteHistoryRetentionRunResult result;
  };

  // No validation, no database access.
  explicit Mem0SQLiteHistoryRetentionStore(Options options);
  // One store, one published worker connection: not copied.
  Mem0SQLiteHistoryRetentionStore(const Mem0SQLiteHistoryRetentionStore&) = delete;
  Mem0SQLiteHistoryRetentionStore& operator=(const Mem0SQLiteHistoryRetentionStore&) = delete;
  Mem0SQLiteHistoryRetentionStore(Mem0SQLiteHistoryRetentionStore&&) = default;
  Mem0SQLiteHistoryRetentionStore& operator=(Mem0SQLiteHistoryRetentionStore&&) = default;

  // One pass on the store's own connection, blocking the calling thread; logs the INFO
  // completion line "mem0_sqlite_history_retention_finished ..." on success.
  SQLiteHistoryRetentionRunResult run(RunArgs args = {});

  // One pass on a worker thread with its own connection (opened, published for interrupts,
  // closed again). A cancellation of the awaiting task sets the pass's flag, interrupts the
  // running statement and waits for the worker before it propagates; the worker's error then
  // only shows as the DEBUG line "mem0_sqlite_history_retention_cancelled database_path=%s".
  // A second cancellation during that wait propagates at once; the worker ends on its own and
  // touches nothing of this store.
  host::Task<SQLiteHistoryRetentionRunResult> run_async(RunArgs args = {});

  // ---- The steps of a pass, in calling order -------------------------------------------------

  // The pass without any log line: context, then every step; returns (cutoff, result).
  std::pair<host::UtcTime, SQLiteHistoryRetentionRunResult> _run_retention(
      int retention_days, std::optional<host::UtcTime> run_started_at,
      const SQLiteHistoryCancelFlag* cancel_requested = nullptr);
  // Validates the period and fixes start time, cutoff and a fresh result
  // (initialized_lifecycle true).
  RunContext _create_run_context(int retention_days, std::optional<host::UtcTime> run_started_at) const;
  // Set-up, backfill batches until one finds nothing, deletion batches until one finds
  // nothing, page figures. The cancellation check runs before the set-up and after every
  // counted batch; `result` gains each batch's counts right after its commit.
  void _run_batches(host::UtcTime started_at, host::UtcTime cutoff, SQLiteHistoryRetentionRunResult& result,
                    const SQLiteHistoryCancelFlag* cancel_requested = nullptr);
  // Creates or migrates the companion tables, index, triggers and state in one transaction.
  void _ensure_lifecycle_support();
  // Gives at most one batch of history rows without a lifecycle row the time `started_at`
  // and moves the cursor past them; records "complete" (returning 0) when none is left, and
  // returns 0 without a transaction once complete.
  std::int64_t _backfill_one_batch(host::UtcTime started_at);
  // Deletes the (up to) 1000 oldest history rows with a lifecycle time at or before `cutoff`;
  // returns (deleted history rows, deleted orphaned lifecycle rows), nothing when none is
  // eligible.
  std::optional<std::pair<std::int64_t, std::int64_t>> _delete_one_batch(host::UtcTime cutoff);
  // After a batch that changed rows: a PASSIVE checkpoint of the log, under the lock, outside
  // any transaction. A checkpoint that fails is left to the next one.
  void _checkpoint_log();
  // Moves a file whose auto_vacuum is off to incremental vacuum by one VACUUM; nothing for a
  // file already there.
  void _give_space_back_from_now_on();
  // ("PRAGMA page_count", "PRAGMA page_size"), read under the lock outside any transaction.
  std::pair<std::int64_t, std::int64_t> _database_page_statistics();
  // The INFO completion line; only aggregate figures, never ids, contents or SQL.
  void _log_result(host::UtcTime cutoff, const SQLiteHistoryRetentionRunResult& result) const;
  // Interrupts the statement on the published worker connection; nothing when none is.
  void _interrupt_async_connection();

 private:
  // The published worker connection, shared with the worker so a worker that outlives the
  // store (after a second cancellation) still has a slot to clear.
  struct AsyncConnectionSlot {
    // Held only to read or change `connection` and around its interrupt(), never while a
    // statement runs, and never together with the connection lock.
    std::mutex lock;
    std::shared_ptr<SQLiteConnection> connection;  // guarded by `lock`
  };
  // What the worker thread needs, copied out of the store: the worker never touches the store.
  struct WorkerInputs {
    std::shared_ptr<SQLiteConnectionLock> lock;
    std::string database_path;
    const host::Clock* clock;
    SQLiteConnectionOpener open_connection;
    std::function<void(std::chrono::nanoseconds)> pause;
    std::shared_ptr<AsyncConnectionSlot> slot;
  };

  static std::pair<host::UtcTime, SQLiteHistoryRetentionRunResult> _run_async_retention(
      const WorkerInputs& inputs, int retention_days, std::optional<host::UtcTime> run_started_at,
      const SQLiteHistoryCancelFlag& cancel_requested);

  // Runs `batch` (one transaction under the lock), then gives the engine's writers their turn.
  template <class Batch>
  auto _batch_then_pause(Batch&& batch);
  // Times how long a batch holds the lock, from its acquisition to its release: the pause after
  // it answers that time alone, never the wait for the lock, which grows with the writers beside
  // the pass and would slow the pass down the more they write.
  struct LockHeldTimer {
    explicit LockHeldTimer(std::chrono::nanoseconds& held) : _held(held) {}
    ~LockHeldTimer() { _held = std::chrono::steady_clock::now() - _start; }
    LockHeldTimer(const LockHeldTimer&) = delete;
    LockHeldTimer& operator=(const LockHeldTimer&) = delete;

   private:
    std::chrono::nanoseconds& _held;
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
  };
  // Runs `body` between "BEGIN IMMEDIATE" and COMMIT; see the class comment for failures.
  // REQUIRES: _lock is held.
  void _in_write_transaction(const std::function<void()>& body);

  void _ensure_lifecycle_triggers();
  std::vector<std::string> _select_untracked_history_rows();
  std::vector<std::string> _select_eligible_history_ids(host::UtcTime cutoff);
  bool _table_exists(std::string_view table_name);
  // The stored value as SQLite holds it (normally text), nothing for a key never written.
  std::optional<sqlite::SqlValue> _get_lifecycle_state(std::string_view state_key);
  void _set_lifecycle_state(std::string_view state_key, std::string_view state_value);
  bool _legacy_backfill_is_complete();
  void _mark_legacy_backfill_complete();

  // Set at construction.
  std::shared_ptr<SQLiteConnection> _connection;
  std::shared_ptr<SQLiteConnectionLock> _lock;
  std::string _database_path;
  const host::Clock* _clock;
  SQLiteConnectionOpener _open_connection;
  std::function<void(std::chrono::nanoseconds)> _pause;
  std::shared_ptr<AsyncConnectionSlot> _async;
  // How long the last batch held the lock (LockHeldTimer).
  std::chrono::nanoseconds _last_batch_held{0};
};

}  // namespace vesk_memory::memory_maintenance
