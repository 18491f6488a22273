// The engine keeps writing its history on its own connection while a worker-thread pass
// deletes old rows: every write succeeds, is tracked, and survives the pass.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "sqlite_history_support.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using testing_support::Gate;
using testing_support::HistoryFile;

TEST(SQLiteHistoryConcurrency, EngineWritesDuringAPassAreTrackedAndKept) {
  HistoryFile db;
  db.store()._ensure_lifecycle_support();
  db.insert_history(HistoryFile::ids(10000, 0, "old"));
  db.sql("UPDATE vesk_memory_history_lifecycle SET recorded_at = '2001-01-01T00:00:00.000000Z'");

  std::atomic<bool> pass_done{false};
  std::atomic<int> written{0};
  Gate writer_running;
  std::exception_ptr writer_error;
  std::thread writer([&] {
    try {
      // Until the pass has ended, and at least a few rows before it starts.
      for (int i = 0; !pass_done || i < 20; ++i) {
        db.engine->add_history("new-" + std::to_string(i), std::nullopt, "text", "ADD");
        if (++written == 10) writer_running.open();
      }
    } catch (...) {
      writer_error = std::current_exception();
      writer_running.open();
    }
  });
  writer_running.wait();

  host::EventLoop loop;
  Mem0SQLiteHistoryRetentionStore store({.connection = db.engine->connection(), .lock = db.lock, .database_path = db.path});
  SQLiteHistoryRetentionRunResult result;
  try {
    result = loop.run_until_complete(store.run_async({.retention_days = 1}));
  } catch (...) {
    pass_done = true;
    writer.join();
    throw;
  }
  pass_done = true;
  writer.join();

  ASSERT_FALSE(writer_error) << "an engine insert failed";
  EXPECT_EQ(result.deleted_history_rows, 10000);
  EXPECT_EQ(result.deleted_batches, 10);
  EXPECT_EQ(db.count("history"), written.load());
  EXPECT_EQ(sqlite::as_int(db.sql("SELECT count(*) FROM history h JOIN vesk_memory_history_lifecycle l "
                                  "ON l.history_id = h.id WHERE h.memory_id LIKE 'new-%'")
                               .fetchone()
                               ->at(0)),
            written.load());
  EXPECT_EQ(db.count("vesk_memory_history_lifecycle"), written.load());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
