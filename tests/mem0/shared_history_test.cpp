/*
 * Checks when open_shared_history hands back the manager it already has open and when it makes a
 * new one. A parameterized test opens one file by two routes and expects a single manager, with
 * each route supplied as a function that builds the second path inside a temporary folder. The
 * remaining tests cover the opposite results: a different file placed at a path still in use, a
 * file whose last manager has gone, and in-memory databases. Sharing is judged by comparing
 * manager addresses, so both managers are kept alive during each comparison.
 */
#include "mem0/memory/shared_history.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "support/temp_dir.hpp"

namespace mem0 {
namespace shared_history_test {
namespace {

namespace fs = std::filesystem;

struct Spelling {
  const char* name;
  // Makes another way to reach `file` in `dir` and returns it.
  std::function<fs::path(const fs::path& dir, const fs::path& file)> reach;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would show the
// parameter as raw bytes, since a std::function has no printed form.
void PrintTo(const Spelling& spelling, std::ostream* out) { *out << spelling.name; }

class SharedHistorySpellings : public ::testing::TestWithParam<Spelling> {};

TEST_P(SharedHistorySpellings, EverySpellingOfOneFileSharesItsManager) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "history.db";
  std::shared_ptr<SQLiteManager> first = open_shared_history(file.string());
  first->add_history("m1", std::nullopt, "likes tea", "ADD");

  const fs::path other = GetParam().reach(dir.path(), file);
  std::shared_ptr<SQLiteManager> second = open_shared_history(other.string());

  EXPECT_EQ(second.get(), first.get()) << other;
  EXPECT_EQ(second->get_history("m1").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, SharedHistorySpellings,
    ::testing::Values(
        Spelling{"SamePath", [](const fs::path&, const fs::path& file) { return file; }},
        Spelling{"DotSegments", [](const fs::path& dir, const fs::path&) { return dir / "." / "history.db"; }},
        Spelling{"SymbolicLink",
                 [](const fs::path& dir, const fs::path& file) {
                   fs::create_symlink(file, dir / "linked.db");
                   return dir / "linked.db";
                 }},
        Spelling{"HardLink",
                 [](const fs::path& dir, const fs::path& file) {
                   fs::create_hard_link(file, dir / "hard.db");
                   return dir / "hard.db";
                 }},
        Spelling{"LinkedFolder",
                 [](const fs::path& dir, const fs::path&) {
                   // The link points back at the folder that contains it, so again/history.db
                   // resolves to the same history.db.
                   fs::create_directory_symlink(dir, dir / "again");
                   return dir / "again" / "history.db";
                 }}),
    [](const ::testing::TestParamInfo<Spelling>& info) { return std::string(info.param.name); });

TEST(SharedHistory, AFilePutInPlaceOfAnOpenOneIsOpenedAsItself) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "history.db";
  const fs::path replacement = dir.path() / "replacement.db";
  {
    // The writer must be gone before the rename below: only the main file is moved, so rows still
    // in a log beside replacement.db would be left behind.
    std::shared_ptr<SQLiteManager> writer = open_shared_history(replacement.string());
    writer->add_history("restored", std::nullopt, "from the backup", "ADD");
  }
  std::shared_ptr<SQLiteManager> held = open_shared_history(file.string());
  held->add_history("live", std::nullopt, "before the swap", "ADD");

  // The file and its log removed and another put at the path while a manager still holds the old.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  fs::rename(replacement, file);
  std::shared_ptr<SQLiteManager> reopened = open_shared_history(file.string());

  EXPECT_NE(reopened.get(), held.get());
  EXPECT_EQ(reopened->get_history("restored").size(), 1u);
  EXPECT_TRUE(reopened->get_history("live").empty());
}

TEST(SharedHistory, AFileLetGoIsOpenedAgain) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "history.db";
  std::weak_ptr<SQLiteManager> gone = open_shared_history(file.string());
  // The temporary shared_ptr dies at the end of the previous statement, so an expired weak_ptr
  // shows that nothing else, such as a table of open managers, keeps a strong reference.
  ASSERT_TRUE(gone.expired());
  std::shared_ptr<SQLiteManager> again = open_shared_history(file.string());
  again->add_history("m1", std::nullopt, "likes tea", "ADD");
  EXPECT_EQ(again->get_history("m1").size(), 1u);
}

TEST(SharedHistory, InMemoryHistoriesAreNeverShared) {
  std::shared_ptr<SQLiteManager> one = open_shared_history(":memory:");
  std::shared_ptr<SQLiteManager> two = open_shared_history(":memory:");
  EXPECT_NE(one.get(), two.get());
}

}  // namespace
}  // namespace shared_history_test
}  // namespace mem0
