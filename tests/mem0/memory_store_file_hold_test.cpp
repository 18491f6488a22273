// A file-backed "memory" store belongs to one process at a time, and within it every opener of a
// file's collection shares one live store: separate copies of the same rows would each miss the
// others' writes and write back rows another had deleted.
#include <sqlite3.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/errors.hpp"
#include "memory_store_write_stream.hpp"
#include "memory_store_state_check.hpp"
#include "memory_store_writer_child.hpp"
#include "store_file_names.hpp"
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
  std::shared_ptr<MemoryVectorStore> first = MemoryVectorStore::from_options(held_options(path));
  // The file under each of its other names is the same live store; a hard link is refused.
  for (const store_file_names::StoreFileNameKind& kind : store_file_names::store_file_name_kinds()) {
    SCOPED_TRACE(kind.label);
    std::string skipped;
    const std::optional<store_file_names::StoreFileName> name = kind.make(path, skipped);
    if (!name) {
      std::cout << "[ skipped ] " << kind.label << ": " << skipped << "\n";
      continue;
    }
    if (kind.served) {
      EXPECT_EQ(MemoryVectorStore::from_options(held_options(name->path())).get(), first.get());
    } else {
      EXPECT_THROW(MemoryVectorStore::from_options(held_options(name->path())), StoreFileLinkedError);
    }
  }
  // Through a directory link.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "linked");
  const std::string linked = (dir.path() / "linked" / "." / "vectors.db").string();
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

// The child process holds the file: this process's open is refused, naming the file, until the
// child has gone (let go, or killed), while a plain SQLite read of it works; and the other way
// round.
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
      // The refusal is the store's own: another program still reads the live file.
      EXPECT_EQ(sqlite::as_int(sqlite::connect(path, std::chrono::milliseconds(0))
                                   ->execute("SELECT count(*) FROM vector_rows")
                                   .begin()
                                   ->at(0)),
                0);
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

// A writer killed in the middle of its writes under one name of the file, beside the lock file an
// earlier version left there: reopened under another name, the file holds every write it
// acknowledged and nothing it deleted, and goes on; killed again under the file's own name, the
// other name reopens it as the kill left it. A hard link is refused under either name, naming why.
TEST(MemoryStoreFileHold, AWriterKilledUnderOneNameLeavesEveryAcknowledgedWriteToAnother) {
  using memory_store_stream::holds_a_prefix;
  using memory_store_stream::stream_store_at;
  using memory_store_stream::StoreWriteStream;
  for (const store_file_names::StoreFileNameKind& kind : store_file_names::store_file_name_kinds()) {
    SCOPED_TRACE(kind.label);
    test_support::TempDir dir;
    const std::string path = (dir.path() / "vectors.db").string();
    std::ofstream(path + ".lock").close();
    StoreWriteStream state;
    {
      MemoryVectorStore store(stream_store_at(path));
      for (int i = 0; i < 12; ++i) StoreWriteStream::apply_to(store, state.next());
    }
    std::string skipped;
    const std::optional<store_file_names::StoreFileName> name = kind.make(path, skipped);
    if (!name) {
      std::cout << "[ skipped ] " << kind.label << ": " << skipped << "\n";
      continue;
    }
    if (!kind.served) {
      for (const std::string& refused : {name->path(), path}) {
        try {
          MemoryVectorStore store(stream_store_at(refused));
          ADD_FAILURE() << "opened " << refused;
        } catch (const StoreFileLinkedError& error) {
          EXPECT_EQ(error.path(), refused);
          EXPECT_NE(std::string(error.what()).find("more than one hard link"), std::string::npos) << error.what();
        }
      }
      continue;
    }
    // Few enough writes that no checkpoint runs: the acknowledged ones are in the log alone.
    const std::pair<std::string, std::string> rounds[] = {{name->path(), path}, {path, name->path()}};
    for (const auto& [written, reopened_as] : rounds) {
      SCOPED_TRACE("killed under " + written + ", reopened under " + reopened_as);
      const memory_store_stream::KilledWrites writes = memory_store_stream::write_and_kill(written, state.written(), 9, 2);
      if (HasFatalFailure()) return;
      // As an earlier version left a killed store: its log's index was kept in memory, not beside it.
      std::filesystem::remove(std::filesystem::canonical(path).string() + "-shm");
      MemoryVectorStore reopened(stream_store_at(reopened_as));
      ASSERT_TRUE(holds_a_prefix(reopened, state, writes));
      for (int i = 0; i < 3; ++i) StoreWriteStream::apply_to(reopened, state.next());
    }
    EXPECT_TRUE(memory_store_stream::holds_state_of(*std::make_unique<MemoryVectorStore>(stream_store_at(path)), state));
    EXPECT_TRUE(std::filesystem::exists(path + ".lock")) << "the earlier version's lock file was taken away";
  }
}

}  // namespace
}  // namespace mem0
