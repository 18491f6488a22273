// A file-backed "memory" store belongs to one process at a time, and within it every opener of a
// file's collection shares one live store: separate copies of the same rows would each miss the
// others' writes and write back rows another had deleted.
#include <sqlite3.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "memory_store_write_stream.hpp"
#include "memory_store_writer_child.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

host::Value held_options(const std::string& path, const std::string& collection = "memories") {
  return host::Value::map({{"collection_name", collection}, {"embedding_model_dims", 2}, {"path", path}});
}

host::Json held_row(const std::string& data) { return {{"user_id", "u1"}, {"data", data}}; }

TEST(MemoryStoreFileHold, OpenersInOneProcessShareTheLiveStoreOfACollection) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  // The same file spelled another way, through a directory link.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "linked");
  const std::string linked = (dir.path() / "linked" / "." / "vectors.db").string();

  std::shared_ptr<MemoryVectorStore> first = MemoryVectorStore::from_options(held_options(path));
  std::shared_ptr<MemoryVectorStore> second = MemoryVectorStore::from_options(held_options(linked));
  EXPECT_EQ(first.get(), second.get());
  first->insert({{1, 0}}, {held_row("a")}, {"a"});
  second->delete_("a");
  EXPECT_FALSE(first->get("a"));
  // Another collection of the file is a store of its own.
  std::shared_ptr<MemoryVectorStore> other = MemoryVectorStore::from_options(held_options(path, "other"));
  EXPECT_NE(other.get(), first.get());

  struct Refused {
    const char* name;
    std::function<void()> open;
    std::string says;
  };
  const Refused refusals[] = {
      {"a second store built beside the open one",
       [&] { MemoryVectorStore({.collection_name = "memories", .path = path}); }, "is open already in this process"},
      {"another width than the open store's",
       [&] {
         first->insert({{0, 1}}, {held_row("b")}, {"b"});
         MemoryVectorStore::from_options(
             host::Value::map({{"collection_name", "memories"}, {"embedding_model_dims", 3}, {"path", path}}));
       },
       "differs from the 2 of the open memory store"},
  };
  for (const Refused& refused : refusals) {
    SCOPED_TRACE(refused.name);
    try {
      refused.open();
      ADD_FAILURE() << "opened";
    } catch (const host::ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(refused.says), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("vectors.db"), std::string::npos) << error.what();
    }
  }

  // Once the last opener lets go, the next open reads the file afresh.
  first.reset();
  second.reset();
  std::shared_ptr<MemoryVectorStore> again = MemoryVectorStore::from_options(held_options(path));
  EXPECT_TRUE(again->get("b"));
  EXPECT_FALSE(again->get("a"));
}

std::string held_open_refusal(const std::string& path) {
  try {
    MemoryVectorStore::from_options(held_options(path, memory_store_stream::STREAM_COLLECTION));
  } catch (const StoreInUseError& error) {
    EXPECT_EQ(error.path(), path);
    return error.what();
  }
  return "";
}

// The child process holds the file: this process's open is refused, naming the file, and so is
// a plain SQLite read of it, until the child has gone (let go, or killed); and the other way round.
TEST(MemoryStoreFileHold, ASecondProcessIsRefusedUntilTheFirstHasGone) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the holder killed" : "the holder ends");
    test_support::TempDir dir;
    const std::string path = (dir.path() / "vectors.db").string();
    {
      KilledWriter holder(path, 0);
      ASSERT_EQ(holder.next_report(), std::optional<std::int64_t>(0)) << "the child did not open the file";
      const std::string refused = held_open_refusal(path);
      EXPECT_NE(refused.find("is in use by another process"), std::string::npos) << refused;
      EXPECT_NE(refused.find(path), std::string::npos) << refused;
      // SQLite itself keeps the file to the holder: another program reading it is refused too.
      try {
        (void)sqlite::connect(path, std::chrono::milliseconds(0))->execute("SELECT count(*) FROM sqlite_master");
        ADD_FAILURE() << "another process read the file while the holder had it open";
      } catch (const sqlite::OperationalError& error) {
        EXPECT_EQ(error.sqlite_errorcode(), SQLITE_BUSY) << error.message();
      }
      const int status = killed ? holder.kill_now() : holder.finish();
      EXPECT_EQ(WIFSIGNALED(status), killed) << status;
    }
    EXPECT_EQ(held_open_refusal(path), "");
    EXPECT_NO_THROW(sqlite::connect(path, std::chrono::milliseconds(0))->execute("SELECT count(*) FROM sqlite_master"));
    auto held = MemoryVectorStore::from_options(held_options(path, memory_store_stream::STREAM_COLLECTION));
    KilledWriter refused(path, 0);
    EXPECT_EQ(refused.next_report(), std::nullopt) << "the child opened a file this process holds";
    const int status = refused.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // Letting go of the store gives the file up while this process lives on.
    held.reset();
    KilledWriter after(path, 0);
    EXPECT_EQ(after.next_report(), std::optional<std::int64_t>(0)) << "the file stayed held after this process let go";
    EXPECT_EQ(after.finish(), 0);
  }
}

}  // namespace
}  // namespace mem0
