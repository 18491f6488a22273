// SQLite access for the whole project: connections, statements with positional parameters,
// cursors, explicit transactions and interruption from another thread.
//
//   auto conn = sqlite::connect("/var/lib/app/history.db", std::chrono::seconds(5));
//   conn->execute("BEGIN IMMEDIATE");
//   conn->execute("INSERT INTO history (id, event) VALUES (?, ?)", {"h1", "ADD"});
//   conn->commit();
//   for (const sqlite::Row& row : conn->execute("SELECT id FROM history")) use(row[0]);
//
// The connection runs in SQLite's autocommit mode: every statement outside an explicit
// "BEGIN ... " commits by itself, commit() and rollback() end a transaction the caller
// opened (and do nothing when none is open). A statement runs to its end inside execute():
// the cursor it returns already holds every selected row; each_row() instead hands the rows over
// one at a time as they are stepped, for reading a large table once without a copy of it. Prepared statements are kept by
// their text (a bounded cache per connection, sqlite/statement_cache.hpp) and reused by the
// next execute() of the same text.
//
// Errors: every SQLite failure is translated into sqlite::OperationalError, IntegrityError or
// ProgrammingError (sqlite/errors.hpp) keeping SQLite's result code; a busy database that stays
// busy for the whole busy timeout gives OperationalError "database is locked" (SQLITE_BUSY), an
// interrupted statement OperationalError "interrupted" (SQLITE_INTERRUPT). Using a closed
// connection raises ProgrammingError "Cannot operate on a closed database.".
//
// NOTE: a connection may be used from several threads, but by one at a time (callers hold a
// lock of their own around it); interrupt() is the exception and may be called from any
// thread at any moment. close() must not race with a running statement.
// NOTE: the operations are virtual so a test can derive from a real connection and fail,
// record or stop at a chosen statement before handing on to the base class.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sqlite/statement_cache.hpp"

namespace SQLite {
class Database;
}
struct sqlite3_stmt;

namespace sqlite {

// A type of its own, not an alias of the vector: a std::variant whose alternatives are all
// types libstdc++ 12 takes for "never valueless" (trivially copyable ones, std::string,
// std::vector) crashes when its copy constructor runs out of memory, as the half-built copy's
// destructor visits its "valueless" index as a valid one. With Blob among the alternatives the
// library checks that index, so copying a SqlValue raises std::bad_alloc instead.
struct Blob : std::vector<std::uint8_t> {
  using std::vector<std::uint8_t>::vector;
  Blob() = default;
};
// One column value: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
// One selected row; position 0 is the first selected column.
using Row = std::vector<SqlValue>;
// Positional "?" parameters of one statement.
using Params = std::vector<SqlValue>;

// Reads a column value of an expected kind; throws host::TypeError naming the kind otherwise.
std::int64_t as_int(const SqlValue& value);
double as_float(const SqlValue& value);  // a REAL, or an INTEGER widened
const std::string& as_text(const SqlValue& value);
const Blob& as_blob(const SqlValue& value);
bool is_null(const SqlValue& value) noexcept;

// The outcome of one execute(): the selected rows, read one by one, and the change count.
class Cursor {
 public:
  using const_iterator = std::vector<Row>::const_iterator;

  Cursor() = default;
  Cursor(std::vector<Row> rows, std::int64_t rowcount, std::int64_t lastrowid);

  // The next row not yet read, or nothing when every row has been read.
  std::optional<Row> fetchone();
  // Every row not yet read.
  std::vector<Row> fetchall();
  // Iterates the rows not yet read (without marking them read).
  const_iterator begin() const { return _rows.begin() + static_cast<std::ptrdiff_t>(_next); }
  const_iterator end() const { return _rows.end(); }

  // Rows changed by an INSERT, UPDATE, DELETE or REPLACE (summed over executemany); -1 for any
  // other statement.
  std::int64_t rowcount() const noexcept { return _rowcount; }
  // The rowid of the last row inserted through the connection.
  std::int64_t lastrowid() const noexcept { return _lastrowid; }

 private:
  std::vector<Row> _rows;
  std::size_t _next = 0;
  std::int64_t _rowcount = -1;
  std::int64_t _lastrowid = 0;
};

// One row of a statement while it is stepped: its columns read in place, valid only during the
// visit it is handed to. Reading a column as another kind than it holds throws host::TypeError
// naming the kind, as as_int() and the others do.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* statement) noexcept : _statement(statement) {}

  std::int64_t integer(int column) const;
  std::string_view text(int column) const;
  std::span<const std::uint8_t> blob(int column) const;

 private:
  sqlite3_stmt* _statement;
};

// How connect() and connect_read_only() open a file.
enum class OpenMode { read_write, read_only };

