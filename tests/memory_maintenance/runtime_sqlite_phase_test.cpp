// The SQLite history phase of a scheduled run: when it runs, what it records, and how a busy
// or locked database is told apart from other failures, on real history files where the
// failure can be made real.
#include "vesk_memory/memory_maintenance/runtime/sqlite_phase.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "sqlite_history_support.hpp"
#include "support/fake_mem0_provider.hpp"
#include "support/log_capture.hpp"
#include "support/mem0_engine.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace vesk_memory::memory_maintenance {
namespace runtime_sqlite_phase_test {
namespace {

using test_support::LogLine;
using test_support::run_task;
using vesk_core::LogLevel;

// The logger name handed to the captures below, whose lines are compared with the two prefixes
// that follow.
const std::string RUNTIME_LOGGER = "vesk_memory.memory_maintenance.runtime";
// Both prefixes stop just before the class name. The expected lines add that name and, for errors
// of the SQLite library, " cause=" and the message.
const std::string DEFERRED = "mem0_sqlite_history_retention_deferred error_type=";
const std::string FAILED = "mem0_sqlite_history_retention_failed error_type=";

// Dedupe stays on even when retention is off, so the cases that switch the phase off also show
// that dedupe alone does not start it.
MemoryMaintenanceSettings retention(bool enabled, int days = 90) {
  return MemoryMaintenanceSettings::create({.retention_enabled = enabled, .dedupe_enabled = true, .retention_days = days});
}

// What the vector phases of the same run left: a failed retention phase and a dedupe count.
MemoryMaintenanceRunResult earlier_result() {
  // Values are set in three separate places, so a phase that built a new result instead of
  // amending the one it was given would show up in the field comparisons.
  MemoryMaintenanceRunResult::Fields fields;
  fields.dedupe.processed_targets = 3;
  fields.history.page_count = 7;
  fields.retention_error = "ValueError";
  return MemoryMaintenanceRunResult(std::move(fields));
}

// An error named OperationalError from any module.
class NamedOperationalError : public virtual host::Exception {
 public:
  // The virtual base is default-constructed here, so the message has to be set in the body.
  NamedOperationalError(std::string module, std::string message) : _module(std::move(module)) {
    set_message(std::move(message));
  }
  // Together with module_name() this makes the error look like SQLite's by name alone, with no C++
  // relation to sqlite::OperationalError.
  std::string class_name() const override { return "OperationalError"; }
  std::string module_name() const override { return _module; }

