// One file-backed "memory" store file is one store whatever name a MemoryManager reaches it by:
// in one process every name of it shares the live store, across processes one holds it and
// another is refused at once naming the file; a hard link is refused, saying why. A manager
// gives the file up when it is closed or destroyed, its loop still open; an open that only reads
// leaves the store file and the history file as they were; and other programs read a live store.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/event_loop.hpp"
#include "host/hash.hpp"
#include "mem0/memory_store_writer_child.hpp"
#include "mem0/store_file_names.hpp"
#include "support/engine_roads.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace store_file_identity_test {
namespace {

namespace fs = std::filesystem;
using store_file_names::StoreFileName;
using store_file_names::StoreFileNameKind;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;
using vesk_memory::MemoryManager;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
// Far below the 10 s a busy wait on SQLite's lock took per operation: widened by time_scale() for
// a child process started on a busy machine, and kept below those 10 s so that a refusal that
// waits on the lock still fails.
const auto AT_ONCE = std::min(test_support::scaled(std::chrono::seconds(3)), std::chrono::seconds(9));

host::Task<std::vector<std::string>> add(MemoryManager& manager, std::string text) {
  std::vector<std::string> ids;
  for (const Chunk& row :
       co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = std::vector{Message::user(text)}, .infer = false}))
    ids.push_back(row.id);
  co_return ids;
}

host::Task<std::vector<std::string>> listed(MemoryManager& manager) {
  co_return test_support::sorted_contents(co_await manager.list_memories({.user_id = USER, .agent_id = AGENT}));
}

host::Task<void> delete_memory(MemoryManager& manager, std::string id) {
  co_await manager.delete_({.memory_ids = std::vector{id}, .user_id = USER, .agent_id = AGENT});
}

// The managers of a test run on one loop, open until the test ends: a loop's close releases the
// engines that ran on it, and with them the store file.
class StoreFileIdentity : public ::testing::Test {
 protected:
  ~StoreFileIdentity() override { loop.close(); }

  MemoryManager::Options options(const std::string& store_path) {
    return test_support::engine_road_options(servers, "memory", (dir.path() / "history.db").string(), store_path);
  }
  template <class T>
  T run(host::Task<T> task) {
    return loop.run_until_complete(std::move(task));
  }
  // The refusal a listing through `manager` meets, or nothing when it is answered.
  std::optional<std::string> refusal_of_a_listing(MemoryManager& manager) {
    try {
      run(listed(manager));
    } catch (const vesk_memory::MemoryOperationError& error) {
      return std::string(error.what());
    }
    return std::nullopt;
  }

  test_support::EngineRoadServers servers;
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  host::EventLoop loop;
};

std::optional<StoreFileName> made_or_skipped(const StoreFileNameKind& kind, const std::string& path) {
  std::string skipped;
  std::optional<StoreFileName> name = kind.make(path, skipped);
  if (!name) std::cout << "[ skipped ] " << kind.label << ": " << skipped << "\n";
  return name;
}

// Every name of the file, in this process: the one live store (a memory deleted through one name
// is gone through the other, one added through it is there), or a hard link refused naming why.
TEST_F(StoreFileIdentity, EveryNameOfTheFileIsTheOneStoreInThisProcess) {
  MemoryManager first(options(path));
  ASSERT_EQ(run(add(first, "alice likes tea")).size(), 1u);
  for (const StoreFileNameKind& kind : store_file_names::store_file_name_kinds()) {
    SCOPED_TRACE(kind.label);
    const std::optional<StoreFileName> name = made_or_skipped(kind, path);
    if (!name) continue;
    MemoryManager other(options(name->path()));
    if (!kind.served) {
      const std::optional<std::string> refusal = refusal_of_a_listing(other);
      ASSERT_TRUE(refusal.has_value()) << "a hard link was served";
      EXPECT_NE(refusal->find(name->path()), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find("more than one hard link"), std::string::npos) << *refusal;
      continue;
    }
    const std::vector<std::string> added = run(add(other, "alice likes " + std::string(kind.label)));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(run(listed(first)), run(listed(other)));
    run(delete_memory(first, added[0]));
    EXPECT_EQ(run(listed(other)), std::vector<std::string>{"alice likes tea"}) << "a deleted memory is back";
  }
}

