// A store file restored without its history file, or a history file without its store, named by
// the next engine built on the pair (both files, the backup, what to restore), from the record
// the restore leaves beside the store; pairs restored whole in either order, pairs never
// restored, and files of earlier versions (no record) open without a word, and a damaged record
// is named and never stops the open.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/file_restore.hpp"
#include "mem0/vector_stores/restore_record.hpp"
#include "support/log_capture.hpp"
#include "support/mem0_engine.hpp"

namespace mem0 {
namespace memory_store_restore_pair_test {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::mem0_engine::EngineHarness;

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> warnings_with(const LogCapture& logs, const std::string& key) {
  std::vector<std::string> found;
  for (const std::string& text : logs.texts(vesk_core::LogLevel::warning))
    if (text.find(key) != std::string::npos) found.push_back(text);
  return found;
}

// A store file and its history file written by the engine (so the store records its history
// file), their backups taken with one memory in them, and a second memory written after.
class RestorePair : public ::testing::Test {
 public:
  RestorePair() {
    fs::create_directories(folder / "backups");
    write_memory(store, history, "likes tea");
    fs::copy_file(store, store_backup);
    fs::copy_file(history, history_backup);
    write_memory(store, history, "likes coffee");
  }

  host::Value config_of(const std::string& store_file, const std::string& history_file) const {
    host::Value config = h.config(history_file);
    config["vector_store"]["config"]["path"] = store_file;
    return config;
  }

  void write_memory(const std::string& store_file, const std::string& history_file, const std::string& text) const {
    const auto engine = AsyncMemory::from_config(config_of(store_file, history_file));
    (void)test_support::run_task(engine->add(test_support::mem0_engine::add_args(
        host::Value::list({test_support::mem0_engine::message("user", text)}), "u1", false)));
  }

  // The warnings the build of an engine on the pair logs, and the memories it lists.
  struct Opened {
    std::vector<std::string> unpaired;
    std::vector<std::string> unreadable;
    std::size_t memories = 0;
  };
  Opened open_pair(const std::string& store_file, const std::string& history_file) const {
    LogCapture logs;
    Opened opened;
    const auto engine = AsyncMemory::from_config(config_of(store_file, history_file));
    const host::Json listed = test_support::run_task(engine->get_all(
        host::Value::map({{"filters", host::Value::map({{"user_id", "u1"}})}})));
    opened.memories = listed.at("results").size();
    opened.unpaired = warnings_with(logs, "database_restore_unpaired");
    opened.unreadable = warnings_with(logs, "database_restore_record_unreadable");
    return opened;
  }

  void restore_store() const {
    restore_database_file(store_backup, store, {.kind = RestoredFile::Kind::store});
  }
  void restore_history() const {
    restore_database_file(history_backup, history, {.kind = RestoredFile::Kind::history, .other_file = store});
  }

