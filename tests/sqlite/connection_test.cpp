#include "sqlite/connection.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/errors.hpp"
#include "sqlite/errors.hpp"
#include "support/temp_dir.hpp"

namespace sqlite {
namespace {

TEST(SqliteConnection, ValuesOfEveryKindRoundTrip) {
  auto conn = connect(":memory:");
  conn->execute("CREATE TABLE t (v)");
  // Empty texts and blobs stay empty values of their kind, not NULL.
  const std::vector<SqlValue> values{nullptr, std::int64_t{-7}, 2.5, std::string("tea"), std::string(),
                                     Blob{0, 1, 255}, Blob{}, std::string("a\0b", 3)};
  for (const SqlValue& value : values) conn->execute("INSERT INTO t (v) VALUES (?)", {value});

  Cursor cursor = conn->execute("SELECT v FROM t ORDER BY rowid");
  std::vector<SqlValue> read;
  while (auto row = cursor.fetchone()) read.push_back(row->at(0));
  EXPECT_EQ(read, values);
  EXPECT_FALSE(cursor.fetchone().has_value());
}

TEST(SqliteConnection, RowcountCountsChangesOfDataStatementsOnly) {
  auto conn = connect(":memory:");
  EXPECT_EQ(conn->execute("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER)").rowcount(), -1);
  EXPECT_EQ(conn->executemany("INSERT INTO t (k, n) VALUES (?, ?)",
                              {{std::string("a"), std::int64_t{1}},
                               {std::string("b"), std::int64_t{2}},
                               {std::string("c"), std::int64_t{3}}})
                .rowcount(),
            3);
  EXPECT_EQ(conn->execute("  -- a comment first\n UPDATE t SET n = n + 1 WHERE n > ?", {std::int64_t{1}})
                .rowcount(),
            2);
  EXPECT_EQ(conn->execute("SELECT * FROM t").rowcount(), -1);
  EXPECT_EQ(conn->execute("DELETE FROM t").rowcount(), 3);
}

TEST(SqliteConnection, APreparedStatementRunsNothingUntilExecuted) {
  auto conn = connect(":memory:");
  conn->execute("CREATE TABLE t (v)");
  conn->prepare("INSERT INTO t (v) VALUES (?)");
  conn->prepare("INSERT INTO t (v) VALUES (?)");  // twice: still one statement, nothing run
  EXPECT_EQ(sqlite::as_int(conn->execute("SELECT count(*) FROM t").begin()->at(0)), 0);
  // The cached statement binds what each run gives it.
  conn->execute("INSERT INTO t (v) VALUES (?)", {std::int64_t{1}});
  conn->execute("INSERT INTO t (v) VALUES (?)", {std::int64_t{2}});
  EXPECT_EQ(sqlite::as_int(conn->execute("SELECT sum(v) FROM t").begin()->at(0)), 3);
  // A text SQLite cannot compile fails as its run would, naming the cause.
  EXPECT_THROW(conn->prepare("SELECT FROM nowhere"), OperationalError);
  EXPECT_THROW(conn->prepare("SELECT v FROM missing_table"), OperationalError);
  conn->close();
  EXPECT_THROW(conn->prepare("SELECT 1"), ProgrammingError);
}

TEST(SqliteConnection, ExplicitTransactionsCommitAndRollBack) {
  auto conn = connect(":memory:");
  conn->execute("CREATE TABLE t (v)");
  EXPECT_FALSE(conn->in_transaction());
  conn->commit();    // nothing open: no effect
  conn->rollback();

  conn->execute("BEGIN IMMEDIATE");
  conn->execute("INSERT INTO t VALUES (1)");
  EXPECT_TRUE(conn->in_transaction());
  conn->rollback();
  EXPECT_TRUE(conn->execute("SELECT v FROM t").fetchall().empty());

  conn->execute("BEGIN IMMEDIATE");
  conn->execute("INSERT INTO t VALUES (2)");
  conn->commit();
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(conn->execute("SELECT v FROM t").fetchall(), (std::vector<Row>{{std::int64_t{2}}}));
}

struct ErrorCase {
  const char* name;
  const char* sql;
  Params params;
  std::string class_name;
  int code;
};

class SqliteConnectionErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SqliteConnectionErrors, AreTranslatedKeepingTheResultCode) {
  auto conn = connect(":memory:");
  conn->execute("CREATE TABLE t (k TEXT PRIMARY KEY)");
  conn->execute("INSERT INTO t VALUES ('a')");
  try {
    conn->execute(GetParam().sql, GetParam().params);
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.class_name(), GetParam().class_name);
    EXPECT_EQ(error.module_name(), "sqlite3");
    EXPECT_EQ(error.sqlite_errorcode(), GetParam().code);
    EXPECT_EQ(error.sqlite_extended_errorcode() & 0xff, GetParam().code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteConnectionErrors,
    ::testing::Values(
        ErrorCase{"Constraint", "INSERT INTO t VALUES (?)", {std::string("a")}, "IntegrityError",
                  SQLITE_CONSTRAINT},
        ErrorCase{"Syntax", "SELEC 1", {}, "OperationalError", SQLITE_ERROR},
        ErrorCase{"MissingTable", "SELECT * FROM missing", {}, "OperationalError", SQLITE_ERROR},
        ErrorCase{"TooFewBindings", "INSERT INTO t VALUES (?)", {}, "ProgrammingError", SQLITE_RANGE},
        ErrorCase{"TooManyBindings", "SELECT 1", {std::int64_t{1}}, "ProgrammingError",
                  SQLITE_RANGE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SqliteConnection, ClosedConnectionRefusesStatementsAndCloseIsIdempotent) {
  auto conn = connect(":memory:");
  conn->close();
  conn->close();
  EXPECT_TRUE(conn->is_closed());
  conn->interrupt();  // nothing to interrupt
  try {
    conn->execute("SELECT 1");
    FAIL() << "no error";
  } catch (const ProgrammingError& error) {
    EXPECT_EQ(error.message(), "Cannot operate on a closed database.");
  }
}

TEST(SqliteConnection, WriterBlockedPastTheBusyTimeoutGetsDatabaseIsLocked) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "db.sqlite").string();
  auto holder = connect(path);
  holder->execute("CREATE TABLE t (v)");
  holder->execute("BEGIN IMMEDIATE");
  auto other = connect(path, std::chrono::milliseconds(20));
  try {
    other->execute("INSERT INTO t VALUES (1)");
    FAIL() << "no error";
  } catch (const OperationalError& error) {
    EXPECT_EQ(error.message(), "database is locked");
    EXPECT_EQ(error.sqlite_errorcode(), SQLITE_BUSY);
    EXPECT_EQ(error.sqlite_errorname(), "SQLITE_BUSY");
  }
  holder->rollback();
  other->execute("INSERT INTO t VALUES (1)");  // free again
}

TEST(SqliteConnection, InterruptFromAnotherThreadAbortsTheRunningStatement) {
  auto conn = connect(":memory:");
  std::exception_ptr outcome;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      // Counts far beyond anything that could finish before the interrupt arrives.
      conn->execute(
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
          "SELECT count(*) FROM c");
    } catch (...) {
      outcome = std::current_exception();
    }
    done = true;
  });
  // The statement may not have started yet: keep interrupting until it has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    conn->interrupt();
    std::this_thread::yield();
  }
  worker.join();
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const OperationalError& error) {
    EXPECT_EQ(error.sqlite_errorcode(), SQLITE_INTERRUPT);
    EXPECT_EQ(error.message(), "interrupted");
  }
  EXPECT_EQ(conn->execute("SELECT 1").fetchall(), (std::vector<Row>{{std::int64_t{1}}}));
}

