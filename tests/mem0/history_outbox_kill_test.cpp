// The store and its history agree after a kill at any point: a child process writing as the
// engine does (history_outbox_writer.cpp) is killed with SIGKILL at points drawn from a seed the
// test prints, during 8 concurrent adders or during a 2,000-memory scope delete; the next open
// (here, after the child is gone) finds every memory present with its ADD row, every memory a
// committed delete removed with its DELETE row, and nothing of a write the store did not commit
// in either file. And a store file from before the outbox opens with every row and gains the
// table with its first write, not with an open.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mem0/memory/history_journal.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mem0 {
namespace {

constexpr std::size_t SCOPE_MEMORIES = 2000;

int run_writer(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(VESK_HISTORY_OUTBOX_WRITER)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, VESK_HISTORY_OUTBOX_WRITER, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

std::shared_ptr<MemoryVectorStore> open_store(const std::string& path) {
  return std::make_shared<MemoryVectorStore>(MemoryVectorStore::Options{.embedding_model_dims = 4, .path = path});
}

// What the two files hold once an engine has opened them (its replay done).
struct Opened {
  std::map<std::string, std::string> stored;  // id -> owner
  std::map<std::string, std::multiset<std::string>> events;  // memory id -> history events
};

Opened open_both(const std::string& store_path, const std::string& history_path) {
  auto store = open_store(store_path);
  auto db = std::make_shared<SQLiteManager>(history_path);
  HistoryJournal(store, db).replay();
  Opened opened;
  for (const OutputData& row : store->list({.filters = host::Json::object(), .limit = 1'000'000})) {
    opened.stored.emplace(row.id, row.payload->at("user_id").get<std::string>());
  }
  std::lock_guard lock(db->_lock());
  for (const sqlite::Row& row : db->connection()->execute("SELECT memory_id, event FROM history")) {
    opened.events[sqlite::as_text(row[0])].insert(sqlite::as_text(row[1]));
  }
  return opened;
}

// Adds `count` memories of `owner` as the engine does, in one insert.
void add_scope(const std::string& store_path, const std::string& history_path, const std::string& owner,
               std::size_t count) {
  auto store = open_store(store_path);
  auto db = std::make_shared<SQLiteManager>(history_path);
  HistoryJournal journal(store, db);
  std::vector<std::string> ids;
  std::vector<host::Json> payloads;
  std::vector<std::vector<float>> vectors;
  std::vector<HistoryRecord> rows;
  for (std::size_t i = 0; i < count; ++i) {
    ids.push_back(owner + "-" + std::to_string(i));
    payloads.push_back({{"data", "fact " + ids.back()}, {"user_id", owner}});
    vectors.push_back({1.0f, 2.0f, static_cast<float>(i), 1.0f});
    rows.push_back(SQLiteManager::history_row(ids.back(), std::nullopt, "fact " + ids.back(), "ADD"));
  }
  journal.carrying(rows, [&] { store->insert(vectors, payloads, ids); });
  journal.write(rows);
}

std::uint32_t test_seed() {
  if (const char* given = std::getenv("VESK_TEST_SEED")) return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

TEST(HistoryOutboxKill, StoreAndHistoryAgreeAfterAKillAtAnyPoint) {
  const std::uint32_t seed = test_seed();
  std::cout << "seed " << seed << " (VESK_TEST_SEED=" << seed << " repeats this run)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 draw(seed);
  test_support::TempDir dir;
  const std::string store_path = (dir.path() / "vectors.db").string();
  const std::string history_path = (dir.path() / "history.db").string();
  const std::vector<std::string> phases{"commit", "stored", "moved"};
  constexpr int ROUNDS = 32;  // every fourth a scope delete
  for (int round = 0; round < ROUNDS; ++round) {
    const bool scope_delete = round % 4 == 3;
    const std::string phase = phases[draw() % phases.size()];
    const long kill_at = scope_delete ? 1 : 1 + static_cast<long>(draw() % 40);
    const std::string owner = "scope" + std::to_string(round);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", round " << round << ", "
                                    << (scope_delete ? "scope delete" : "8 adders") << " killed at " << phase
                                    << " of write " << kill_at);
    if (scope_delete) add_scope(store_path, history_path, owner, SCOPE_MEMORIES);
    const int status = scope_delete
                           ? run_writer({store_path, history_path, "delete", owner, std::to_string(kill_at), phase})
                           : run_writer({store_path, history_path, "add", "8", std::to_string(kill_at), phase});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended otherwise: " << status;

    const Opened opened = open_both(store_path, history_path);
    for (const auto& [id, owner_of] : opened.stored) {
      const auto events = opened.events.find(id);
      ASSERT_NE(events, opened.events.end()) << "memory " << id << " is stored with no history";
      ASSERT_EQ(events->second, (std::multiset<std::string>{"ADD"})) << "memory " << id;
    }
    for (const auto& [id, events] : opened.events) {
      if (opened.stored.contains(id)) continue;
      // Gone: only by a delete the store committed, whose row is there once.
      ASSERT_EQ(events, (std::multiset<std::string>{"ADD", "DELETE"})) << "memory " << id << " is not stored";
    }
    if (scope_delete) {
      std::size_t left = 0;
      for (const auto& [id, owner_of] : opened.stored) left += owner_of == owner ? 1 : 0;
      EXPECT_TRUE(left == 0 || left == SCOPE_MEMORIES) << left << " of the scope's memories left";
      EXPECT_EQ(left == 0, phase != "commit") << "a delete killed before its commit left nothing, or one after it all";
    }
  }
}

TEST(HistoryOutbox, AStoreFileFromBeforeTheOutboxKeepsItsRowsAndGainsTheTableWithItsFirstWrite) {
  test_support::TempDir dir;
  const std::string store_path = (dir.path() / "vectors.db").string();
  const std::string history_path = (dir.path() / "history.db").string();
  add_scope(store_path, history_path, "old", 3);
  auto has_outbox = [&] {
    return sqlite::as_int(sqlite::connect(store_path)
                              ->execute("SELECT count(*) FROM sqlite_master WHERE name = 'history_outbox'")
                              .begin()
                              ->at(0)) == 1;
  };
  sqlite::connect(store_path)->execute("DROP TABLE history_outbox");  // as a file written before it
  ASSERT_FALSE(has_outbox());

  {
    const Opened opened = open_both(store_path, history_path);
    EXPECT_EQ(opened.stored.size(), 3u);
    EXPECT_EQ(opened.events.size(), 3u);
  }
  EXPECT_FALSE(has_outbox()) << "an open that only reads made the table";

  auto store = open_store(store_path);
  auto db = std::make_shared<SQLiteManager>(history_path);
  HistoryJournal journal(store, db);
  const std::vector<HistoryRecord> rows{SQLiteManager::history_row("old-0", "fact old-0", std::nullopt, "DELETE")};
  journal.carrying(rows, [&] { store->delete_("old-0"); });
  journal.write(rows);
  EXPECT_TRUE(has_outbox());
  EXPECT_EQ(store->size(), 2u);
  EXPECT_EQ(db->get_history("old-0").size(), 2u);
}

// The rows of the outbox, by id.
std::set<std::string> outbox_ids(const std::string& store_path) {
  std::set<std::string> ids;
  for (const sqlite::Row& row : sqlite::connect(store_path)->execute("SELECT id FROM history_outbox")) {
    ids.insert(sqlite::as_text(row[0]));
  }
  return ids;
}

// History rows the retention pass deleted stay deleted: the outbox forgets a row once it is moved,
// so no later open moves it back, whether the row was moved by its write or, left behind by an
// earlier version (which dropped moved rows only at the store's next write), by an open's replay.
TEST(HistoryOutbox, RowsTheRetentionDeletedStayDeletedThroughOpensAndWrites) {
  for (const bool left_by_an_earlier_version : {false, true}) {
    SCOPED_TRACE(left_by_an_earlier_version ? "rows left in the outbox by an earlier version" : "rows of today's writes");
    test_support::TempDir dir;
    const std::string store_path = (dir.path() / "vectors.db").string();
    const std::string history_path = (dir.path() / "history.db").string();
    add_scope(store_path, history_path, "old", 3);
    EXPECT_TRUE(outbox_ids(store_path).empty()) << "a moved row stayed in the outbox";
    if (left_by_an_earlier_version) {
      // As an earlier version left them: moved to the history, still in the outbox.
      auto store_file = sqlite::connect(store_path);
      auto history_file = sqlite::connect(history_path);
      for (const sqlite::Row& row : history_file->execute("SELECT * FROM history")) {
        sqlite::Params params{HistoryOutbox::history_key(history_path), "mem0"};
        for (const sqlite::SqlValue& value : history_params(history_record(row))) params.push_back(value);
        store_file->execute(
            "INSERT INTO history_outbox (history, collection, id, memory_id, old_memory, new_memory, event, "
            "created_at, updated_at, is_deleted, actor_id, role) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            params);
      }
      ASSERT_EQ(outbox_ids(store_path).size(), 3u);
      open_both(store_path, history_path);  // its replay moves them again: already there
      EXPECT_TRUE(outbox_ids(store_path).empty()) << "a replayed row stayed in the outbox";
    }
    // The retention pass deletes the old rows from the history.
    sqlite::connect(history_path)->execute("DELETE FROM history WHERE memory_id LIKE 'old-%'");

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("open " + std::to_string(round));
      const Opened opened = open_both(store_path, history_path);
      for (const auto& [id, events] : opened.events) {
        EXPECT_FALSE(id.starts_with("old-")) << "a deleted history row of " << id << " came back";
        EXPECT_EQ(events, (std::multiset<std::string>{"ADD"})) << id;
      }
      EXPECT_EQ(opened.events.size(), static_cast<std::size_t>(round));
      add_scope(store_path, history_path, "new" + std::to_string(round), 1);
    }
    EXPECT_TRUE(outbox_ids(store_path).empty());
  }
}

}  // namespace
}  // namespace mem0
