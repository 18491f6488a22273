#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "sqlite/errors.hpp"
#include "support/ends_cancelled.hpp"
#include "support/error_message.hpp"
#include "support/log_capture.hpp"
#include "sqlite_history_support.hpp"

namespace vesk_memory::memory_maintenance {
namespace sqlite_history_worker_test {
namespace {

using testing_support::Gate;
using testing_support::HistoryFile;
using testing_support::HookedLock;
using testing_support::LoopSignal;
using testing_support::RecordingConnection;
using vesk_core::LogLevel;

const std::string LOGGER = "vesk_memory.memory_maintenance.sqlite_history";

// A history file whose backfill is complete and which holds `old_rows` rows old enough to go.
class SQLiteHistoryWorker : public ::testing::Test {
 protected:
  void prepare(int old_rows) {
    db.store().run({.retention_days = 1});
    db.insert_history(HistoryFile::ids(old_rows));
    db.sql("UPDATE vesk_memory_history_lifecycle SET recorded_at = '2001-01-01T00:00:00.000000Z'");
    logs.clear();
  }

  // A store whose worker connections are recording ones, kept in `worker_connections`.
  std::unique_ptr<Mem0SQLiteHistoryRetentionStore> store(std::shared_ptr<SQLiteConnectionLock> lock = nullptr) {
    return std::make_unique<Mem0SQLiteHistoryRetentionStore>(Mem0SQLiteHistoryRetentionStore::Options{
        .connection = db.engine->connection(),
        .lock = lock ? lock : db.lock,
        .database_path = db.path,
        .open_connection = [this](const std::string& path) {
          auto conn = std::make_shared<RecordingConnection>(path, SQLITE_HISTORY_MAINTENANCE_BUSY_TIMEOUT);
          if (hook) conn->set_hook(hook);
          std::lock_guard guard(mutex);
          worker_connections.push_back(conn);
          return conn;
        }});
  }

  std::shared_ptr<RecordingConnection> worker_connection() {
    std::lock_guard guard(mutex);
    return worker_connections.at(0);
  }

  // Polls until run_async has interrupted the worker connection, which it does right after
  // setting the pass's flag.
  host::Task<void> interrupt_sent() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<std::string> ops = worker_connection()->operations();
      if (std::find(ops.begin(), ops.end(), "interrupt()") != ops.end()) co_return;
      co_await host::sleep(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no interrupt";
  }

  // The engine's mutex as a lock whose `number`-th acquisition sets `started`, then waits at
  // `gate`.
  std::shared_ptr<SQLiteConnectionLock> lock_parked_at(int number) {
    return std::make_shared<HookedLock>(std::shared_ptr<std::mutex>(db.engine, &db.engine->_lock()), number, [this] {
      started.set();
      gate.wait();
    });
  }

  // What the test does after its first cancellation, before awaiting the pass.
  enum class ThenCancelled {
    nothing,
    open_the_gate_once_interrupted,
    cancel_again_once_interrupted,
  };

  // Starts a pass of `retention`, cancels it once `started` is set, does `then` and tells whether
  // the pass ended cancelled.
  bool ends_cancelled_once_started(Mem0SQLiteHistoryRetentionStore& retention, ThenCancelled then) {
    auto body = [&]() -> host::Task<bool> {
      auto task = host::create_task(retention.run_async({.retention_days = 1}));
      co_await started.wait();
      task.cancel();
      if (then != ThenCancelled::nothing) co_await interrupt_sent();  // the flag is set before the interrupt
      if (then == ThenCancelled::open_the_gate_once_interrupted) gate.open();
      if (then == ThenCancelled::cancel_again_once_interrupted) task.cancel();
      co_return co_await test_support::ends_cancelled(task);
    };
    return loop.run_until_complete(body());
  }

  HistoryFile db;
  test_support::LogCapture logs{LOGGER};
  host::EventLoop loop;
  LoopSignal started{loop};
  Gate gate;
  RecordingConnection::Hook hook;
  std::mutex mutex;
  std::vector<std::shared_ptr<RecordingConnection>> worker_connections;
};

TEST_F(SQLiteHistoryWorker, RunsThePassOnItsOwnConnectionAndLogsOnTheAwaitingSide) {
  prepare(1500);
  auto retention = store();
  const SQLiteHistoryRetentionRunResult result = loop.run_until_complete(retention->run_async({.retention_days = 1}));
  EXPECT_EQ(result.deleted_history_rows, 1500);
  EXPECT_EQ(result.deleted_batches, 2);
  EXPECT_EQ(db.count("history"), 0);
  EXPECT_TRUE(worker_connection()->is_closed());
  ASSERT_EQ(logs.level_lines().size(), 1u);
  EXPECT_EQ(logs.level_lines()[0].level, LogLevel::info);
  EXPECT_TRUE(logs.level_lines()[0].text.starts_with("mem0_sqlite_history_retention_finished database_path=" +
                                                     db.path + " cutoff="));
}

// A clock whose reading (the pass's first step, on the worker) waits for the test.
class HeldClock : public host::Clock {
 public:
  HeldClock(LoopSignal& reached, Gate& gate) : _reached(reached), _gate(gate) {}
  host::UtcTime now() const override {
    _reached.set();
    _gate.wait();
    return host::system_clock().now();
  }