// A connection derived from a real one, as tests use to watch or fail statements.
class WatchedConnection : public Connection {
 public:
  using Connection::Connection;
  Cursor execute(std::string_view sql, const Params& params = {}) override {
    seen.emplace_back(sql);
    return Connection::execute(sql, params);
  }
  void commit() override {
    seen.emplace_back("commit()");
    Connection::commit();
  }
  void rollback() override {
    seen.emplace_back("rollback()");
    Connection::rollback();
  }
  std::vector<std::string> seen;
};

TEST(SqliteConnection, ADerivedConnectionSeesEachOperationOnceThroughTheBaseInterface) {
  auto watched = std::make_shared<WatchedConnection>(":memory:", std::chrono::seconds(1));
  std::shared_ptr<Connection> conn = watched;
  conn->execute("CREATE TABLE t (v)");
  conn->execute("BEGIN IMMEDIATE");
  conn->execute("INSERT INTO t VALUES (1)");
  conn->commit();
  conn->execute("BEGIN IMMEDIATE");
  conn->rollback();
  EXPECT_EQ(watched->seen, (std::vector<std::string>{"CREATE TABLE t (v)", "BEGIN IMMEDIATE", "INSERT INTO t VALUES (1)",
                                                     "commit()", "BEGIN IMMEDIATE", "rollback()"}));
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(conn->execute("SELECT v FROM t").fetchall(), (std::vector<Row>{{std::int64_t{1}}}));
}

