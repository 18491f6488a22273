#include "sqlite/log_checkpoints.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace sqlite {
namespace {

// Whether `done` holds within a few seconds (the checkpoint thread runs when it is woken).
bool eventually_holds(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void insert_rows_one_commit_each(Connection& db, LogCheckpoints& checkpoints, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    db.execute("INSERT INTO t VALUES (?, ?)", {std::int64_t{i}, std::string(2000, 'x')});
    checkpoints.committed();
  }
}

// The writer's commits never checkpoint below the backstop; the thread copies the log into the
// file every COMMITS_PER_CHECKPOINT commits; the writer's close, after the thread's, copies the
// rest in and keeps the log: the file alone, without it, holds every row.
TEST(SqliteLogCheckpoints, TheThreadCopiesTheLogIntoTheFileAndTheWriterClosesLast) {
  test_support::TempDir dir;
  const std::filesystem::path path = dir.path() / "log.sqlite";
  auto db = connect(path.string(), std::chrono::seconds(5));
  ASSERT_EQ(use_write_ahead_log(*db), "wal");
  db->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  {
    LogCheckpoints checkpoints(*db, path.string());
    EXPECT_EQ(as_int(db->execute("PRAGMA wal_autocheckpoint").begin()->at(0)),
              LogCheckpoints::BACKSTOP_BYTES / as_int(db->execute("PRAGMA page_size").begin()->at(0)));
    const auto file_size = [&] { return std::filesystem::file_size(path); };
    const std::uintmax_t before = file_size();

    insert_rows_one_commit_each(*db, checkpoints, 0, LogCheckpoints::COMMITS_PER_CHECKPOINT - 1);
    EXPECT_EQ(file_size(), before) << "a commit checkpointed";
    EXPECT_EQ(checkpoints.checkpoints_run(), 0u);

    insert_rows_one_commit_each(*db, checkpoints, LogCheckpoints::COMMITS_PER_CHECKPOINT - 1, 1);
    ASSERT_TRUE(eventually_holds([&] { return checkpoints.checkpoints_run() == 1; }));
    EXPECT_GT(file_size(), LogCheckpoints::COMMITS_PER_CHECKPOINT * 2000u) << "the rows are not in the file";
    EXPECT_EQ(checkpoints.checkpoints_failed(), 0u);
    insert_rows_one_commit_each(*db, checkpoints, LogCheckpoints::COMMITS_PER_CHECKPOINT, 10);
  }
  db->close();
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal")) << "the close removed the log";
  const std::filesystem::path alone = dir.path() / "alone.sqlite";
  std::filesystem::copy_file(path, alone);
  EXPECT_EQ(as_int(connect(alone.string())->execute("SELECT count(*) FROM t").begin()->at(0)),
            LogCheckpoints::COMMITS_PER_CHECKPOINT + 10);
}

// The log's salts (its header's bytes 16 to 23): a log started afresh has new ones. Empty when
// the log holds no header.
std::string log_salts(const std::filesystem::path& database) {
  std::ifstream log(database.string() + "-wal", std::ios::binary);
  std::string header(32, '\0');
  if (!log.read(header.data(), 32)) return {};
  return header.substr(16, 8);
}

// A log that starts afresh syncs its header in the commit that starts it. Starting the
// checkpoints writes nothing (an open that only reads leaves the file as it was), so the first
// commit starts the log; after that the thread starts it again right after a checkpoint that
// copied it whole, so the writer's commits go on in a log already started.
TEST(SqliteLogCheckpoints, StartingWritesNothingAndTheThreadRestartsTheLogAfterACheckpoint) {
  test_support::TempDir dir;
  const std::filesystem::path path = dir.path() / "log.sqlite";
  auto db = connect(path.string(), std::chrono::seconds(5));
  ASSERT_EQ(use_write_ahead_log(*db), "wal");
  db->execute("PRAGMA user_version=7");
  db->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  // A checkpoint copies the log whole and the next write starts it afresh, as after a restart.
  db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(log_salts(path), "");
  const auto modified = std::filesystem::last_write_time(path);
  LogCheckpoints checkpoints(*db, path.string());
  EXPECT_EQ(log_salts(path), "") << "starting the checkpoints wrote to the log";
  EXPECT_EQ(std::filesystem::last_write_time(path), modified);

  insert_rows_one_commit_each(*db, checkpoints, 0, 1);
  const std::string started = log_salts(path);
  ASSERT_NE(started, "") << "the first commit did not start the log";
  insert_rows_one_commit_each(*db, checkpoints, 1, LogCheckpoints::COMMITS_PER_CHECKPOINT - 1);
  EXPECT_EQ(log_salts(path), started) << "a commit restarted the log";
  ASSERT_TRUE(eventually_holds([&] { return checkpoints.checkpoints_run() == 1; }));
  const std::string restarted = log_salts(path);
  EXPECT_NE(restarted, started) << "the checkpoint left the log to the writer's next commit";
  insert_rows_one_commit_each(*db, checkpoints, LogCheckpoints::COMMITS_PER_CHECKPOINT, 1);
  EXPECT_EQ(log_salts(path), restarted);
  EXPECT_EQ(as_int(db->execute("SELECT count(*) FROM t").begin()->at(0)), LogCheckpoints::COMMITS_PER_CHECKPOINT + 1);
  EXPECT_EQ(as_int(db->execute("PRAGMA user_version").begin()->at(0)), 7);
}

// The file's bytes and modification time.
std::pair<std::string, std::filesystem::file_time_type> file_state(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return {std::move(bytes), std::filesystem::last_write_time(path)};
}

// One writer's life on the file: opened, checkpointed, `work` run, closed.
void writer_session(const std::filesystem::path& path, const std::function<void(Connection&)>& work) {
  auto db = connect(path.string(), std::chrono::seconds(5));
  ASSERT_EQ(use_write_ahead_log(*db), "wal");
  {
    LogCheckpoints checkpoints(*db, path.string());
    work(*db);
  }
  db->close();
}

// The log file a close keeps is empty: the file alone holds every commit (a backup copied over
// it finds nothing to replay), a life that only read leaves the file and the log as they were,
// and the next commit goes on in the same log file.
TEST(SqliteLogCheckpoints, ACloseLeavesAnEmptyLogAndAnOpenThatOnlyReadsWritesNothing) {
  test_support::TempDir dir;
  const std::filesystem::path path = dir.path() / "log.sqlite";
  writer_session(path, [](Connection& db) {
    db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
    db.execute("INSERT INTO t VALUES (1, 'one')");
  });
  const std::filesystem::path log = path.string() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(log)) << "the close removed the log file";
  EXPECT_EQ(std::filesystem::file_size(log), 0u) << "the close left frames in the log";
  const auto closed = file_state(path);