  EngineHarness h;
  const fs::path folder = fs::canonical(h.dir.path());
  const std::string store = (folder / "vectors.db").string();
  const std::string history = (folder / "history.db").string();
  const std::string store_backup = (folder / "backups" / "vectors.db").string();
  const std::string history_backup = (folder / "backups" / "history.db").string();
  const std::string record = store + detail::STORE_RESTORE_RECORD_SUFFIX;
};

// Each way a pair is restored, or not, and what the next open says of it.
TEST_F(RestorePair, TheNextOpenNamesAPairRestoredByHalfAndNothingElse) {
  enum class Named { nothing, store_restored, history_restored };
  struct Case {
    const char* name;
    std::function<void(RestorePair&)> restore;
    Named named;
    std::size_t memories;  // what the store lists after
    bool record_left;
  };
  const std::vector<Case> cases{
      {"neither restored", [](RestorePair&) {}, Named::nothing, 2, false},
      {"the store alone", [](RestorePair& p) { p.restore_store(); }, Named::store_restored, 1, true},
      {"the history alone", [](RestorePair& p) { p.restore_history(); }, Named::history_restored, 2, true},
      {"the store, then the history",
       [](RestorePair& p) {
         p.restore_store();
         p.restore_history();
       },
       Named::nothing, 1, false},
      {"the history, then the store",
       [](RestorePair& p) {
         p.restore_history();
         p.restore_store();
       },
       Named::nothing, 1, false},
      {"the store with a history file found elsewhere, then its own history",
       [](RestorePair& p) {
         const std::string elsewhere = (p.folder / "elsewhere.db").string();
         fs::copy_file(p.history_backup, elsewhere, fs::copy_options::overwrite_existing);
         restore_database_file(p.store_backup, p.store, {.kind = RestoredFile::Kind::store, .other_file = elsewhere});
         p.restore_history();
       },
       Named::nothing, 1, false},
      {"the store, then the history not naming its store",
       [](RestorePair& p) {
         p.restore_store();
         restore_database_file(p.history_backup, p.history, {.kind = RestoredFile::Kind::history});
       },
       Named::nothing, 1, true},
      {"the history restored by hand after the store",
       [](RestorePair& p) {
         p.restore_store();
         fs::remove(p.history + "-wal");
         fs::remove(p.history + "-shm");
         fs::copy_file(p.history_backup, p.history + ".restoring");
         fs::rename(p.history + ".restoring", p.history);
       },
       Named::nothing, 1, true},
      {"both, then the store again",
       [](RestorePair& p) {
         p.restore_store();
         p.restore_history();
         p.restore_store();
       },
       Named::store_restored, 1, true},
      {"both, then the history again",
       [](RestorePair& p) {
         p.restore_history();
         p.restore_store();
         p.restore_history();
       },
       Named::history_restored, 1, true},
      {"files of an earlier version: restored by hand, no record",
       [](RestorePair& p) {
         for (const std::string& file : {p.store, p.history}) {
           fs::remove(file + "-wal");
           fs::remove(file + "-shm");
         }
         fs::copy_file(p.store_backup, p.store, fs::copy_options::overwrite_existing);
       },
       Named::nothing, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestorePair& pair = *this;
    // Each case from the files as the fixture left them.
    for (const std::string& file : {store, history}) {
      fs::remove(file + "-wal");
      fs::remove(file + "-shm");
    }
    fs::remove(record);
    const std::string store_now = (folder / "now" / "vectors.db").string();
    const std::string history_now = (folder / "now" / "history.db").string();
    if (!fs::exists(store_now)) {
      fs::create_directories(folder / "now");
      fs::copy_file(store, store_now);
      fs::copy_file(history, history_now);
    } else {
      fs::remove(store);
      fs::remove(history);
      fs::copy_file(store_now, store);
      fs::copy_file(history_now, history);
    }
    c.restore(pair);
    // The record stays outside the restored files.
    if (c.named == Named::store_restored) EXPECT_EQ(bytes_of(store), bytes_of(store_backup));
    if (c.named == Named::history_restored) EXPECT_EQ(bytes_of(history), bytes_of(history_backup));
    EXPECT_EQ(fs::exists(record), c.record_left);

    const Opened opened = open_pair(store, history);
    EXPECT_EQ(opened.memories, c.memories);
    EXPECT_TRUE(opened.unreadable.empty());
    if (c.named == Named::nothing) {
      EXPECT_TRUE(opened.unpaired.empty()) << opened.unpaired.front();
      continue;
    }
    ASSERT_EQ(opened.unpaired.size(), 1u);
    const std::string& warning = opened.unpaired.front();
    const bool store_restored = c.named == Named::store_restored;
    for (const std::string& named :
         {"store=" + store, "history=" + history, "backup=" + (store_restored ? store_backup : history_backup),
          std::string(store_restored ? "restore the history file" : "restore the store file") + " from the backup taken with " +
              (store_restored ? store_backup : history_backup),
          "remove " + record})
      EXPECT_NE(warning.find(named), std::string::npos) << named << "\n" << warning;
    // It stands until the other file is restored.
    EXPECT_EQ(open_pair(store, history).unpaired.size(), 1u);
    if (store_restored) {
      restore_history();
    } else {
      restore_store();
    }
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(open_pair(store, history).unpaired.empty());
  }
}

// A record that cannot be read is named and ignored: the engine opens and answers.
TEST_F(RestorePair, ADamagedRecordIsNamedAndTheOpenGoesOn) {
  restore_store();
  const std::vector<std::pair<const char*, std::string>> damaged{
      {"cut short", bytes_of(record).substr(0, bytes_of(record).size() / 2)},
      {"empty", ""},
      {"another shape", R"({"restored": "everything", "file": 7})"},
      {"far too large", std::string(200 * 1024, '{')},
  };
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
    const Opened opened = open_pair(store, history);
    EXPECT_EQ(opened.memories, 1u);
    EXPECT_TRUE(opened.unpaired.empty());
    ASSERT_EQ(opened.unreadable.size(), 1u);
    EXPECT_NE(opened.unreadable.front().find("record=" + record), std::string::npos) << opened.unreadable.front();
  }
  // A record that is a folder is no record either.
  fs::remove(record);
  fs::create_directories(record);
  const Opened opened = open_pair(store, history);
  EXPECT_EQ(opened.memories, 1u);
  EXPECT_EQ(opened.unreadable.size(), 1u);
}

// The record belongs to the pair the restore named: a history file shared with a second store is
// checked against the store named at its restore alone, and a store opened with another history
// file than its pair's is not warned about the pair.
TEST_F(RestorePair, TheRecordBelongsToThePairItNames) {
  const std::string second_store = (folder / "second.db").string();
  write_memory(second_store, history, "likes juice");
  restore_history();
  EXPECT_EQ(open_pair(store, history).unpaired.size(), 1u);
  EXPECT_TRUE(open_pair(second_store, history).unpaired.empty());
  EXPECT_TRUE(open_pair(store, (folder / "other-history.db").string()).unpaired.empty());
}

}  // namespace memory_store_restore_pair_test
}  // namespace mem0