// in_transaction(): a body that returns is committed; one that throws, or whose commit fails (a
// deferred foreign key), is rolled back and its error raised, even when the rollback fails too;
// no transaction is left open to hold the write lock.
TEST(SqliteConnection, InTransactionCommitsOrRollsBackAndRaisesTheCausesError) {
  class FailingRollback : public Connection {
   public:
    using Connection::Connection;
    void rollback() override {
      Connection::rollback();
      throw OperationalError("rollback failed", SQLITE_IOERR);
    }
  };
  struct Case {
    const char* name;
    bool rollback_fails;
    const char* body_sql;  // run inside the transaction after the insert; null: none
    std::string raised;    // the error's message; empty: none
    std::int64_t rows;     // rows of t afterwards
  };
  const Case cases[] = {
      {"a body that returns", false, nullptr, "", 1},
      {"a failing statement", false, "INSERT INTO missing VALUES (1)", "no such table: missing", 0},
      {"a failing statement and rollback", true, "INSERT INTO missing VALUES (1)", "no such table: missing", 0},
      {"a commit refused by a deferred key", false, "INSERT INTO child VALUES (7)", "FOREIGN KEY constraint failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = c.rollback_fails ? std::make_shared<FailingRollback>(":memory:", std::chrono::seconds(1))
                               : connect(":memory:");
    db->execute("PRAGMA foreign_keys=ON");
    db->execute("CREATE TABLE t (v)");
    db->execute("CREATE TABLE parent (k INTEGER PRIMARY KEY)");
    db->execute("CREATE TABLE child (k INTEGER REFERENCES parent (k) DEFERRABLE INITIALLY DEFERRED)");
    std::string raised;
    try {
      in_transaction(*db, "BEGIN IMMEDIATE", [&] {
        db->execute("INSERT INTO t VALUES (1)");
        if (c.body_sql != nullptr) db->execute(c.body_sql);
      });
    } catch (const Error& error) {
      raised = error.message();
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(as_int(db->execute("SELECT count(*) FROM t").begin()->at(0)), c.rows);
  }
}

// ---- The statement cache, seen through the connection ---------------------------------------

TEST(SqliteConnection, AStatementTextRunsAgainAfterItFailed) {
  struct Case {
    const char* name;
    Params failing;  // makes the cached INSERT fail
  };
  const Case cases[] = {
      {"constraint", {std::string("a"), std::int64_t{1}}},
      {"too few bindings", {std::string("z")}},
      {"too many bindings", {std::string("z"), std::int64_t{1}, std::int64_t{2}}},
      {"not null", {nullptr, std::int64_t{1}}},
  };
  constexpr const char* INSERT = "INSERT INTO t (k, n) VALUES (?, ?)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(":memory:");
    conn->execute("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL, n INTEGER)");
    conn->execute(INSERT, {std::string("a"), std::int64_t{0}});
    EXPECT_THROW(conn->execute(INSERT, c.failing), Error);
    EXPECT_EQ(conn->execute(INSERT, {std::string("b"), std::int64_t{2}}).rowcount(), 1);
    EXPECT_EQ(conn->execute("SELECT k, n FROM t ORDER BY k").fetchall(),
              (std::vector<Row>{{std::string("a"), std::int64_t{0}}, {std::string("b"), std::int64_t{2}}}));
  }
}

TEST(SqliteConnection, ACachedStatementFollowsSchemaChanges) {
  auto conn = connect(":memory:");
  conn->execute("CREATE TABLE t (a)");
  conn->execute("INSERT INTO t VALUES (?)", {std::int64_t{1}});
  EXPECT_EQ(conn->execute("SELECT * FROM t").fetchall(), (std::vector<Row>{{std::int64_t{1}}}));

  // A new column shows in the same text's rows.
  conn->execute("ALTER TABLE t ADD COLUMN b DEFAULT 'x'");
  EXPECT_EQ(conn->execute("SELECT * FROM t").fetchall(), (std::vector<Row>{{std::int64_t{1}, std::string("x")}}));

  // The table gone: the cached texts fail as any would...
  conn->execute("DROP TABLE t");
  EXPECT_THROW(conn->execute("SELECT * FROM t"), OperationalError);
  EXPECT_THROW(conn->execute("INSERT INTO t VALUES (?)", {std::int64_t{2}}), OperationalError);
  // ...and work on the table made again, with its new column type: the number goes in as text.
  conn->execute("CREATE TABLE t (c TEXT)");
  conn->execute("INSERT INTO t VALUES (?)", {std::int64_t{2}});
  EXPECT_EQ(conn->execute("SELECT * FROM t").fetchall(), (std::vector<Row>{{std::string("2")}}));
}

// ---- Rows handed over as they are stepped -----------------------------------------------------

TEST(SqliteConnection, EachRowHandsOverEveryRowInOrderWithItsColumnsInPlace) {
  auto conn = connect(":memory:");
  conn->execute("CREATE TABLE t (n INTEGER, s TEXT, b BLOB)");
  const std::vector<std::tuple<std::int64_t, std::string, Blob>> rows{
      {-7, "tea", Blob{0, 1, 255}}, {0, std::string("a\0b", 3), Blob{}}, {1LL << 40, "", Blob{9}}};
  for (const auto& [n, text, blob] : rows) conn->execute("INSERT INTO t VALUES (?, ?, ?)", {n, text, blob});

  for (int run = 0; run < 2; ++run) {  // the second run takes the cached statement
    std::vector<std::tuple<std::int64_t, std::string, Blob>> read;
    conn->each_row("SELECT n, s, b FROM t WHERE n >= ? ORDER BY rowid", {std::int64_t{-100}},
                   [&](const RowView& row) {
                     const auto blob = row.blob(2);
                     read.emplace_back(row.integer(0), std::string(row.text(1)), Blob(blob.begin(), blob.end()));
                   });
    EXPECT_EQ(read, rows);
  }
  int visits = 0;
  conn->each_row("SELECT n FROM t WHERE n > ?", {std::int64_t{1LL << 41}}, [&](const RowView&) { ++visits; });
  EXPECT_EQ(visits, 0);
}

// A visit that fails, by reading a column as another kind or on its own, stops the statement:
// the error passes through, and nothing of the half-run statement lingers (the same text runs
// whole again, a transaction commits, the database closes).
TEST(SqliteConnection, EachRowStoppedByAFailingVisitLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(const RowView&)> visit;
    std::string class_name;
  };
  const Case cases[] = {
      {"integer read as text", [](const RowView& row) { (void)row.text(0); }, "TypeError"},
      {"text read as blob", [](const RowView& row) { (void)row.blob(1); }, "TypeError"},
      {"null read as integer", [](const RowView& row) { (void)row.integer(2); }, "TypeError"},
      {"the visit's own error", [](const RowView&) { throw host::ValueError("stop"); }, "ValueError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string path = (dir.path() / "rows.db").string();
    auto conn = connect(path);
    conn->execute("PRAGMA journal_mode=WAL");
    conn->execute("CREATE TABLE t (n INTEGER, s TEXT, z)");
    conn->executemany("INSERT INTO t VALUES (?, 'x', NULL)", {{std::int64_t{1}}, {std::int64_t{2}}});
    constexpr const char* SELECT = "SELECT n, s, z FROM t ORDER BY n";
    try {
      conn->each_row(SELECT, {}, c.visit);
      ADD_FAILURE() << "no error";
    } catch (const host::BaseException& error) {
      EXPECT_EQ(error.class_name(), c.class_name);
    }
    std::vector<std::int64_t> read;
    conn->each_row(SELECT, {}, [&](const RowView& row) { read.push_back(row.integer(0)); });
    EXPECT_EQ(read, (std::vector<std::int64_t>{1, 2}));
    conn->execute("BEGIN IMMEDIATE");
    conn->execute("INSERT INTO t VALUES (3, 'y', NULL)");
    conn->commit();
    conn->close();
    EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << "the database stayed open";
  }
}

TEST(SqliteConnection, EachRowTranslatesSqliteErrors) {
  auto conn = connect(":memory:");
  EXPECT_THROW(conn->each_row("SELECT * FROM missing", {}, [](const RowView&) {}), OperationalError);
  EXPECT_THROW(conn->each_row("SELECT ?", {}, [](const RowView&) {}), ProgrammingError);
  conn->close();
  EXPECT_THROW(conn->each_row("SELECT 1", {}, [](const RowView&) {}), ProgrammingError);
}

TEST(SqliteConnection, InterleavedStatementsKeepTheirOwnBindingsAndRows) {
  auto conn = connect(":memory:");
  conn->execute("CREATE TABLE a (v INTEGER)");
  conn->execute("CREATE TABLE b (v TEXT)");
  std::vector<Row> expected_a;
  std::vector<Row> expected_b;
  for (std::int64_t i = 0; i < 20; ++i) {
    conn->execute("INSERT INTO a (v) VALUES (?)", {i});
    expected_a.push_back({i});
    if (i % 3 == 0) {
      conn->execute("INSERT INTO b (v) VALUES (?)", {std::to_string(i)});
      expected_b.push_back({std::to_string(i)});
    }
    EXPECT_EQ(conn->execute("SELECT count(*) FROM a WHERE v <= ?", {i}).fetchall(), (std::vector<Row>{{i + 1}}));
    conn->executemany("INSERT INTO b (v) VALUES (?)", {});
  }
  EXPECT_EQ(conn->execute("SELECT v FROM a ORDER BY rowid").fetchall(), expected_a);
  EXPECT_EQ(conn->execute("SELECT v FROM b ORDER BY rowid").fetchall(), expected_b);
  EXPECT_EQ(conn->executemany("INSERT INTO b (v) VALUES (?)", {{std::string("x")}, {std::string("y")}}).rowcount(), 2);
}

TEST(SqliteConnection, TextsWithoutAStatementRunNothing) {
  auto conn = connect(":memory:");
  for (const char* sql : {"", "  ", "-- nothing"}) {
    const Cursor cursor = conn->execute(sql);
    EXPECT_EQ(cursor.begin(), cursor.end()) << sql;
    EXPECT_EQ(cursor.rowcount(), -1);
  }
  EXPECT_THROW(conn->execute("", {std::int64_t{1}}), ProgrammingError);
}

TEST(SqliteConnection, ManyDistinctTextsRunCorrectly) {
  // More texts than the cache holds: evicted statements are prepared again when needed.
  auto conn = connect(":memory:");
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 3 * StatementCache::DEFAULT_CAPACITY; ++i) {
      const std::string sql = "SELECT " + std::to_string(i) + " + ?";
      EXPECT_EQ(conn->execute(sql, {std::int64_t{1}}).fetchall(),
                (std::vector<Row>{{static_cast<std::int64_t>(i) + 1}}));
    }
  }
}