host::Task<void> update_memory(MemoryManager& manager, std::string id) {
  (void)co_await manager.update({.memory_id = id, .new_content = "alice likes coffee", .user_id = USER, .agent_id = AGENT});
}

// A store file removed, renamed away or replaced while its manager has it open: the next add,
// update or delete is refused with MemoryOperationError naming the file and what happened, and
// no write is answered as done after the file went.
TEST_F(StoreFileIdentity, AWriteToAFileNoLongerTheStoreIsRefusedNamingIt) {
  struct Happening {
    const char* name;
    void (*act)(const fs::path& store, const fs::path& folder);
    const char* what;
  };
  const Happening happenings[] = {
      {"removed", [](const fs::path& store, const fs::path&) { fs::remove(store); }, "was removed"},
      {"renamed away", [](const fs::path& store, const fs::path& folder) { fs::rename(store, folder / "moved.db"); },
       "was renamed away"},
      {"replaced by a copy renamed over it",
       [](const fs::path& store, const fs::path& folder) {
         fs::copy_file(store, folder / "copy.db");
         fs::rename(folder / "copy.db", store);
       },
       "was replaced by another file at its path"},
  };
  struct Write {
    const char* name;
    // The write, given the id of the one memory stored before the file went.
    host::Task<void> (*write)(MemoryManager& manager, std::string id);
  };
  const Write writes[] = {
      {"add", [](MemoryManager& manager, std::string) -> host::Task<void> { (void)co_await add(manager, "alice likes coffee"); }},
      {"update", update_memory},
      {"delete", delete_memory},
  };
  for (const Happening& happening : happenings) {
    for (const Write& write : writes) {
      SCOPED_TRACE(std::string(write.name) + " after the file was " + happening.name);
      const fs::path folder = dir.path() / (std::string(write.name) + " " + happening.name);
      fs::create_directories(folder);
      const std::string store = (folder / "vectors.db").string();
      std::string id;
      {
        MemoryManager manager(options(store));
        const std::vector<std::string> added = run(add(manager, "alice likes tea"));
        ASSERT_EQ(added.size(), 1u);
        id = added[0];
        happening.act(store, folder);
        try {
          run(write.write(manager, id));
          ADD_FAILURE() << "a write to a file no longer the store was answered";
        } catch (const vesk_memory::MemoryOperationError& error) {
          EXPECT_NE(std::string(error.what()).find(fs::canonical(folder).string() + "/vectors.db " + happening.what),
                    std::string::npos)
              << error.what();
        }
        run(manager.aclose());
      }
      // What the file at the path holds now is the operator's doing; the refused write is in none.
      if (!fs::exists(store)) continue;
      MemoryManager reopened(options(store));
      EXPECT_EQ(run(listed(reopened)), std::vector<std::string>{"alice likes tea"});
      run(reopened.aclose());
    }
  }
}

