// SQLite history retention: the names of the companion schema kept beside the engine's
// "history" table, the batch size, and the connection, lock and cancellation types the pass
// works with.
//
//   conn->execute("SELECT 1 FROM " + std::string(HISTORY_LIFECYCLE_TABLE));
//   std::lock_guard guard(*lock);   // SQLiteConnectionLock: the engine's connection lock
//
// Every SQL text of the module is fixed; only these identifier constants are placed into it,
// and every data value is bound as a positional "?" parameter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "host/errors.hpp"

namespace sqlite {
class Connection;
}
namespace mem0 {
class SQLiteManager;
}

namespace vesk_memory::memory_maintenance {

// A connection retention can work on: execute, executemany, commit, rollback, close and
// interrupt (the last from any thread). A test derives from it to fail or stop a statement.
using SQLiteConnection = sqlite::Connection;
// The lock that serialises every use of one connection (the engine's, for its own): a mutex
// kept alive by its owner. Virtual so a test can observe or hold back an acquisition.
class SQLiteConnectionLock {
 public:
  // Locks `mutex`; `owner` (may be null) keeps it alive as long as this lock.
  SQLiteConnectionLock(std::shared_ptr<void> owner, std::mutex& mutex) : _owner(std::move(owner)), _mutex(mutex) {}
  // The engine history's own lock (not null), kept alive as long as this lock.
  explicit SQLiteConnectionLock(std::shared_ptr<mem0::SQLiteManager> history);
  virtual ~SQLiteConnectionLock() = default;
  SQLiteConnectionLock(const SQLiteConnectionLock&) = delete;
  SQLiteConnectionLock& operator=(const SQLiteConnectionLock&) = delete;

  virtual void lock() { _mutex.lock(); }
  virtual void unlock() { _mutex.unlock(); }

  // Runs `work`, which holds the file for long (a VACUUM), with this lock held. The engine
  // history's lock lets the engine's writes go on meanwhile (mem0::SQLiteManager::holding_writes);
  // any other lock simply keeps them waiting.
  void run_holding_file(const std::function<void()>& work);

 private:
  std::shared_ptr<void> _owner;
  std::mutex& _mutex;
  std::shared_ptr<mem0::SQLiteManager> _history;  // when made from the engine's history
};
// Set once by the awaiting side when a worker-thread pass is to stop; read by the pass before
// each transaction after the first.
using SQLiteHistoryCancelFlag = std::atomic<bool>;

inline constexpr std::string_view HISTORY_LIFECYCLE_TABLE = "vesk_memory_history_lifecycle";
inline constexpr std::string_view HISTORY_LIFECYCLE_INDEX = "vesk_memory_history_lifecycle_recorded_at";
inline constexpr std::string_view HISTORY_LIFECYCLE_TRIGGER = "vesk_memory_history_lifecycle_after_insert";
inline constexpr std::string_view HISTORY_LIFECYCLE_DELETE_TRIGGER =
    "vesk_memory_history_lifecycle_after_delete";
inline constexpr std::string_view HISTORY_LIFECYCLE_STATE_TABLE = "vesk_memory_history_lifecycle_state";
inline constexpr std::string_view BACKFILL_HISTORY_ID_CURSOR_STATE_KEY = "legacy_backfill_history_id_cursor";
inline constexpr std::string_view BACKFILL_STATUS_STATE_KEY = "legacy_backfill_status";
inline constexpr std::string_view BACKFILL_COMPLETE_STATE_VALUE = "complete";
inline constexpr std::string_view LIFECYCLE_TRIGGER_SCHEMA_VERSION_STATE_KEY = "lifecycle_trigger_schema_version";
// Text, never a number: the stored value is compared as text.
inline constexpr std::string_view LIFECYCLE_TRIGGER_SCHEMA_VERSION = "1";
// Rows per backfill or deletion transaction: bounds how long the engine waits for its lock.
inline constexpr std::size_t HISTORY_RETENTION_BATCH_SIZE = 1000;
// SQLite's auto_vacuum value of a file that gives its free pages back on request
// ("PRAGMA incremental_vacuum").
inline constexpr std::int64_t SQLITE_INCREMENTAL_VACUUM = 2;
// After a transaction that held the engine's lock for d, a pass waits this many times d before
// its next one: a mutex goes to whoever asks first after it is released, and a pass asking at
// once would win it every time, starving the engine's writes.
inline constexpr int HISTORY_RETENTION_PAUSE_FACTOR = 2;
// The longest such wait.
inline constexpr std::chrono::milliseconds HISTORY_RETENTION_MAX_PAUSE{500};
// How long a worker connection waits for another connection's write lock.
inline constexpr std::chrono::milliseconds SQLITE_HISTORY_MAINTENANCE_BUSY_TIMEOUT{200};
inline constexpr std::string_view IN_MEMORY_SQLITE_PATH = ":memory:";
inline constexpr std::string_view SQLITE_BEGIN_IMMEDIATE_STATEMENT = "BEGIN IMMEDIATE";

// The module's logger name.
inline constexpr std::string_view SQLITE_HISTORY_LOGGER_NAME = "vesk_memory.memory_maintenance.sqlite_history";

namespace detail {

// Signal cancellation before the SQLite worker starts a transaction. Raised by the pass's
// check points once the flag is set; never leaves run_async.
class AsyncSQLiteHistoryRetentionCancelled : public virtual host::Exception {
 public:
  AsyncSQLiteHistoryRetentionCancelled() = default;
  std::string class_name() const override { return "_AsyncSQLiteHistoryRetentionCancelled"; }
};

}  // namespace detail

// Stop a worker before its next SQLite transaction after cancellation: raises
// AsyncSQLiteHistoryRetentionCancelled when `cancel_requested` is given and set.
void _raise_if_sqlite_history_retention_cancelled(const SQLiteHistoryCancelFlag* cancel_requested);

}  // namespace vesk_memory::memory_maintenance