// Closing the last connection to a WAL database removes its "-wal" file; a handle left open
// by statements that outlived it would keep the file.
TEST(SqliteConnection, ClosingWithCachedStatementsReallyClosesTheDatabase) {
  for (const bool by_destruction : {false, true}) {
    SCOPED_TRACE(by_destruction ? "destroyed" : "closed");
    test_support::TempDir dir;
    const std::filesystem::path path = dir.path() / "db.sqlite";
    auto conn = connect(path.string());
    conn->execute("PRAGMA journal_mode=WAL");
    conn->execute("CREATE TABLE t (v)");
    conn->execute("INSERT INTO t VALUES (?)", {std::int64_t{1}});
    conn->execute("SELECT v FROM t");
    const std::filesystem::path wal = path.string() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    if (by_destruction) {
      conn.reset();
    } else {
      conn->close();
    }
    EXPECT_FALSE(std::filesystem::exists(wal));
    EXPECT_EQ(connect(path.string())->execute("SELECT v FROM t").fetchall(), (std::vector<Row>{{std::int64_t{1}}}));
  }
}

// SQLite's legacy rule reads a double-quoted name that matches no column as a text constant
// (https://www.sqlite.org/quirks.html#double_quoted_string_literals_are_accepted); connections
// switch it off for statements and DDL (SQLITE_DBCONFIG_DQS_DML / _DQS_DDL,
// https://www.sqlite.org/c3ref/c_dbconfig_defensive.html), so a missing column is an error.
TEST(SqliteConnection, AnUnknownDoubleQuotedNameIsAnErrorNeverAText) {
  auto conn = connect(":memory:");
  conn->execute("CREATE TABLE t (id TEXT, at TEXT)");
  conn->execute("INSERT INTO t VALUES ('a', '1'), ('b', '2')");
  const char* const statements[] = {
      "SELECT \"missing\" FROM t",
      "SELECT id FROM t WHERE \"missing\" = 'x'",
      "SELECT id FROM t ORDER BY \"at\" DESC, \"missing\" DESC",
      "UPDATE t SET id = \"missing\"",
      "INSERT INTO t (id) VALUES (\"missing\")",
      "CREATE INDEX ix_t_missing ON t (\"missing\")",
      "CREATE TABLE checked (v TEXT CHECK (v <> \"missing\"))",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    try {
      conn->execute(sql);
      ADD_FAILURE() << "no error";
    } catch (const OperationalError& error) {
      EXPECT_NE(error.message().find("missing"), std::string::npos) << error.message();
    }
  }
  // Quoted names of real columns, and single-quoted texts, work as ever.
  EXPECT_EQ(conn->execute("SELECT \"id\" FROM t WHERE \"at\" = '2'").fetchall(), (std::vector<Row>{{std::string("b")}}));
}