 private:
  std::string _module;
};

// The SQLite operational error under another class name.
class HistoryLockTimeout : public sqlite::OperationalError {
 public:
  // Error and DatabaseError are virtual bases, so the most derived class must initialize them
  // itself; the initializers OperationalError has for them are ignored here. The busy code is a
  // real one, which leaves the class name as the difference from a plain operational error.
  explicit HistoryLockTimeout(std::string message) : Error(SQLITE_BUSY), DatabaseError(SQLITE_BUSY), OperationalError(std::move(message), SQLITE_BUSY) {}
  std::string class_name() const override { return "HistoryLockTimeout"; }
};

// Holds a factory rather than a finished exception, so the error is made when the case runs.
// `busy_or_locked` is the expected answer.
struct ContentionCase {
  const char* name;
  std::function<std::exception_ptr()> make;
  bool busy_or_locked;
};

class SqlitePhaseContention : public ::testing::TestWithParam<ContentionCase> {};

TEST_P(SqlitePhaseContention, IsTheSqliteOperationalErrorSayingLockedOrBusy) {
  try {
    // An exception_ptr cannot be inspected directly, so it is rethrown to get a reference. An
    // error outside host::BaseException would escape the handler and fail the case.
    std::rethrow_exception(GetParam().make());
  } catch (const host::BaseException& error) {
    EXPECT_EQ(_is_sqlite_busy_or_locked(error), GetParam().busy_or_locked);
  }
}

// The arguments are taken by value and copied into the closure, so the factory can be called long
// after this returns. String literals decay to pointers into static storage and stay valid too.
template <class Error, class... Args>
std::function<std::exception_ptr()> raising(Args... args) {
  return [=] { return std::make_exception_ptr(Error(args...)); };
}

// The rows fix three conditions that must hold together: the class name is exactly
// OperationalError, the module is sqlite3 or pysqlite3 or lies below one of them, and the message
// contains "locked" or "busy" in either letter case. "no such table: history" fails the third,
// "my.sqlite3" the second. HistoryLockTimeout fails the first although it carries SQLITE_BUSY, so
// the result code does not decide.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlitePhaseContention,
    ::testing::Values(
        ContentionCase{"Locked", raising<sqlite::OperationalError>("database is locked", SQLITE_BUSY), true},
        ContentionCase{"TableLocked", raising<sqlite::OperationalError>("database table is locked", SQLITE_LOCKED), true},
        ContentionCase{"BusyInCapitals", raising<sqlite::OperationalError>("DATABASE BUSY", SQLITE_BUSY), true},
        ContentionCase{"MissingTable", raising<sqlite::OperationalError>("no such table: history", SQLITE_ERROR), false},
        ContentionCase{"OtherSqliteKind", raising<sqlite::IntegrityError>("locked row", SQLITE_CONSTRAINT), false},
        ContentionCase{"RenamedSubclass", raising<HistoryLockTimeout>("database is locked"), false},
        ContentionCase{"OtherModule", raising<NamedOperationalError>("vendor.sqlite", "database is locked"), false},
        ContentionCase{"ModuleOnlyContainingSqlite3", raising<NamedOperationalError>("my.sqlite3", "locked"), false},
        ContentionCase{"Pysqlite3Module", raising<NamedOperationalError>("pysqlite3.dbapi2", "database is busy"), true},
        ContentionCase{"Sqlite3Submodule", raising<NamedOperationalError>("sqlite3.dbapi2", "locked"), true},
        ContentionCase{"OtherKind", raising<host::ValueError>("database is locked"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The phase over a client whose engine start fails as scripted ----------------------------

struct PhaseOutcome {
  MemoryMaintenanceRunResult result;
  std::vector<LogLine> lines;
  // Zero here shows that the phase returned before it reached the client's engine.
  int engine_starts;
};

// A null `start_error` leaves the fake provider's start unscripted. The phase is given
// earlier_result(), so whatever differs from it in the outcome is the phase's own doing.
PhaseOutcome run_scripted(MemoryMaintenanceSettings settings, bool enabled, std::exception_ptr start_error = nullptr) {
  auto provider = std::make_shared<test_support::FakeMem0Provider>();
  if (start_error) provider->fail_start(start_error);
  auto client = std::make_shared<test_support::FakeMem0Client>(provider);
  test_support::LogCapture logs{RUNTIME_LOGGER};
  // When the phase throws, the exception leaves through this call and no PhaseOutcome is made, so
  // a caller that expects a throw needs a log capture of its own.
  MemoryMaintenanceRunResult result = run_task(_run_sqlite_history_maintenance(
      {.memory_client = client, .settings = settings, .result = earlier_result(), .enabled = enabled}));
  return {std::move(result), logs.level_lines(), provider->start_count()};
}

TEST(SqlitePhase, OffLeavesTheRecordAndTheClientAlone) {
  test_support::LogCapture every_logger;
  // The three combinations with at least one switch off: `enabled` and the retention setting must
  // both be true for the phase to run.
  for (const auto& [enabled, retention_on] : {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
    const PhaseOutcome outcome = run_scripted(retention(retention_on), enabled);
    EXPECT_EQ(outcome.result, earlier_result());
    EXPECT_EQ(outcome.engine_starts, 0);
  }
  EXPECT_TRUE(every_logger.lines().empty());
}

// `line` is the complete expected log entry, level and text, while `history_error` is the class
// name expected in the result.
struct FailureCase {
  const char* name;
  std::function<std::exception_ptr()> make;
  LogLine line;
  std::string history_error;
};

class SqlitePhaseFailure : public ::testing::TestWithParam<FailureCase> {};

// Every ordinary error is recorded the same way, by class name, leaving what the run had
// recorded before; only the line tells a deferral from a failure.
TEST_P(SqlitePhaseFailure, IsRecordedByClassName) {
  // Both switches are on, so the phase goes as far as starting the engine, and the scripted error
  // comes out of that start.
  const PhaseOutcome outcome = run_scripted(retention(true), true, GetParam().make());
  // Only history_error is replaced. The page count of 7 and the "ValueError" of the earlier
  // retention phase must therefore survive the failure.
  MemoryMaintenanceRunResult::Fields expected = earlier_result().fields();
  expected.history_error = GetParam().history_error;
  EXPECT_EQ(outcome.result.fields(), expected);
  EXPECT_TRUE(outcome.result.has_failures());
  // Comparing the whole vector also rules out a second line for the same error.
  EXPECT_EQ(outcome.lines, std::vector<LogLine>{GetParam().line});
}

// Level and cause are decided separately. HistoryLockTimeout derives from the SQLite error, so its
// text is told, but its name makes it a failure and not a deferral. The vendor error has the name
// OperationalError without the library's type or module, so it is an error line too, and its text
// "locked" is left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlitePhaseFailure,
    ::testing::Values(
        FailureCase{"BusyInCapitals", raising<sqlite::OperationalError>("database is BUSY", SQLITE_BUSY),
                    {LogLevel::warning, DEFERRED + "OperationalError cause=database is BUSY"}, "OperationalError"},
        FailureCase{"RenamedSubclass", raising<HistoryLockTimeout>("database is locked"),
                    {LogLevel::error, FAILED + "HistoryLockTimeout cause=database is locked"}, "HistoryLockTimeout"},
        FailureCase{"OperationalErrorOfAnotherModule", raising<NamedOperationalError>("vendor.sqlite", "locked"),
                    {LogLevel::error, FAILED + "OperationalError"}, "OperationalError"},
        // Words that are not the library's are never told: the class alone.
        FailureCase{"SomethingElse", raising<host::OSError>("disk gone"), {LogLevel::error, FAILED + "OSError"},
                    "OSError"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancellation has to reach the caller as an exception. Recorded as a history error it would look
// like a finished phase, and the run could carry on after being cancelled.
TEST(SqlitePhase, CancellationPassesThroughUnlogged) {
  // The capture inside run_scripted is lost when the exception unwinds it, so this outer one does
  // the observing.
  test_support::LogCapture logs{RUNTIME_LOGGER};
  EXPECT_THROW(run_scripted(retention(true), true, std::make_exception_ptr(host::CancelledError())),
               host::CancelledError);
  EXPECT_TRUE(logs.level_lines().empty());
}

// ---- The phase over an engine with a real history database ---------------------------------

class SqlitePhaseOnEngine : public ::testing::Test {
 protected:
  std::shared_ptr<clients::Mem0SDKClient> engine_client(const std::string& history_db_path) const {
    return std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = harness.config(history_db_path)});
  }

  // Runs the phase on one loop; with `meanwhile`, the engine is started first (creating its
  // history database) and `meanwhile` runs before the phase. The engine lives as long as the
  // loop: closing the loop releases it.
  MemoryMaintenanceRunResult run_phase(std::shared_ptr<clients::Mem0SDKClient> client, int days = 90,
                                       std::function<void()> meanwhile = nullptr) {
    // The coroutine reaches its captures through the closure, a temporary that lives to the end of
    // this full expression. run_task finishes the task within it; keeping the task and running it
    // in a later statement would leave the captures dangling.
    return run_task([&]() -> host::Task<MemoryMaintenanceRunResult> {
      if (meanwhile) {
        // The start must come first: `meanwhile` drops a table or takes a lock in a history
        // database that has to exist by then, and the failure should arise in the pass and not in
        // the engine's start.
        co_await client->_ensure_initialized();
        meanwhile();
      }
      co_return co_await _run_sqlite_history_maintenance(
          {.memory_client = client, .settings = retention(true, days), .result = earlier_result(), .enabled = true});
    }());
  }

  std::string path() const { return (harness.dir.path() / "history.db").string(); }

  test_support::mem0_engine::EngineHarness harness;
  test_support::LogCapture logs{RUNTIME_LOGGER};
};

// No `meanwhile` is given, so the phase starts the engine itself. The history file is new, which
// is why this pass reports that it initialized the lifecycle support.
TEST_F(SqlitePhaseOnEngine, ASuccessfulPassFillsHistoryAndKeepsTheRest) {
  const MemoryMaintenanceRunResult result = run_phase(engine_client(path()));

  EXPECT_TRUE(result.history().initialized_lifecycle);
  EXPECT_FALSE(result.history().skipped);
  EXPECT_GT(result.history().page_size, 0);
  MemoryMaintenanceRunResult::Fields expected = earlier_result().fields();
  // The history is taken over from the result itself, so the comparison below says nothing about
  // it. It checks that the other fields kept their earlier values and that no history error was
  // added.
  expected.history = result.history();
  EXPECT_EQ(result.fields(), expected);
  EXPECT_TRUE(logs.level_lines().empty());
}

TEST_F(SqlitePhaseOnEngine, AnInMemoryHistoryIsSkippedWithoutFailure) {
  // Starts from an empty result because earlier_result() already carries a retention error, which
  // would get in the way of the has_failures() check.
  const MemoryMaintenanceRunResult result =
      run_task(_run_sqlite_history_maintenance({.memory_client = engine_client(":memory:"),
                                                .settings = retention(true),
                                                .result = MemoryMaintenanceRunResult::empty(),
                                                .enabled = true}));
  // The whole structure is compared: apart from `skipped`, its values must still be the defaults.
  EXPECT_EQ(result.history(), SQLiteHistoryRetentionRunResult{.skipped = true});
  EXPECT_FALSE(result.history_error());
  EXPECT_FALSE(result.has_failures());
  EXPECT_TRUE(logs.level_lines().empty());
}

TEST_F(SqlitePhaseOnEngine, TheRetentionPeriodReachesThePass) {
  auto client = engine_client(path());
  run_phase(client, 30);  // installs the lifecycle support
  testing_support::HistoryReader history(path());
  auto conn = sqlite::connect(path());
  // Takes the write lock at once and holds the inserts and updates together until the commit.
  conn->execute("BEGIN IMMEDIATE");
  for (const char* id : {"older", "younger"}) {
    // No lifecycle row is inserted by hand. The updates below count on the support installed by
    // the first pass to have added one for each of these history rows.
    conn->execute("INSERT INTO history (id, memory_id, event) VALUES (?, 'm', 'ADD')", {std::string(id)});
  }
  // A day on either side of the period: far from any doubt about when the pass starts.
  const host::UtcTime now = host::system_clock().now();
  // Moves the recorded time to 31 days ago, one day past the 30-day period, while the other row is
  // put at 29 days and must stay.
  conn->execute("UPDATE vesk_memory_history_lifecycle SET recorded_at = ? WHERE history_id = 'older'",
                {_format_sqlite_timestamp(now - std::chrono::days(31))});
  conn->execute("UPDATE vesk_memory_history_lifecycle SET recorded_at = ? WHERE history_id = 'younger'",
                {_format_sqlite_timestamp(now - std::chrono::days(29))});
  // Without the commit this connection would keep the write lock, and the pass would neither see
  // the rows nor be able to delete.
  conn->commit();

  // The helper's default of 90 days would keep both rows, so a count of one shows that the 30 was
  // passed on.
  const MemoryMaintenanceRunResult result = run_phase(client, 30);
  EXPECT_EQ(result.history().deleted_history_rows, 1);
  EXPECT_EQ(history.history_ids(), std::vector<std::string>{"younger"});
}

// Another connection holds the write lock for the whole pass: the pass gives up after its
// busy time-out, and the phase defers.
TEST_F(SqlitePhaseOnEngine, AReallyLockedDatabaseIsDeferred) {
  // Declared outside the callback so that its transaction stays open during the phase. A
  // connection local to the callback would give up the lock before the pass began.
  auto holder = sqlite::connect(path());
  const MemoryMaintenanceRunResult result =
      run_phase(engine_client(path()), 90, [&] { holder->execute("BEGIN IMMEDIATE"); });
  holder->rollback();

  MemoryMaintenanceRunResult::Fields expected = earlier_result().fields();
  expected.history_error = "OperationalError";
  EXPECT_EQ(result.fields(), expected);
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::warning, DEFERRED + "OperationalError cause=database is locked"}}));
}

TEST_F(SqlitePhaseOnEngine, AMissingHistoryTableFails) {
  // The table is dropped through a temporary connection after the engine has started, so it is the
  // pass that finds it missing.
  const MemoryMaintenanceRunResult result =
      run_phase(engine_client(path()), 90, [&] { sqlite::connect(path())->execute("DROP TABLE history"); });

  EXPECT_EQ(result.history_error(), "OperationalError");
  EXPECT_EQ(result.history(), earlier_result().history());
  // The class is the same as for the locked database, but the message has neither "locked" nor
  // "busy", so the line is an error and not a warning.
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::error, FAILED + "OperationalError cause=no such table: main.history"}}));
}