  writer_session(path, [](Connection& db) { EXPECT_EQ(as_int(db.execute("SELECT count(*) FROM t").begin()->at(0)), 1); });
  EXPECT_EQ(file_state(path), closed) << "a life that only read wrote the file";
  EXPECT_EQ(std::filesystem::file_size(log), 0u);

  writer_session(path, [](Connection& db) { db.execute("INSERT INTO t VALUES (2, 'two')"); });
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  const std::filesystem::path copy = dir.path() / "copy.sqlite";
  std::filesystem::copy_file(path, copy);
  EXPECT_EQ(as_int(connect(copy.string())->execute("SELECT count(*) FROM t").begin()->at(0)), 2)
      << "the file alone lacks a commit";
}

// A process killed after its commits leaves them in the log alone. The next life, even one that
// only reads, copies them into the file at its close, so a copy of the closed file holds them.
TEST(SqliteLogCheckpoints, ALifeThatOnlyReadsAfterAKilledWriterLeavesTheFileWhole) {
  test_support::TempDir dir;
  const std::filesystem::path path = dir.path() / "log.sqlite";
  writer_session(path, [](Connection& db) {
    db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
    db.execute("INSERT INTO t VALUES (1, 'one')");
  });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Killed as it stands: no close, no checkpoint.
    auto db = connect(path.string(), std::chrono::seconds(5));
    use_write_ahead_log(*db);
    db->keep_log_on_close();
    db->execute("INSERT INTO t VALUES (2, 'two')");
    db->execute("INSERT INTO t VALUES (3, 'three')");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  writer_session(path, [](Connection& db) { EXPECT_EQ(as_int(db.execute("SELECT count(*) FROM t").begin()->at(0)), 3); });
  const std::filesystem::path copy = dir.path() / "copy.sqlite";
  std::filesystem::copy_file(path, copy);
  EXPECT_EQ(as_int(connect(copy.string())->execute("SELECT count(*) FROM t").begin()->at(0)), 3)
      << "the file alone lacks the killed writer's commits";
}

