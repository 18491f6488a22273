/*
 * Checks a cache of prepared SQLite statements against a real in-memory database. Most tests take
 * an entry by its SQL text, use its statement and move the entry back, then compare raw statement
 * pointers and count the statements alive on the handle to tell reuse from a fresh prepare. An
 * entry that is not handed back finalises its statement when it is destroyed. The last test needs
 * no database: it checks how a text is classed as a data change.
 */
#include "sqlite/statement_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "sqlite/errors.hpp"

namespace sqlite {
namespace {

// A raw in-memory handle with a table, closed at the end (which fails while statements live).
class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (k TEXT PRIMARY KEY)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    // The cache is emptied first because sqlite3_close() returns SQLITE_BUSY while a statement is
    // unfinalised. That makes the close a leak check for every test of the fixture.
    cache.clear();
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK) << "a statement outlived the cache";
  }

  // Statements alive on the handle, cached or not.
  int live_statements() const {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) ++count;
    return count;
  }

  // Takes `sql`, runs it to its end with `key` bound, and hands it back.
  sqlite3_stmt* run_insert(const std::string& key) {
    StatementCache::Entry entry = cache.take(db, "INSERT INTO t VALUES (?)");
    sqlite3_stmt* statement = entry.statement.get();
    // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so `key` must stay
    // alive until the step below is done.
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    cache.give_back(std::move(entry));
    // Meant for comparing identity: the cache owns the statement from here on and may finalise it.
    return statement;
  }

  sqlite3* db = nullptr;
  StatementCache cache{3};
};

TEST_F(StatementCacheTest, AHandedBackStatementIsReusedResetAndWithItsBindingsCleared) {
  sqlite3_stmt* first = run_insert("a");
  StatementCache::Entry again = cache.take(db, "INSERT INTO t VALUES (?)");
  EXPECT_EQ(again.statement.get(), first);
  EXPECT_TRUE(again.is_dml);
  EXPECT_EQ(cache.size(), 0u) << "a statement is out of the cache while in use";
  // The caller's text is no longer referenced.
  std::unique_ptr<char, decltype(&sqlite3_free)> expanded(sqlite3_expanded_sql(again.statement.get()), &sqlite3_free);
  // An unbound parameter expands to NULL; a binding left in place would show 'a' here.
  EXPECT_STREQ(expanded.get(), "INSERT INTO t VALUES (NULL)");
  cache.give_back(std::move(again));

  // A read left mid-way is reset when handed back, ending its read.
  StatementCache::Entry read = cache.take(db, "SELECT k FROM t");
  sqlite3_stmt* select = read.statement.get();
  // The row "a" inserted above makes this step stop at a row, so the statement is still busy when
  // handed back.
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  cache.give_back(std::move(read));
  EXPECT_FALSE(sqlite3_stmt_busy(select));
  EXPECT_EQ(live_statements(), 2);
}

TEST_F(StatementCacheTest, StaysWithinItsCapacityFinalisingTheLeastRecentlyUsed) {
  const std::vector<std::string> texts{"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4"};
  std::vector<sqlite3_stmt*> prepared;
  // After three texts the order from the oldest use is 1, 2, 3. Using "SELECT 1" again makes it 2,
  // 3, 1, so "SELECT 4" pushes out "SELECT 2".
  for (const std::string& sql : texts) {
    StatementCache::Entry entry = cache.take(db, sql);
    prepared.push_back(entry.statement.get());
    cache.give_back(std::move(entry));
    if (sql == "SELECT 3") {
      // "SELECT 1" used again: "SELECT 2" is now the least recently used.
      StatementCache::Entry one = cache.take(db, "SELECT 1");
      EXPECT_EQ(one.statement.get(), prepared[0]);
      cache.give_back(std::move(one));
    }
  }
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(live_statements(), 3);
  // Kept: "SELECT 1" (used again), "SELECT 3", "SELECT 4".
  for (std::size_t kept : {0u, 2u, 3u}) {
    StatementCache::Entry entry = cache.take(db, texts[kept]);
    EXPECT_EQ(entry.statement.get(), prepared[kept]) << texts[kept];
    cache.give_back(std::move(entry));
  }
}

TEST_F(StatementCacheTest, AStatementThatFailedIsFinalisedAndTheTextPreparedAfresh) {
  run_insert("a");
  {
    StatementCache::Entry failing = cache.take(db, "INSERT INTO t VALUES (?)");
    sqlite3_bind_text(failing.statement.get(), 1, "a", -1, SQLITE_STATIC);
    // "a" is already a primary key in the table, so the insert breaks the constraint.
    EXPECT_EQ(sqlite3_step(failing.statement.get()), SQLITE_CONSTRAINT);
    // Not handed back: dropped with its entry.
  }
  EXPECT_EQ(live_statements(), 0);
  run_insert("b");
  sqlite3_stmt* count = nullptr;
  // Prepared outside the cache, so the test must finalise it itself or the close in TearDown()
  // fails.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
}

TEST_F(StatementCacheTest, AnUnpreparableTextThrowsAndCachesNothing) {
  EXPECT_THROW(cache.take(db, "SELEC 1"), OperationalError);
  // Well-formed SQL, but SQLite looks up table names while preparing, so this fails before any
  // step.
  EXPECT_THROW(cache.take(db, "SELECT * FROM missing"), OperationalError);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(live_statements(), 0);
}

TEST_F(StatementCacheTest, OneTextTakenTwiceAtOnceKeepsOneStatement) {
  StatementCache::Entry outer = cache.take(db, "SELECT k FROM t");
  // The first statement is out of the cache while in use, so the second take has to prepare its
  // own.
  StatementCache::Entry inner = cache.take(db, "SELECT k FROM t");
  EXPECT_NE(outer.statement.get(), inner.statement.get());
  cache.give_back(std::move(inner));
  // The cache already holds this text from `inner`, so one of the two statements must be
  // finalised.
  cache.give_back(std::move(outer));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(live_statements(), 1);
}

TEST_F(StatementCacheTest, ATextWithoutAStatementGivesNoStatementAndIsNotCached) {
  // SQLite prepares such texts successfully but yields a null statement, so this is not an error
  // case.
  for (const char* sql : {"", "   ", "-- only a comment", "/* a comment */"}) {
    StatementCache::Entry entry = cache.take(db, sql);
    EXPECT_EQ(entry.statement, nullptr) << sql;
    cache.give_back(std::move(entry));
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SqliteIsDml, NamesTheStatementsWhoseChangesAreCounted) {
  struct Case {
    const char* sql;
    bool dml;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (1)", true},
      {"  insert into t values (1)", true},
      {"-- note\n/* more */ UPDATE t SET k = 1", true},
      {"delete from t", true},
      {"REPLACE INTO t VALUES (1)", true},
      {"SELECT 1", false},
      {"INSERTED", false},  // a longer word is not the keyword
      {"CREATE TABLE u (v)", false},
      {"", false},
      {"/* unterminated", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dml(c.sql), c.dml) << c.sql;
}

}  // namespace
}  // namespace sqlite
