// Group commit of the engine's history file: rows that arrive while another write holds the
// connection share the next commit, each add_history answered only once that commit is made (its
// row readable from another connection by then), and a commit that fails fails every row it
// carried, none written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mem0/memory/storage.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "support/temp_dir.hpp"

namespace history_group_commit_test {
namespace {

using mem0::SQLiteManager;

std::int64_t rows_of(sqlite::Connection& db, const std::string& memory_id) {
  return sqlite::as_int(db.execute("SELECT count(*) FROM history WHERE memory_id = ?", {memory_id}).begin()->at(0));
}

struct Case {
  const char* name;
  int queued;  // rows that queue while another write holds the connection
  bool commit_fails;
};

class HistoryGroupCommit : public ::testing::TestWithParam<Case> {};

TEST_P(HistoryGroupCommit, RowsQueuedBehindAWriteShareTheNextCommitWhichAnswersOrFailsThemAll) {
  const Case& c = GetParam();
  test_support::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  SQLiteManager db(path);
  const std::uint64_t commits_before = db.row_commits();
  std::vector<std::exception_ptr> failures(c.queued);
  // Each row as another connection reads it once its add_history has returned.
  std::vector<std::int64_t> read_when_answered(c.queued, -1);
  std::vector<std::thread> writers;
  {
    std::lock_guard held(db._lock());  // another write holds the connection
    for (int i = 0; i < c.queued; ++i) {
      writers.emplace_back([&, i] {
        const std::string id = "m" + std::to_string(i);
        try {
          db.add_history(id, std::nullopt, "row " + std::to_string(i), "ADD");
        } catch (const std::exception&) {
          failures[i] = std::current_exception();
          return;
        }
        read_when_answered[i] = rows_of(*sqlite::connect(path), id);
      });
    }
    // A guard against a hang, not a timing: the writers queue at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (db.queued_rows() < static_cast<std::size_t>(c.queued) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(db.queued_rows(), static_cast<std::size_t>(c.queued));
    if (c.commit_fails) db.connection()->execute("DROP TABLE history");
  }
  for (std::thread& writer : writers) writer.join();

  EXPECT_EQ(db.row_commits() - commits_before, c.commit_fails ? 0u : 1u);
  EXPECT_EQ(db.queued_rows(), 0u);
  if (c.commit_fails) db.reset();
  auto reader = sqlite::connect(path);
  for (int i = 0; i < c.queued; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    if (c.commit_fails) {
      ASSERT_TRUE(failures[i]) << "a row of a failed commit was answered as written";
      EXPECT_THROW(std::rethrow_exception(failures[i]), sqlite::Error);
    } else {
      EXPECT_FALSE(failures[i]);
      EXPECT_EQ(read_when_answered[i], 1) << "answered before its commit";
    }
    EXPECT_EQ(rows_of(*reader, "m" + std::to_string(i)), c.commit_fails ? 0 : 1);
  }
  // The manager goes on writing after either.
  db.add_history("after", std::nullopt, "later", "ADD");
  EXPECT_EQ(rows_of(*reader, "after"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryGroupCommit,
                         ::testing::Values(Case{"OneRow", 1, false}, Case{"OneRowFails", 1, true},
                                           Case{"SixRows", 6, false}, Case{"SixRowsFail", 6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace history_group_commit_test
