// One retention pass: its context, its fixed sequence of transactions with cancellation check
// points, the page figures and the completion line.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>

#include "host/errors.hpp"
#include "host/time.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/memory_maintenance/retention_utils.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/logger.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/pass_claim.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace vesk_memory::memory_maintenance {

template <class Batch>
auto Mem0SQLiteHistoryRetentionStore::_batch_then_pause(Batch&& batch) {
  _last_batch_held = std::chrono::nanoseconds{0};
  auto outcome = batch();
  const std::chrono::nanoseconds held = _last_batch_held;
  // The log is emptied into the file before the next batch writes, so it holds one batch's pages.
  if (outcome) _checkpoint_log();
  _pause(std::min<std::chrono::nanoseconds>(held * HISTORY_RETENTION_PAUSE_FACTOR, HISTORY_RETENTION_MAX_PAUSE));
  return outcome;
}

SQLiteHistoryRetentionRunResult Mem0SQLiteHistoryRetentionStore::run(RunArgs args) {
  auto [cutoff, result] = _run_retention(args.retention_days, args.run_started_at);
  _log_result(cutoff, result);
  return result;
}

std::pair<host::UtcTime, SQLiteHistoryRetentionRunResult> Mem0SQLiteHistoryRetentionStore::_run_retention(
    int retention_days, std::optional<host::UtcTime> run_started_at,
    const SQLiteHistoryCancelFlag* cancel_requested) {
  RunContext context = _create_run_context(retention_days, run_started_at);
  // Two passes side by side on one file would each hold the engine's writers back and delete
  // the same rows twice over.
  const std::optional<HistoryPassClaim> claim = HistoryPassClaim::take(_database_path);
  if (!claim) {
    sqlite_history_logger().warning("mem0_sqlite_history_retention_skipped reason=pass_running database_path=%s",
                                    _database_path);
    SQLiteHistoryRetentionRunResult skipped;
    skipped.skipped = true;
    return {context.cutoff, skipped};
  }
  _run_batches(context.started_at, context.cutoff, context.result, cancel_requested);
  return {context.cutoff, context.result};
}

Mem0SQLiteHistoryRetentionStore::RunContext Mem0SQLiteHistoryRetentionStore::_create_run_context(
    int retention_days, std::optional<host::UtcTime> run_started_at) const {
  if (retention_days < 1) throw host::ValueError("retention_days must be at least 1");
  const host::UtcTime started_at = run_started_at ? *run_started_at : _clock->now();
  RunContext context{.started_at = started_at, .cutoff = retention_cutoff(started_at, retention_days), .result = {}};
  context.result.initialized_lifecycle = true;
  return context;
}

void Mem0SQLiteHistoryRetentionStore::_run_batches(host::UtcTime started_at, host::UtcTime cutoff,
                                                   SQLiteHistoryRetentionRunResult& result,
                                                   const SQLiteHistoryCancelFlag* cancel_requested) {
  _raise_if_sqlite_history_retention_cancelled(cancel_requested);
  _ensure_lifecycle_support();
  // Backfill first: rows it stamps carry started_at, after the cutoff, so this pass never
  // deletes them.
  while (const std::int64_t backfilled_rows = _batch_then_pause([&] { return _backfill_one_batch(started_at); })) {
    result.backfilled_history_rows += backfilled_rows;
    result.backfill_batches += 1;
    _raise_if_sqlite_history_retention_cancelled(cancel_requested);
  }
  while (const auto deleted_rows = _batch_then_pause([&] { return _delete_one_batch(cutoff); })) {
    result.deleted_history_rows += deleted_rows->first;
    result.deleted_orphaned_lifecycle_rows += deleted_rows->second;
    result.deleted_batches += 1;
    _raise_if_sqlite_history_retention_cancelled(cancel_requested);
  }
  _give_space_back_from_now_on();
  std::tie(result.page_count, result.page_size) = _database_page_statistics();
}

void Mem0SQLiteHistoryRetentionStore::_checkpoint_log() {
  std::lock_guard guard(*_lock);
  try {
    // A file in its rollback journal has no log: the pragma does nothing there.
    (void)_connection->execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone();
  } catch (const sqlite::OperationalError&) {
    // Left to the next checkpoint; the batch is committed either way.
  }
}

void Mem0SQLiteHistoryRetentionStore::_give_space_back_from_now_on() {
  {
    std::lock_guard guard(*_lock);
    if (sqlite::as_int(_connection->execute("PRAGMA auto_vacuum").fetchone().value().at(0)) ==
        SQLITE_INCREMENTAL_VACUUM) {
      return;
    }
  }
  try {
    // The setting takes effect through a VACUUM alone, which rewrites the file with its rows and
    // holds it for as long as that takes (seconds for a large file): the engine's writes are
    // held aside meanwhile rather than kept waiting.
    _lock->run_holding_file([this] {
      _connection->execute("PRAGMA auto_vacuum=INCREMENTAL");
      _connection->execute("VACUUM");
      (void)_connection->execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone();
    });
  } catch (const sqlite::OperationalError& error) {
    sqlite_history_logger().warning("mem0_sqlite_history_vacuum_deferred database_path=%s cause=%s", _database_path,
                                    error.message());
  }
}

std::pair<std::int64_t, std::int64_t> Mem0SQLiteHistoryRetentionStore::_database_page_statistics() {
  std::lock_guard guard(*_lock);
  const std::optional<sqlite::Row> page_count = _connection->execute("PRAGMA page_count").fetchone();
  const std::optional<sqlite::Row> page_size = _connection->execute("PRAGMA page_size").fetchone();
  return {sqlite::as_int(page_count.value().at(0)), sqlite::as_int(page_size.value().at(0))};
}

void Mem0SQLiteHistoryRetentionStore::_log_result(host::UtcTime cutoff,
                                                  const SQLiteHistoryRetentionRunResult& result) const {
  if (result.skipped) return;  // its own line said so
  sqlite_history_logger().info(
      "mem0_sqlite_history_retention_finished database_path=%s cutoff=%s backfilled_history_rows=%s "
      "backfill_batches=%s deleted_history_rows=%s deleted_orphaned_lifecycle_rows=%s deleted_batches=%s "
      "page_count=%s page_size=%s",
      _database_path, host::isoformat_utc(cutoff), result.backfilled_history_rows, result.backfill_batches,
      result.deleted_history_rows, result.deleted_orphaned_lifecycle_rows, result.deleted_batches,
      result.page_count, result.page_size);
}

}  // namespace vesk_memory::memory_maintenance
