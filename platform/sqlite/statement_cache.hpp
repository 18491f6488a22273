// The prepared statements of one connection, kept by their SQL text so the next execute() of the
// same text skips preparing it again (for a small INSERT, preparing is most of its cost).
//
//   StatementCache cache;
//   StatementCache::Entry entry = cache.take(db, "INSERT INTO t VALUES (?)");
//   ... bind, step to the end ...
//   cache.give_back(std::move(entry));  // only when the run succeeded
//
// A statement is out of the cache while it runs, so two runs of one text never share it. It
// comes back only through give_back(), which resets it and clears its bindings (the bound texts
// are the caller's and may die right after); a statement that failed is never handed back and
// is finalised with its Entry, so no error state or half-run step is carried into a later run.
// Bounded: past `capacity` texts the least recently used statement is finalised.
// Statements are prepared for reuse (SQLITE_PREPARE_PERSISTENT); SQLite prepares a cached one
// again by itself when the schema changed since, so its columns follow the schema.
// NOTE: not thread-safe; the connection's rule (one thread at a time) covers it. Every cached
// statement must be finalised (clear() or destruction) before its connection handle closes:
// SQLite will not close a handle that still has statements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

class StatementCache {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 64;

  struct Finalize {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };
  using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalize>;

  // One statement taken out of the cache (or newly prepared) with the text it was prepared from.
  struct Entry {
    std::string sql;
    // Null when the text holds no statement (blank or only comments).
    StatementPtr statement;
    // Whether the text starts with INSERT, UPDATE, DELETE or REPLACE.
    bool is_dml = false;
  };

  explicit StatementCache(std::size_t capacity = DEFAULT_CAPACITY);
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement for `sql` on `db`, ready for binding: the cached one, or a new one prepared
  // from the first statement in `sql` (SQLite's prepare rule ignores the rest).
  // Throws the sqlite error family when SQLite cannot prepare it.
  Entry take(sqlite3* db, std::string_view sql);
  // Caches a statement that ran to its end without error, reset and with its bindings cleared.
  void give_back(Entry entry);
  // Finalises every cached statement.
  void clear() noexcept;

  std::size_t size() const noexcept { return _entries.size(); }
  std::size_t capacity() const noexcept { return _capacity; }

 private:
  struct Cached {
    Entry entry;
    std::uint64_t last_used = 0;
  };

  const std::size_t _capacity;
  std::vector<Cached> _entries;
  std::uint64_t _clock = 0;
};

// Whether `sql` starts (after blanks and comments) with a statement whose changes Python's
// sqlite3 counts in rowcount: INSERT, UPDATE, DELETE or REPLACE.
bool is_dml(std::string_view sql) noexcept;

}  // namespace sqlite