// Another connection in the middle of a write when a writer closes: the close's checkpoint waits
// a moment for it, not the writer's whole busy timeout, and leaves what it could not copy in the
// log. Nothing is lost: the next life finds the log's frames and its close copies them in.
TEST(SqliteLogCheckpoints, ACloseBesideAnotherConnectionsWriteWaitsAMomentAndLosesNothing) {
  test_support::TempDir dir;
  const std::filesystem::path path = dir.path() / "log.sqlite";
  writer_session(path, [](Connection& db) { db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"); });
  // Another writer of the same kind: its own close leaves the log to the checkpoints.
  auto holder = connect(path.string(), std::chrono::seconds(5));
  ASSERT_EQ(use_write_ahead_log(*holder), "wal");
  holder->keep_log_on_close();

  // Busy for longer than the test waits: the close must not wait it out.
  auto db = connect(path.string(), std::chrono::minutes(2));
  ASSERT_EQ(use_write_ahead_log(*db), "wal");
  auto checkpoints = std::make_unique<LogCheckpoints>(*db, path.string());
  db->execute("INSERT INTO t VALUES (1, 'one')");
  holder->execute("BEGIN IMMEDIATE");
  holder->execute("INSERT INTO t VALUES (2, 'two')");
  std::atomic<bool> closed = false;
  std::thread closing([&] {
    checkpoints.reset();
    db->close();
    closed = true;
  });
  const bool closed_while_held = eventually_holds([&] { return closed.load(); });
  holder->commit();
  closing.join();
  EXPECT_TRUE(closed_while_held) << "the close waited for the other connection's write to end";

  holder->close();
  ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 32u) << "no commit was left in the log";
  writer_session(path, [](Connection& db) { EXPECT_EQ(as_int(db.execute("SELECT count(*) FROM t").begin()->at(0)), 2); });
  EXPECT_EQ(std::filesystem::file_size(path.string() + "-wal"), 0u) << "the next life's close left frames in the log";
  const std::filesystem::path copy = dir.path() / "copy.sqlite";
  std::filesystem::copy_file(path, copy);
  EXPECT_EQ(as_int(connect(copy.string())->execute("SELECT count(*) FROM t").begin()->at(0)), 2)
      << "the file alone lacks a commit";
}

// A checkpoint that fails is counted and left to the next: nothing reaches the writer.
TEST(SqliteLogCheckpoints, AFailedCheckpointIsLeftToTheNextOne) {
  test_support::TempDir dir;
  const std::filesystem::path path = dir.path() / "log.sqlite";
  auto db = connect(path.string(), std::chrono::seconds(5));
  ASSERT_EQ(use_write_ahead_log(*db), "wal");
  db->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  // The thread's path names no file it can open.
  LogCheckpoints checkpoints(*db, (dir.path() / "missing" / "log.sqlite").string());
  insert_rows_one_commit_each(*db, checkpoints, 0, 2 * LogCheckpoints::COMMITS_PER_CHECKPOINT);
  ASSERT_TRUE(eventually_holds([&] { return checkpoints.checkpoints_failed() >= 1; }));
  EXPECT_EQ(checkpoints.checkpoints_run(), 0u);
  EXPECT_EQ(as_int(db->execute("SELECT count(*) FROM t").begin()->at(0)), 2 * LogCheckpoints::COMMITS_PER_CHECKPOINT);
}

}  // namespace
}  // namespace sqlite