TEST(SqliteConnection, ASchemaWrittenWithDoubleQuotedTextsStillLoads) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "legacy.db").string();
  {
    // Written by a connection that still accepts double-quoted texts.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 1, static_cast<int*>(nullptr)), SQLITE_OK);
    const int result = sqlite3_exec(raw, "CREATE TABLE legacy (v TEXT CHECK (v <> \"banned\"))", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ASSERT_EQ(result, SQLITE_OK);
  }
  auto conn = connect(path);
  conn->execute("INSERT INTO legacy VALUES ('kept')");
  EXPECT_THROW(conn->execute("INSERT INTO legacy VALUES ('banned')"), IntegrityError);
  EXPECT_EQ(conn->execute("SELECT v FROM legacy").fetchall(), (std::vector<Row>{{std::string("kept")}}));
}

// The log's mode where the file can keep one, with commits flushed at checkpoints; elsewhere the
// rollback journal with every commit flushed (https://www.sqlite.org/pragma.html#pragma_journal_mode:
// the pragma answers the mode in force, the earlier one when it cannot change it;
// #pragma_synchronous: NORMAL is consistent through a power loss in WAL mode only).
TEST(SqliteConnection, WriteAheadLogWhereTheFileCanKeepOneAndFullFlushesElsewhere) {
  test_support::TempDir dir;
  const std::string rollback_file = (dir.path() / "rollback.sqlite").string();
  {
    auto earlier = connect(rollback_file);
    earlier->execute("CREATE TABLE t (v)");
    earlier->execute("INSERT INTO t VALUES (1)");
  }
  struct Case {
    std::string path;
    std::string mode;
    std::int64_t synchronous;  // 1 NORMAL, 2 FULL
  };
  for (const Case& c : std::vector<Case>{{(dir.path() / "new.sqlite").string(), "wal", 1},
                                         {rollback_file, "wal", 1},
                                         {":memory:", "memory", 2}}) {
    SCOPED_TRACE(c.path);
    auto connection = connect(c.path);
    EXPECT_EQ(use_write_ahead_log(*connection), c.mode);
    EXPECT_EQ(as_text(connection->execute("PRAGMA journal_mode").begin()->at(0)), c.mode);
    EXPECT_EQ(as_int(connection->execute("PRAGMA synchronous").begin()->at(0)), c.synchronous);
  }
  EXPECT_EQ(as_int(connect(rollback_file)->execute("SELECT count(*) FROM t").begin()->at(0)), 1);
}