class Connection {
 public:
  // Use connect() or connect_read_only().
  Connection(std::string path, std::chrono::milliseconds busy_timeout, OpenMode mode = OpenMode::read_write);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one SQL statement with `params` bound to its "?" placeholders, in order.
  // A text holding more than one statement runs only the first (SQLite's prepare rule).
  virtual Cursor execute(std::string_view sql, const Params& params = {});
  // Runs one statement once per parameter set; the cursor holds no rows and the summed
  // change count.
  virtual Cursor executemany(std::string_view sql, const std::vector<Params>& param_sets);
  // Runs one statement with `params` bound, handing each selected row to `visit` as it is stepped;
  // nothing of a row is kept after its visit. An exception from `visit` stops the statement and
  // passes through.
  virtual void each_row(std::string_view sql, const Params& params, const std::function<void(const RowView&)>& visit);
  // Prepares `sql` for the statements' cache without running it, so its first run does not
  // compile it (a write that must answer quickly after a long open, say).
  void prepare(std::string_view sql);
  // Commits the transaction the caller opened; does nothing in autocommit mode.
  virtual void commit();
  // Rolls back the transaction the caller opened; does nothing in autocommit mode.
  virtual void rollback();
  // Closes the connection; later calls do nothing. Statements then raise ProgrammingError.
  virtual void close();
  // Aborts the statement running on this connection (it fails with SQLITE_INTERRUPT); does
  // nothing when none runs or the connection is closed. Thread-safe.
  virtual void interrupt();

  // Keeps the file's write-ahead log and its index (`-wal`, `-shm`) beside it when this
  // connection, the last one to the file, closes, and leaves out the checkpoint SQLite would run
  // then: the close writes nothing to the file, and the next open finds the log started, so its
  // first commit writes into it without the sync that starting a log costs. A caller whose commits
  // must be in the file itself when it closes checkpoints before closing.
  void keep_log_on_close();
  // SQLite's data version of the file as this connection sees it: it changes with each commit of
  // this connection's, and with another connection's once this one next reads.
  std::uint32_t data_version() const;
  // Copies the log into the file and empties it (a truncating checkpoint), through SQLite alone:
  // it allocates nothing of the process's, so a close may call it. It waits at most `wait` (not
  // the busy timeout) for other connections' transactions to end, then copies what it can without
  // waiting. Whether it copied and emptied the whole log.
  bool checkpoint_log(std::chrono::milliseconds wait) noexcept;

  // Whether a transaction is open (SQLite is not in autocommit mode).
  virtual bool in_transaction() const;
  bool is_closed() const;
  // The path the connection was opened with.
  const std::string& path() const noexcept { return _path; }

 private:
  // The open database; throws ProgrammingError when closed.
  SQLite::Database& _database() const;

  const std::string _path;
  const std::chrono::milliseconds _busy_timeout;
  // Used under the connection's one-thread-at-a-time rule; emptied before the handle closes.
  StatementCache _statements;
  // Guards the handle's life only: held while interrupting and while closing, never while a
  // statement runs.
  mutable std::mutex _handle_mutex;
  std::unique_ptr<SQLite::Database> _db;
};

// Opens (creating when missing) the database file at `path`, or a private in-memory database
// for ":memory:", for reading and writing. A statement that finds the database locked by
// another connection retries for up to `busy_timeout` before failing.
// Throws OperationalError (SQLITE_CANTOPEN) when the file cannot be opened. Other processes
// may open the file meanwhile: each transaction takes and releases the file's locks.
std::shared_ptr<Connection> connect(const std::string& path,
                                    std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

// Opens the existing database file at `path` for reading only: a missing file is never made
// (OperationalError, SQLITE_CANTOPEN) and no statement can write it. A log beside the file is
// read as its own open would read it.
std::shared_ptr<Connection> connect_read_only(const std::string& path,
                                              std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

// Runs `body` inside a transaction opened by the statement `begin` ("BEGIN IMMEDIATE", say):
// committed when the body returns, rolled back when the body or the commit throws, so no
// transaction is left open to hold the write lock. The error that brought the rollback is the
// one raised; a rollback that fails as well leaves SQLite to roll the transaction back when the
// connection closes. A failing `begin` raises as it is.
void in_transaction(Connection& connection, std::string_view begin, const std::function<void()>& body);

// Puts the file of `connection` in write-ahead-log mode with synchronous=NORMAL: a commit is
// durable once it is in the log, which the system keeps when the process is killed; the log
// reaches the disk at checkpoints, so a power loss may lose the last commits, never the file's
// consistency. A file that cannot keep a log (an in-memory database, a file system without
// shared memory) stays in its rollback journal with every commit flushed (synchronous=FULL),
// which that journal needs to stay consistent through a power loss. Returns the journal mode in
// use ("wal", or what the file keeps).
std::string use_write_ahead_log(Connection& connection);

}  // namespace sqlite