 private:
  LoopSignal& _reached;
  Gate& _gate;
};

TEST_F(SQLiteHistoryWorker, CancelledBeforeThePassStartsWritesNothing) {
  HistoryFile fresh_db;  // no companion schema yet
  HeldClock clock(started, gate);
  auto retention = std::make_unique<Mem0SQLiteHistoryRetentionStore>(Mem0SQLiteHistoryRetentionStore::Options{
      .connection = fresh_db.engine->connection(),
      .lock = fresh_db.lock,
      .database_path = fresh_db.path,
      .clock = &clock,
      .open_connection = [this](const std::string& path) {
        auto conn = std::make_shared<RecordingConnection>(path);
        std::lock_guard guard(mutex);
        worker_connections.push_back(conn);
        return conn;
      }});
  EXPECT_TRUE(ends_cancelled_once_started(*retention, ThenCancelled::open_the_gate_once_interrupted));
  EXPECT_TRUE(fresh_db.companion_objects().empty());
  EXPECT_EQ(worker_connection()->operations(), (std::vector<std::string>{"interrupt()", "close()"}));
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(SQLiteHistoryWorker, CancelledDuringAStatementInterruptsRollsBackAndLogsAtDebug) {
  prepare(1500);
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(true);
  hook = [&, armed](const std::string& operation, int) {
    if (!operation.starts_with("DELETE FROM history") || !armed->exchange(false)) return;
    auto conn = worker_connection();
    started.set();
    // Runs until interrupted. An interrupt that lands between two chunks finds no running
    // statement (SQLite drops it), so it is answered as SQLite answers one that lands inside.
    for (;;) {
      conn->sqlite::Connection::execute(
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) SELECT count(*) FROM c");
      const std::vector<std::string> ops = conn->operations();
      if (std::find(ops.begin(), ops.end(), "interrupt()") != ops.end())
        throw sqlite::OperationalError("interrupted", SQLITE_INTERRUPT);
    }
  };
  auto retention = store();
  EXPECT_TRUE(ends_cancelled_once_started(*retention, ThenCancelled::nothing));
  EXPECT_EQ(db.count("history"), 1500) << "the interrupted batch is rolled back";
  const std::vector<std::string> ops = worker_connection()->operations();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()), (std::vector<std::string>{"rollback()", "close()"}));
  EXPECT_TRUE(worker_connection()->is_closed());
  EXPECT_EQ(logs.level_lines(), (std::vector<test_support::LogLine>{
                                    {LogLevel::debug, "mem0_sqlite_history_retention_cancelled database_path=" + db.path}}));
}

TEST_F(SQLiteHistoryWorker, CancelledWhileWaitingForTheEngineLockCommitsThatBatchThenStops) {
  prepare(1500);
  // Acquisitions: 1 set-up, 2 backfill (complete), 3 the first deletion batch.
  auto retention = store(lock_parked_at(3));
  // The worker is parked before the lock: nothing runs for the interrupt to stop.
  EXPECT_TRUE(ends_cancelled_once_started(*retention, ThenCancelled::open_the_gate_once_interrupted));
  EXPECT_EQ(db.count("history"), 500) << "the batch behind the lock commits; the check after it stops the pass";
  EXPECT_TRUE(worker_connection()->is_closed());
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(SQLiteHistoryWorker, ASecondCancellationLeavesAtOnceAndTheWorkerEndsOnItsOwn) {
  prepare(10);
  auto retention = store(lock_parked_at(1));
  EXPECT_TRUE(ends_cancelled_once_started(*retention, ThenCancelled::cancel_again_once_interrupted));
  EXPECT_FALSE(worker_connection()->is_closed()) << "the worker is still held at the lock";
  retention.reset();  // the worker must not need the store
  gate.open();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!worker_connection()->is_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(worker_connection()->is_closed());
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(SQLiteHistoryWorker, AnotherConnectionsWriteLockFailsThePassAsLocked) {
  prepare(10);
  auto holder = sqlite::connect(db.path);
  holder->execute("BEGIN IMMEDIATE");
  auto retention = store();
  EXPECT_EQ(test_support::message_of<sqlite::OperationalError>(
                [&] { loop.run_until_complete(retention->run_async({.retention_days = 1})); }, "<no OperationalError>"),
            "database is locked");
  holder->rollback();
  EXPECT_TRUE(worker_connection()->is_closed());
  EXPECT_EQ(db.count("history"), 10);
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(SQLiteHistoryWorker, AnInvalidPeriodFailsAfterOpeningAndClosesTheConnection) {
  auto retention = store();
  EXPECT_EQ(test_support::value_error_of([&] { loop.run_until_complete(retention->run_async({.retention_days = 0})); }),
            "retention_days must be at least 1");
  EXPECT_EQ(worker_connection()->operations(), std::vector<std::string>{"close()"});
  retention->_interrupt_async_connection();  // nothing published: nothing to do
}

}  // namespace
}  // namespace sqlite_history_worker_test
}  // namespace vesk_memory::memory_maintenance
