// Files kept in SQLite's rollback journal (journal_mode=DELETE, no -wal file beside them), as
// any SQLite tool writes them by default, open as the store and the history that write in the
// write-ahead log expect: every row as written, or, beside a hot journal a killed writer left,
// every row as of the last commit, the torn pages rolled back. Both then write and reopen in
// the log's mode.
//
// SQLite rolls a hot journal back when the next connection first reads the file
// (https://www.sqlite.org/atomiccommit.html, "Hot Rollback Journals"), and a connection that
// sets journal_mode=WAL on such a file converts it (https://www.sqlite.org/wal.html,
// "Activating And Configuring WAL Mode").
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "memory_store_state_check.hpp"
#include "memory_store_write_stream.hpp"
#include "sqlite/connection.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

using memory_store_stream::StoreWriteStream;

// A database file opened with the C API alone, in rollback-journal mode, as a tool of the
// store's earlier days would write it.
class RollbackJournalFile {
 public:
  explicit RollbackJournalFile(const std::string& path) {
    if (sqlite3_open(path.c_str(), &_db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    run("PRAGMA journal_mode=DELETE");
  }
  ~RollbackJournalFile() { sqlite3_close(_db); }
  RollbackJournalFile(const RollbackJournalFile&) = delete;
  RollbackJournalFile& operator=(const RollbackJournalFile&) = delete;

  void run(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }

  // Runs `sql` once with each parameter set; a text binds as text, a float list as a blob.
  struct Value {
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
    std::vector<float> floats;
  };
  void run(const std::string& sql, const std::vector<Value>& params) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(_db));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      const Value& value = params[i];
      if (value.text) {
        sqlite3_bind_text(statement, at, value.text->c_str(), static_cast<int>(value.text->size()), SQLITE_TRANSIENT);
      } else if (value.integer) {
        sqlite3_bind_int64(statement, at, *value.integer);
      } else {
        sqlite3_bind_blob(statement, at, value.floats.data(), static_cast<int>(value.floats.size() * sizeof(float)),
                          SQLITE_TRANSIENT);
      }
    }
    const int stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (stepped != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(_db));
  }

 private:
  sqlite3* _db = nullptr;
};

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file format its header names without opening it (which would roll a hot journal back):
// 1 for a rollback journal, 2 for the write-ahead log.
int header_format(const std::filesystem::path& path) { return file_bytes(path).at(18); }

std::vector<float> unit_length(std::vector<float> vector) {
  double sum = 0;
  for (float x : vector) sum += static_cast<double>(x) * x;
  for (float& x : vector) x = static_cast<float>(x / std::sqrt(sum));
  return vector;
}

// Leaves at `path` what a writer killed inside `torn` leaves: the file with some of the
// transaction's pages written to it, and the hot journal that holds their earlier contents.
// `source`, at `source_path`, is the file as of its last commit; `torn` writes the transaction.
template <class Torn>
void copy_with_hot_journal(RollbackJournalFile& source, const std::filesystem::path& source_path,
                           const std::filesystem::path& path, Torn&& torn) {
  const std::string committed = file_bytes(source_path);
  // A page cache of a few pages: the transaction spills its pages to the file before it ends.
  source.run("PRAGMA cache_size=10");
  source.run("BEGIN");
  torn();
  std::filesystem::copy_file(source_path, path);
  std::filesystem::copy_file(source_path.string() + "-journal", path.string() + "-journal");
  source.run("ROLLBACK");
  ASSERT_NE(file_bytes(path), committed) << "the transaction spilled no page to the file";
  ASSERT_GT(std::filesystem::file_size(path.string() + "-journal"), 0u);
}

// The store's table in a rollback-journal file, written the way its earlier writes did: a row
// written again is replaced (stored last), keeping its age.
class EarlierStoreFile {
 public:
  explicit EarlierStoreFile(const std::string& path) : file(path) {
    file.run(
        "CREATE TABLE vector_rows (collection TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL, "
        "vector BLOB NOT NULL, payload TEXT NOT NULL, PRIMARY KEY (collection, id))");
  }

  // Writes the next write of `stream`, as the earlier store did.
  void write_next(StoreWriteStream& stream) {
    const auto ages = stream.order();
    const StoreWriteStream::Write write = stream.next();
    if (write.kind == StoreWriteStream::Kind::remove) {
      file.run("DELETE FROM vector_rows WHERE collection = ? AND id = ?",
               {{.text = memory_store_stream::STREAM_COLLECTION}, {.text = write.ids[0]}});
      return;
    }
    for (const std::string& id : write.ids) {
      const auto at = std::find(ages.begin(), ages.end(), id);
      if (at == ages.end()) _seq_of[id] = _next_seq++;
      file.run("INSERT OR REPLACE INTO vector_rows (collection, id, seq, vector, payload) VALUES (?, ?, ?, ?, ?)",
               {{.text = memory_store_stream::STREAM_COLLECTION},
                {.text = id},
                {.integer = _seq_of[id]},
                {.floats = unit_length(memory_store_stream::stream_vector(id, write.number))},
                {.text = memory_store_stream::stream_payload(id, write.number).dump()}});
    }
  }

  RollbackJournalFile file;

 private:
  std::map<std::string, std::int64_t> _seq_of;
  std::int64_t _next_seq = 0;
};

