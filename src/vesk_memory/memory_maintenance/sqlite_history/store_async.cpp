// The worker-thread pass: a connection of its own on a pool thread, published so the awaiting
// side can interrupt it, and an orderly stop when the awaiting task is cancelled.
#include <exception>
#include <mutex>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "sqlite/connection.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/logger.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using PassOutcome = std::pair<host::UtcTime, SQLiteHistoryRetentionRunResult>;

}  // namespace

std::shared_ptr<SQLiteConnection> _open_sqlite_maintenance_connection(const std::string& database_path) {
  return sqlite::connect(database_path, SQLITE_HISTORY_MAINTENANCE_BUSY_TIMEOUT);
}

PassOutcome Mem0SQLiteHistoryRetentionStore::_run_async_retention(const WorkerInputs& inputs, int retention_days,
                                                                  std::optional<host::UtcTime> run_started_at,
                                                                  const SQLiteHistoryCancelFlag& cancel_requested) {
  std::shared_ptr<SQLiteConnection> connection = inputs.open_connection(inputs.database_path);
  {
    std::lock_guard guard(inputs.slot->lock);
    inputs.slot->connection = connection;
  }
  // Cleared under the slot lock before closing, so an interrupt never reaches a closed
  // connection.
  auto unpublish_and_close = [&] {
    {
      std::lock_guard guard(inputs.slot->lock);
      inputs.slot->connection = nullptr;
    }
    connection->close();
  };
  try {
    Mem0SQLiteHistoryRetentionStore worker_store({.connection = connection,
                                                  .lock = inputs.lock,
                                                  .database_path = inputs.database_path,
                                                  .clock = inputs.clock,
                                                  .open_connection = inputs.open_connection,
                                                  .pause = inputs.pause});
    PassOutcome outcome = worker_store._run_retention(retention_days, run_started_at, &cancel_requested);
    unpublish_and_close();
    return outcome;
  } catch (...) {
    unpublish_and_close();
    throw;
  }
}

void Mem0SQLiteHistoryRetentionStore::_interrupt_async_connection() {
  std::lock_guard guard(_async->lock);
  if (_async->connection) _async->connection->interrupt();
}

host::Task<SQLiteHistoryRetentionRunResult> Mem0SQLiteHistoryRetentionStore::run_async(RunArgs args) {
  // Co-owned by the worker: it reads the flag, and the slot and the lock outlive this store
  // when the worker does.
  auto cancel_requested = std::make_shared<SQLiteHistoryCancelFlag>(false);
  WorkerInputs inputs{.lock = _lock,
                      .database_path = _database_path,
                      .clock = _clock,
                      .open_connection = _open_connection,
                      .pause = _pause,
                      .slot = _async};
  auto job = [inputs = std::move(inputs), args, cancel_requested] {
    return _run_async_retention(inputs, args.retention_days, args.run_started_at, *cancel_requested);
  };
  host::TaskHandle<PassOutcome> worker = host::create_task(host::to_thread(std::move(job)));

  std::exception_ptr cancellation;
  try {
    // Shielded: cancelling this task must stop the worker at a safe point, not abandon it.
    PassOutcome outcome = co_await host::shield(worker.wait());
    _log_result(outcome.first, outcome.second);
    co_return outcome.second;
  } catch (const host::CancelledError&) {
    cancellation = std::current_exception();
  }

  cancel_requested->store(true);
  _interrupt_async_connection();
  std::exception_ptr worker_error;
  try {
    // A second cancellation leaves at once from here; the worker cleans up on its own.
    co_await host::shield(worker.wait());
  } catch (const host::CancelledError&) {
    throw;
  } catch (...) {
    worker_error = std::current_exception();
  }
  if (worker_error) {
    try {
      std::rethrow_exception(worker_error);
    } catch (const detail::AsyncSQLiteHistoryRetentionCancelled&) {
      // Stopped at a check point: the expected end of a cancelled pass.
    } catch (const host::Exception&) {
      sqlite_history_logger().debug("mem0_sqlite_history_retention_cancelled database_path=%s", _database_path);
    } catch (...) {
    }
  }
  std::rethrow_exception(cancellation);
}

}  // namespace vesk_memory::memory_maintenance
