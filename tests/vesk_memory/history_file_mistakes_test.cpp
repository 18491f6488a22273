// A store file reopened with another history file, or with none, is named at the engine's build
// (one warning naming both files), and history() of a memory that shows no change there says why;
// the same history file reached by another name, a store copied together with its history, and a
// store written since with the new history file are all quiet.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace history_file_mistakes_test {
namespace {

namespace fs = std::filesystem;
using test_support::engine_road_options;
using test_support::LogCapture;
using test_support::run_task;
using vesk_core::LogLevel;

// Writing and reading share this one pair of ids, so an empty history cannot come from asking as a
// different user or agent.
constexpr const char* FILE_USER = "file-user";
constexpr const char* FILE_AGENT = "file-agent";
using Events = std::vector<std::string>;

// Adds a memory and rewrites it; answers its id.
host::Task<std::string> add_and_update(MemoryManager& manager) {
  const auto added = co_await manager.add({.user_id = FILE_USER,
                                           .agent_id = FILE_AGENT,
                                           .messages = std::vector<vesk_inference::Message>{
                                               vesk_inference::Message::user("likes tea")},
                                           .infer = false});
  // Calling front() on an empty vector is undefined, so an add that answers nothing yields an
  // empty id instead.
  const std::string id = added.empty() ? std::string() : added.front().id;
  (void)co_await manager.update(
      {.memory_id = id, .new_content = "likes green tea", .user_id = FILE_USER, .agent_id = FILE_AGENT});
  // Closing is awaited before the id is answered, because the callers go on to copy, rename, link
  // or reopen the files this manager was using.
  co_await manager.aclose();
  co_return id;
}

// The id is taken by value so that it lives in the coroutine's frame across suspensions. The
// manager is only referenced, so the caller must keep it alive until the task has finished. Events
// keep the order in which history() gave them.
host::Task<Events> events_of(MemoryManager& manager, std::string memory_id) {
  Events events;
  for (const auto& change :
       co_await manager.history({.memory_id = memory_id, .user_id = FILE_USER, .agent_id = FILE_AGENT}))
    events.push_back(change.event);
  co_await manager.aclose();
  co_return events;
}

// What one manager opening the store says: its build's warning about the history file, the
// memory's history, and the warning of a history that showed no change.
struct Opened {
  // Kept as a list, not a flag, so that a warning given twice fails the comparison as surely as a
  // missing one.
  std::vector<std::string> build_warnings;
  Events events;
  std::vector<std::string> empty_history_warnings;
};

// rfind with start 0 can match only at the beginning of the text. That matters because a
// memory_history_empty warning quotes the build's warning as its cause: a search anywhere in the
// text would count it as a second "The memory store file" warning.
std::vector<std::string> starting_with(const LogCapture& logs, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& text : logs.texts(LogLevel::warning))
    if (text.rfind(prefix, 0) == 0) found.push_back(text);
  return found;
}

// GoogleTest makes a new fixture for each test, so each starts with an empty folder. Within one
// test the folder is shared, and files written by one call are still there for the next.
class HistoryFileMistakes : public ::testing::Test {
 protected:
  // The folder is canonicalised so that the expected paths match those in the warnings even when
  // the temporary folder is itself reached through a link. The name is appended afterwards, since
  // canonical() fails on a path that does not exist yet, and because a link such as "e-link" must
  // stay unresolved.
  std::string at(const std::string& name) const { return (fs::canonical(dir.path()) / name).string(); }

  // An empty `history` stands for an unset conversation_store_path. The manager is gone when this
  // returns, so the next one opens the files on its own.
  std::string write_with(const std::string& store, const std::optional<std::string>& history) {
    MemoryManager manager(engine_road_options(servers, "memory", history, store));
    return run_task(add_and_update(manager));
  }

  Opened open_with(const std::string& store, const std::optional<std::string>& history, const std::string& id) {
    // Set up before the manager exists, so the warning of its build is caught, and local to the
    // call, so each opening counts only its own warnings.
    LogCapture logs;
    Opened opened;
    {
      // The inner block destroys the manager before the logs are read, so what it logs up to its
      // end is included.
      MemoryManager manager(engine_road_options(servers, "memory", history, store));
      opened.events = run_task(events_of(manager, id));
    }
    opened.build_warnings = starting_with(logs, "The memory store file");
    opened.empty_history_warnings = starting_with(logs, "memory_history_empty");
    return opened;
  }