// Every name of the file across processes: while a writer child holds it, a manager on any name
// is refused at once naming the name it was given; while a manager holds it, a child on any
// name is refused at once.
TEST_F(StoreFileIdentity, EveryNameOfTheFileIsRefusedAtOnceWhileAnotherProcessHoldsIt) {
  run_task(add(*std::make_unique<MemoryManager>(options(path)), "alice likes tea"));
  for (const StoreFileNameKind& kind : store_file_names::store_file_name_kinds()) {
    SCOPED_TRACE(kind.label);
    const std::optional<StoreFileName> name = made_or_skipped(kind, path);
    if (!name) continue;
    {
      // The hard link makes the file refused under its own name too.
      mem0::KilledWriter holder(kind.served ? path : name->path(), 0);
      if (kind.served) ASSERT_EQ(holder.next_report(), std::optional<std::int64_t>(0)) << "the child did not open the file";
      MemoryManager refused(options(name->path()));
      const auto started = std::chrono::steady_clock::now();
      const std::optional<std::string> refusal = refusal_of_a_listing(refused);
      EXPECT_LT(std::chrono::steady_clock::now() - started, AT_ONCE);
      ASSERT_TRUE(refusal.has_value()) << "served while another process holds the file";
      EXPECT_NE(refusal->find(name->path()), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find(kind.served ? "in use by another process" : "more than one hard link"), std::string::npos)
          << *refusal;
    }
    if (!kind.served) continue;
    MemoryManager holder(options(path));
    ASSERT_EQ(run(listed(holder)), std::vector<std::string>{"alice likes tea"});
    mem0::KilledWriter refused(name->path(), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(refused.next_report(), std::nullopt) << "the child opened a file this process holds";
    const int status = refused.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - started, AT_ONCE);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
}

// A manager closed with aclose() or destroyed gives the file up at once, while its loop is still
// open; the closed one opens it again for its next operation, once the other process has gone.
TEST_F(StoreFileIdentity, AnotherProcessOpensTheFileOnceItsManagerIsClosedOrGone) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "the manager destroyed" : "the manager closed");
    host::EventLoop own_loop;
    auto manager = std::make_unique<MemoryManager>(options(path));
    own_loop.run_until_complete(add(*manager, destroyed ? "alice likes cake" : "alice likes tea"));
    if (destroyed) {
      manager.reset();
    } else {
      own_loop.run_until_complete(manager->aclose());
    }
    {
      mem0::KilledWriter other(path, 0);
      EXPECT_EQ(other.next_report(), std::optional<std::int64_t>(0)) << "the file stayed held";
      EXPECT_EQ(other.finish(), 0);
    }
    if (!destroyed) {
      own_loop.run_until_complete(add(*manager, "alice likes green tea"));
      EXPECT_EQ(own_loop.run_until_complete(listed(*manager)), (std::vector<std::string>{"alice likes green tea", "alice likes tea"}));
      own_loop.run_until_complete(manager->aclose());
    }
    own_loop.close();
  }
  EXPECT_EQ(run_task(listed(*std::make_unique<MemoryManager>(options(path)))),
            (std::vector<std::string>{"alice likes cake", "alice likes green tea", "alice likes tea"}));
}

struct FileState {
  std::string sha256;
  fs::file_time_type modified;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return {host::sha256_hex(bytes), fs::last_write_time(file)};
}

// Opens that only read (a manager built, its memories listed, closed) leave the store file and
// the history file byte for byte as they were, their modification times too.
TEST_F(StoreFileIdentity, OpensThatOnlyReadLeaveTheFilesAsTheyWere) {
  const fs::path history = dir.path() / "history.db";
  {
    MemoryManager writer(options(path));
    for (const char* text : {"alice likes tea", "alice likes cake", "alice likes walks"}) run_task(add(writer, text));
  }
  const FileState store_before = state_of(path);
  const FileState history_before = state_of(history);
  for (int open = 0; open < 100; ++open) {
    MemoryManager reader(options(path));
    host::EventLoop own_loop;
    ASSERT_EQ(own_loop.run_until_complete(listed(reader)).size(), 3u);
    own_loop.run_until_complete(reader.aclose());
    own_loop.close();
  }
  EXPECT_EQ(state_of(path), store_before) << "an open that only read changed the store file";
  EXPECT_EQ(state_of(history), history_before) << "an open that only read changed the history file";
}

// Another program reads the rows of a store a manager holds open, its writes still in the log.
TEST_F(StoreFileIdentity, TheSqliteShellReadsALiveStore) {
  MemoryManager manager(options(path));
  for (const char* text : {"alice likes tea", "alice likes cake"}) run(add(manager, text));
  const std::string command = "sqlite3 -readonly '" + path + "' 'SELECT count(*) FROM vector_rows' 2>&1";
  FILE* shell = ::popen(command.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  std::array<char, 256> buffer{};
  std::string answer;
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), shell) != nullptr) answer += buffer.data();
  const int status = ::pclose(shell);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answer;
  EXPECT_EQ(answer, "2\n");
  EXPECT_EQ(run(listed(manager)).size(), 2u);
}

}  // namespace
}  // namespace store_file_identity_test