// The memory store file is held by another process (its lock taken here through a descriptor of
// its own, as another process holds it): the engine cannot start, and the line says why.
// Starting the engine for the history would make the store file, which a run never makes.
TEST_F(SqlitePhaseOnEngine, AStoreFileNotMadeYetIsLeftUnmade) {
  // The history path is usable here; only the store path names a file that does not exist.
  const std::string store_path = (harness.dir.path() / "memories.db").string();
  host::Value config = harness.config(path());
  config["vector_store"]["config"]["path"] = store_path;
  const MemoryMaintenanceRunResult result =
      run_phase(std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config}));
  EXPECT_FALSE(std::filesystem::exists(store_path));
  // A missing store file counts as nothing to do: the phase reports a skip and records no error.
  EXPECT_TRUE(result.history().skipped);
  EXPECT_FALSE(result.history_error());
}

TEST_F(SqlitePhaseOnEngine, AStoreFileHeldByAnotherProcessFailsAndTheLineSaysWhy) {
  const std::string store_path = (harness.dir.path() / "memories.db").string();
  // The file has to exist first, since the phase skips a missing store and would never meet the
  // lock.
  std::ofstream(store_path).close();
  // A flock lock belongs to the open file description, so the engine's own open of the same file
  // conflicts with this one even within one process. O_CLOEXEC keeps a program started by exec
  // from inheriting the descriptor and the lock with it.
  const int held = ::open(store_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // LOCK_NB makes the call fail at once instead of waiting if the lock cannot be had.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  host::Value config = harness.config(path());
  config["vector_store"]["config"]["path"] = store_path;
  const MemoryMaintenanceRunResult result =
      run_phase(std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config}));
  ::close(held);

  // The store's lock is no SQLite error, so being in use is recorded as a failure here and not
  // deferred like a locked history database.
  EXPECT_EQ(result.history_error(), "MemoryOperationError");
  const std::vector<LogLine> lines = logs.level_lines();
  // An assertion, because the checks below index the first line.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  // The beginning and the end are checked separately because the text between them depends on
  // where the store file lies.
  EXPECT_TRUE(lines[0].text.starts_with(FAILED + "MemoryOperationError cause=The memory store file ")) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with(
      " is in use by another process: a file-backed store belongs to one process at a time"))
      << lines[0].text;
}

}  // namespace
}  // namespace runtime_sqlite_phase_test
}  // namespace vesk_memory::memory_maintenance