  // Members are destroyed in reverse order: the folder goes first, then the servers, then the
  // environment they were created in.
  test_support::LoopbackManagerEnv env;
  test_support::EngineRoadServers servers;
  test_support::TempDir dir;
};

// Each mistake, and each set-up that is none, with what the reopening manager says.
TEST_F(HistoryFileMistakes, EachReopeningSaysWhetherItsHistoryIsTheStores) {
  struct Case {
    const char* name;
    // Writes the memory, prepares the files; answers the store and the history the second
    // manager opens, and the id.
    std::function<std::tuple<std::string, std::optional<std::string>, std::string>()> arrange;
    Events events;
    // The build's warning (none when empty); history()'s warning carries it as its cause.
    std::function<std::string()> warning;
  };
  // What write_with leaves behind for one memory: the add, then the update. A case expects either
  // this whole history or nothing.
  const Events both{"ADD", "UPDATE"};
  // The arrange functions capture this by reference and overwrite it. Each also returns a copy in
  // its tuple, so the loop does not depend on what a later case stores here.
  std::string id;
  // The cases run in one temporary folder, so each keeps to paths under its own letter. Reusing a
  // letter would let a case find the store or history of an earlier one.
  const std::vector<Case> cases{
      {"another history file",
       [&] {
         id = write_with(at("a/store.db"), at("a/history.db"));
         return std::make_tuple(at("a/store.db"), std::optional<std::string>(at("a/other.db")), id);
       },
       {},
       [&] {
         return "The memory store file '" + at("a/store.db") + "' was written with the history file '" +
                at("a/history.db") + "', and this manager's history file is '" + at("a/other.db") +
                "', another file: history() shows no change recorded in '" + at("a/history.db") +
                "'; set conversation_store_path to '" + at("a/history.db") + "' to see them";
       }},
      {"no history file (conversation_store_path unset)",
       [&] {
         id = write_with(at("b/store.db"), at("b/history.db"));
         return std::make_tuple(at("b/store.db"), std::optional<std::string>(), id);
       },
       {},
       [&] {
         return "The memory store file '" + at("b/store.db") + "' was written with the history file '" +
                at("b/history.db") +
                "', and this manager has none (conversation_store_path is unset): history() shows no change made "
                "before now; set conversation_store_path to '" +
                at("b/history.db") + "' to see them";
       }},
      {"written with none, reopened with a history file",
       [&] {
         // No file ever held these changes, so the expected warning names no earlier history file
         // and gives no advice to set conversation_store_path.
         id = write_with(at("c/store.db"), std::nullopt);
         return std::make_tuple(at("c/store.db"), std::optional<std::string>(at("c/history.db")), id);
       },
       {},
       [&] {
         return "The memory store file '" + at("c/store.db") +
                "' was last written with no history file (conversation_store_path unset: its changes were kept in "
                "memory only), and this manager's history file is '" +
                at("c/history.db") + "': history() shows no change made before now";
       }},
      {"the store copied alone to a new folder",
       [&] {
         id = write_with(at("d/store.db"), at("d/history.db"));
         // copy_file does not create missing parent folders.
         fs::create_directories(at("d2"));
         fs::copy_file(at("d/store.db"), at("d2/store.db"));
         // Leaves the history path recorded with the store pointing nowhere, which the expected
         // wording "no longer exists" depends on.
         fs::remove_all(at("d"));
         return std::make_tuple(at("d2/store.db"), std::optional<std::string>(at("d2/history.db")), id);
       },
       {},
       [&] {
         return "The memory store file '" + at("d2/store.db") + "' was written with the history file '" +
                at("d/history.db") + "', which no longer exists, and this manager's history file '" +
                at("d2/history.db") +
                "' holds no change of its memories: history() shows no change made before now; set "
                "conversation_store_path to where '" +
                at("d/history.db") + "' went to see them";
       }},
      {"the same history file through a linked folder",
       [&] {
         id = write_with(at("e/store.db"), at("e/history.db"));
         // The two history paths differ as text but lead to one file, so comparing the strings
         // would give a false warning.
         fs::create_directory_symlink(at("e"), at("e-link"));
         return std::make_tuple(at("e/store.db"), std::optional<std::string>(at("e-link/history.db")), id);
       },
       both, [] { return std::string(); }},
      {"the same history file by a second name (a hard link)",
       [&] {
         id = write_with(at("h/store.db"), at("h/history.db"));
         // Resolving links does not help here: both names are real paths of the same file, and
         // only the file's identity shows that they are one.
         fs::create_hard_link(at("h/history.db"), at("h/alias.db"));
         return std::make_tuple(at("h/store.db"), std::optional<std::string>(at("h/alias.db")), id);
       },
       both, [] { return std::string(); }},
      {"the store and its history copied together to a new folder",
       [&] {
         id = write_with(at("f/store.db"), at("f/history.db"));
         // The recorded history path is gone, as in the case of the store copied alone, but here
         // the history file that is opened holds the memory's changes. That is what keeps the
         // manager quiet.
         fs::rename(at("f"), at("f2"));
         return std::make_tuple(at("f2/store.db"), std::optional<std::string>(at("f2/history.db")), id);
       },
       both, [] { return std::string(); }},
      {"a backup of the store and its history restored to another folder, the originals still there",
       [&] {
         id = write_with(at("r/store.db"), at("r/history.db"));
         fs::create_directories(at("r2"));
         // The recorded history file still exists and is a different file from the one opened,
         // just as in the first case. The contents make the difference: the restored history holds
         // this memory's changes, so a check of paths alone would warn wrongly.
         fs::copy_file(at("r/store.db"), at("r2/store.db"));
         fs::copy_file(at("r/history.db"), at("r2/history.db"));
         return std::make_tuple(at("r2/store.db"), std::optional<std::string>(at("r2/history.db")), id);
       },
       both, [] { return std::string(); }},
      {"written since with the new history file",
       [&] {
         (void)write_with(at("g/store.db"), at("g/history.db"));
         // This second write adds another memory, and its id is the one looked up. The first
         // memory's changes stay in g/history.db, so its id is dropped.
         id = write_with(at("g/store.db"), at("g/new.db"));
         return std::make_tuple(at("g/store.db"), std::optional<std::string>(at("g/new.db")), id);
       },
       both, [] { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [store, history, memory_id] = c.arrange();
    const Opened opened = open_with(store, history, memory_id);
    EXPECT_EQ(opened.events, c.events);
    const std::string warning = c.warning();
    if (warning.empty()) {
      EXPECT_EQ(opened.build_warnings, std::vector<std::string>{});
      EXPECT_EQ(opened.empty_history_warnings, std::vector<std::string>{});
    } else {
      EXPECT_EQ(opened.build_warnings, std::vector<std::string>{warning});
      // The cause must be the build's warning word for word, so whoever asks for the history gets
      // the same advice as whoever reads the start-up log.
      EXPECT_EQ(opened.empty_history_warnings,
                std::vector<std::string>{"memory_history_empty memory_id=" + memory_id + " cause=" + warning});
    }
  }
}

// The warning is given until the store is written with the new history file, not after.
TEST_F(HistoryFileMistakes, TheWarningEndsOnceTheStoreIsWrittenWithTheNewHistory) {
  const std::string first = write_with(at("store.db"), at("history.db"));
  // Opened twice on purpose: building a manager and reading a history must not count as writing
  // the store, or the second opening would already be silent.
  EXPECT_EQ(open_with(at("store.db"), at("other.db"), first).build_warnings.size(), 1u);
  EXPECT_EQ(open_with(at("store.db"), at("other.db"), first).build_warnings.size(), 1u);
  // Adds a second memory with other.db as the history file. From here on the store belongs with
  // other.db, though the first memory's changes are still only in history.db.
  const std::string second = write_with(at("store.db"), at("other.db"));
  const Opened opened = open_with(at("store.db"), at("other.db"), second);
  EXPECT_TRUE(opened.build_warnings.empty());
  // The parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(opened.events, (Events{"ADD", "UPDATE"}));
  // The first memory's changes are in the first history: said so, without the build's warning.
  EXPECT_EQ(open_with(at("store.db"), at("other.db"), first).empty_history_warnings,
            std::vector<std::string>{"memory_history_empty memory_id=" + first + " cause=the history file '" +
                                     at("other.db") +
                                     "' holds no change of it: its changes were recorded with another history file "
                                     "or with none (conversation_store_path unset), or history retention removed "
                                     "them"});
}

}  // namespace
}  // namespace history_file_mistakes_test
}  // namespace vesk_memory