MemoryVectorStore::Options stream_store_options(const std::filesystem::path& path) {
  return {.collection_name = memory_store_stream::STREAM_COLLECTION,
          .embedding_model_dims = static_cast<std::int64_t>(memory_store_stream::STREAM_DIMS),
          .path = path.string()};
}

TEST(MemoryVectorStoreRollbackJournal, OpensEveryRowAsOfTheLastCommitThenWritesInTheLog) {
  for (const bool killed_writer : {false, true}) {
    SCOPED_TRACE(killed_writer ? "beside the hot journal of a killed writer" : "closed cleanly");
    test_support::TempDir dir;
    const std::filesystem::path written = dir.path() / "written.db";
    const std::filesystem::path path = killed_writer ? dir.path() / "torn.db" : written;
    StoreWriteStream stream;
    {
      EarlierStoreFile earlier(written.string());
      // Every kind of write, rows written again among them, the table spread over many pages.
      earlier.file.run("BEGIN");  // one flush for them all
      for (int i = 0; i < 400; ++i) earlier.write_next(stream);
      earlier.file.run("COMMIT");
      if (killed_writer) {
        // The killed writer was midway through more writes: inserts, rewrites and deletes.
        StoreWriteStream lost = stream;
        copy_with_hot_journal(earlier.file, written, path, [&] {
          for (int i = 0; i < 200; ++i) earlier.write_next(lost);
        });
        if (HasFatalFailure()) return;
      }
    }
    ASSERT_EQ(header_format(path), 1);
    ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    ASSERT_EQ(std::filesystem::exists(path.string() + "-journal"), killed_writer);
    {
      MemoryVectorStore opened(stream_store_options(path));
      EXPECT_TRUE(memory_store_stream::holds_state_of(opened, stream));
      for (int i = 0; i < 30; ++i) StoreWriteStream::apply_to(opened, stream.next());
      EXPECT_TRUE(memory_store_stream::holds_state_of(opened, stream));
    }
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
    EXPECT_EQ(header_format(path), 2);
    MemoryVectorStore reopened(stream_store_options(path));
    EXPECT_TRUE(memory_store_stream::holds_state_of(reopened, stream));
  }
}


// The history's table in a rollback-journal file, as its earlier writes left it.
void write_history_rows(RollbackJournalFile& file, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    const std::string memory_id = "m" + std::to_string(i % 5);
    // Long texts: the rows spread over many pages.
    file.run(
        "INSERT INTO history (id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, "
        "actor_id, role) VALUES (?, ?, ?, ?, 'UPDATE', 't0', 't1', 0, NULL, 'user')",
        {{.text = "h" + std::to_string(i)},
         {.text = memory_id},
         {.text = std::string(300, 'o') + std::to_string(i)},
         {.text = std::string(300, 'n') + std::to_string(i)}});
  }
}

// The ids of a memory's history rows, oldest first, as the rows `count` rows from 0 wrote them.
std::vector<std::string> history_ids_of(const std::string& memory_id, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    if ("m" + std::to_string(i % 5) == memory_id) ids.push_back("h" + std::to_string(i));
  }
  return ids;
}

std::vector<std::string> history_ids(SQLiteManager& history, const std::string& memory_id) {
  std::vector<std::string> ids;
  for (const host::Json& row : history.get_history(memory_id)) ids.push_back(row.at("id").get<std::string>());
  return ids;
}

TEST(SQLiteManagerRollbackJournal, OpensEveryRowAsOfTheLastCommitThenWritesInTheLog) {
  constexpr int COMMITTED = 300;
  for (const bool killed_writer : {false, true}) {
    SCOPED_TRACE(killed_writer ? "beside the hot journal of a killed writer" : "closed cleanly");
    test_support::TempDir dir;
    const std::filesystem::path written = dir.path() / "written.db";
    const std::filesystem::path path = killed_writer ? dir.path() / "torn.db" : written;
    {
      RollbackJournalFile file(written.string());
      file.run(
          "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, "
          "event TEXT, created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
      file.run("BEGIN");  // one flush for them all
      write_history_rows(file, 0, COMMITTED);
      file.run("COMMIT");
      if (killed_writer) {
        copy_with_hot_journal(file, written, path, [&] {
          write_history_rows(file, COMMITTED, 200);
          file.run("DELETE FROM history WHERE memory_id = 'm3'");
        });
        if (HasFatalFailure()) return;
      }
    }
    ASSERT_EQ(header_format(path), 1);
    ASSERT_EQ(std::filesystem::exists(path.string() + "-journal"), killed_writer);
    {
      SQLiteManager history(path.string());
      for (const char* memory_id : {"m0", "m3"}) {
        EXPECT_EQ(history_ids(history, memory_id), history_ids_of(memory_id, COMMITTED)) << memory_id;
      }
      const host::Json first = history.get_history("m1").at(0);
      EXPECT_EQ(first.at("old_memory"), std::string(300, 'o') + "1");
      EXPECT_EQ(first.at("role"), "user");
      EXPECT_EQ(first.at("is_deleted"), 0);
      history.add_history("m3", "before", "after", "UPDATE");
    }
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
    EXPECT_EQ(header_format(path), 2);
    SQLiteManager reopened(path.string());
    std::vector<std::string> m3 = history_ids(reopened, "m3");
    ASSERT_EQ(m3.size(), history_ids_of("m3", COMMITTED).size() + 1);
    EXPECT_EQ(reopened.get_history("m3").back().at("new_memory"), "after");
  }
}

}  // namespace
}  // namespace mem0