// A write the system refuses because the file reached the process's file-size limit: SQLite says
// "disk I/O error", which sends the host to look at the disk; the error says it was the limit.
// The limit is set in a child of its own, SIGXFSZ ignored there (its default ends the process),
// so no other test meets it. The child only writes through SQLite and leaves with _exit.
TEST(SqliteConnection, AWriteStoppedByTheFileSizeLimitSaysSo) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "limited.db").string();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string said = "every write was taken";
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = 64 * 1024, .rlim_max = 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      said = "setrlimit refused";
    } else {
      try {
        auto conn = connect(path);
        conn->execute("CREATE TABLE t (v BLOB)");
        for (int i = 0; i < 64; ++i) conn->execute("INSERT INTO t (v) VALUES (?)", {Blob(8192, 7)});
      } catch (const Error& error) {
        said = error.class_name() + ": " + error.message();
      } catch (const std::exception& error) {
        said = std::string("another error: ") + error.what();
      }
    }
    const ssize_t ignored = ::write(fds[1], said.data(), said.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(said.starts_with("OperationalError: ")) << said;
  EXPECT_NE(said.find("the file reached the process's file-size limit (RLIMIT_FSIZE, ulimit -f)"), std::string::npos)
      << said;
}

}  // namespace
}  // namespace sqlite
