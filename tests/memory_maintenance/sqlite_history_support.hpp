// Shared fixtures of the SQLite history retention tests: an engine history database on a WAL
// file, a connection that records and can intercept its operations, a lock that can hold back
// an acquisition, and a signal a worker thread can raise on the test's event loop.
//
//   HistoryFile db;                                  // engine schema, WAL, on a temp file
//   db.insert_history({"h1", "h2"});
//   auto conn = std::make_shared<RecordingConnection>(db.path);
//   auto store = db.store(conn);
//   store.run({.retention_days = 1});
//   EXPECT_EQ(conn->statements(), ...);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/event_loop.hpp"
#include "host/sync.hpp"
#include "mem0/memory/storage.hpp"
#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/store.hpp"

namespace vesk_memory::memory_maintenance::testing_support {

// A history file as an earlier version made it (auto_vacuum off), with `rows` rows of a few
// hundred bytes, one of them of the memory "m-before".
inline void write_earlier_history_file(const std::string& path, int rows) {
  auto earlier = sqlite::connect(path, std::chrono::seconds(5));
  earlier->execute("PRAGMA journal_mode=WAL");
  earlier->execute(
      "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
      "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
  const std::string text(400, 'x');
  std::vector<sqlite::Params> params;
  params.reserve(rows);
  for (int i = 0; i < rows; ++i)
    params.push_back({"h" + std::to_string(i), i == 0 ? std::string("m-before") : "m" + std::to_string(i % 500),
                      text + std::to_string(i), std::string("ADD")});
  earlier->execute("BEGIN");
  earlier->executemany("INSERT INTO history (id, memory_id, new_memory, event) VALUES (?, ?, ?, ?)", params);
  earlier->commit();
  earlier->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  earlier->close();
}

// A real connection that records every operation ("<sql>" for execute and executemany,
// "commit()", "rollback()", "close()", "interrupt()") and lets a hook act before each one.
// The hook gets the operation's text and its 1-based number; it may throw, block or kill.
class RecordingConnection : public sqlite::Connection {
 public:
  using Hook = std::function<void(const std::string& operation, int number)>;

  explicit RecordingConnection(const std::string& path,
                               std::chrono::milliseconds busy_timeout = std::chrono::seconds(5))
      : sqlite::Connection(path, busy_timeout) {}

  void set_hook(Hook hook) {
    std::lock_guard guard(_mutex);
    _hook = std::move(hook);
  }

  sqlite::Cursor execute(std::string_view sql, const sqlite::Params& params = {}) override {
    _before(std::string(sql));
    return sqlite::Connection::execute(sql, params);
  }
  sqlite::Cursor executemany(std::string_view sql, const std::vector<sqlite::Params>& param_sets) override {
    _before(std::string(sql));
    return sqlite::Connection::executemany(sql, param_sets);
  }
  void commit() override {
    _before("commit()");
    sqlite::Connection::commit();
  }
  void rollback() override {
    _before("rollback()");
    sqlite::Connection::rollback();
  }
  void close() override {
    _record("close()");
    sqlite::Connection::close();
  }
  void interrupt() override {
    _record("interrupt()");
    sqlite::Connection::interrupt();
  }

  std::vector<std::string> operations() const {
    std::lock_guard guard(_mutex);
    return _operations;
  }
  void clear() {
    std::lock_guard guard(_mutex);
    _operations.clear();
  }

 private:
  int _record(const std::string& operation) {
    std::lock_guard guard(_mutex);
    _operations.push_back(operation);
    return static_cast<int>(_operations.size());
  }
  void _before(const std::string& operation) {
    const int number = _record(operation);
    Hook hook;
    {
      std::lock_guard guard(_mutex);
      hook = _hook;
    }
    if (hook) hook(operation, number);
  }

  mutable std::mutex _mutex;
  std::vector<std::string> _operations;
  Hook _hook;
};

// A one-shot gate between threads: open() releases every wait(), now and later.
class Gate {
 public:
  void open() {
    {
      std::lock_guard guard(_mutex);
      _open = true;
    }
    _changed.notify_all();
  }
  void wait() {
    std::unique_lock guard(_mutex);
    _changed.wait(guard, [this] { return _open; });
  }
  // Whether it opened within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock guard(_mutex);
    return _changed.wait_for(guard, limit, [this] { return _open; });
  }
  bool is_open() const {
    std::lock_guard guard(_mutex);
    return _open;
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _open = false;
};

// A host::Event of the test's loop that any thread may set.
class LoopSignal {
 public:
  explicit LoopSignal(host::EventLoop& loop) : _loop(loop) {}
  // Thread-safe.
  void set() { _loop.submit(_set()); }
  host::Task<void> wait() { return _event.wait(); }

 private:
  host::Task<void> _set() {
    _event.set();
    co_return;
  }
  host::EventLoop& _loop;
  host::Event _event;
};

// A lock whose `number`-th acquisition first calls `before` on the acquiring thread.
class HookedLock : public SQLiteConnectionLock {
 public:
  HookedLock(std::shared_ptr<std::mutex> mutex, int number, std::function<void()> before)
      : SQLiteConnectionLock(mutex, *mutex), _number(number), _before(std::move(before)) {}

  void lock() override {
    if (++_acquisitions == _number) _before();
    SQLiteConnectionLock::lock();
  }

 private:
  const int _number;
  std::function<void()> _before;
  std::atomic<int> _acquisitions{0};
};

// Reads a history file through connections of the test's own.
class HistoryReader {
 public:
  explicit HistoryReader(std::string path) : path(std::move(path)) {}

  // Runs one statement on a new connection.
  sqlite::Cursor sql(std::string_view statement, const sqlite::Params& params = {}) const {
    auto conn = sqlite::connect(path);
    return conn->execute(statement, params);
  }

  std::map<std::string, std::string> lifecycle() const {
    return text_pairs("SELECT history_id, recorded_at FROM vesk_memory_history_lifecycle");
  }
  std::map<std::string, std::string> state() const {
    return text_pairs("SELECT state_key, state_value FROM vesk_memory_history_lifecycle_state");
  }
  std::vector<std::string> history_ids() const {
    std::vector<std::string> values;
    for (const sqlite::Row& row : sql("SELECT id FROM history ORDER BY id")) values.push_back(sqlite::as_text(row[0]));
    return values;
  }
  // "type:name" of the companion objects present, sorted.
  std::vector<std::string> companion_objects() const {
    std::vector<std::string> names;
    for (const sqlite::Row& row : sql("SELECT type || ':' || name FROM sqlite_master WHERE name LIKE "
                                      "'vesk_memory_history_lifecycle%' ORDER BY 1"))
      names.push_back(sqlite::as_text(row[0]));
    return names;
  }
  std::int64_t count(std::string_view table) const {
    return sqlite::as_int(sql("SELECT count(*) FROM " + std::string(table)).fetchone()->at(0));
  }

  const std::string path;

 private:
  std::map<std::string, std::string> text_pairs(std::string_view statement) const {
    std::map<std::string, std::string> pairs;
    for (const sqlite::Row& row : sql(statement)) pairs[sqlite::as_text(row[0])] = sqlite::as_text(row[1]);
    return pairs;
  }
};

struct TempDirHolder {
  test_support::TempDir dir;
};

// The engine's history database on a fresh WAL file, with the engine's own connection.
struct HistoryFile : TempDirHolder, HistoryReader {
  HistoryFile() : HistoryReader((dir.path() / "history.db").string()) {}

  std::shared_ptr<mem0::SQLiteManager> engine = std::make_shared<mem0::SQLiteManager>(path);
  std::shared_ptr<SQLiteConnectionLock> lock = std::make_shared<SQLiteConnectionLock>(engine);

  // A store over `connection` (default: the engine's own) under the engine's lock.
  Mem0SQLiteHistoryRetentionStore store(std::shared_ptr<SQLiteConnection> connection = nullptr) const {
    return Mem0SQLiteHistoryRetentionStore(
        {.connection = connection ? connection : engine->connection(), .lock = lock, .database_path = path});
  }

  // Inserts history rows with these ids in one transaction of the engine's connection.
  void insert_history(const std::vector<std::string>& ids) const {
    std::lock_guard guard(engine->_lock());
    auto& conn = *engine->connection();
    conn.execute("BEGIN");
    std::vector<sqlite::Params> rows;
    for (const std::string& id : ids) rows.push_back({id, std::string("m"), std::string("ADD")});
    conn.executemany("INSERT INTO history (id, memory_id, event) VALUES (?, ?, ?)", rows);
    conn.commit();
  }

  // `count` ids from `first` on: "h000000", "h000001", ... (text order = number order).
  static std::vector<std::string> ids(int count, int first = 0, std::string_view prefix = "h") {
    std::vector<std::string> values;
    char buffer[32];
    for (int i = first; i < first + count; ++i) {
      std::snprintf(buffer, sizeof buffer, "%06d", i);
      values.push_back(std::string(prefix) + buffer);
    }
    return values;
  }
};

// A UTC instant from its fields.
inline host::UtcTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  using namespace std::chrono;
  return host::UtcTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                       microseconds{us}};
}

}  // namespace vesk_memory::memory_maintenance::testing_support
