// PgSession: one libpq connection with a deadline on everything that waits for the server.
// Do not include directly: PostgreSQLDataStore's engine.
//
//   PgSession session(conninfo, {.statement_timeout = 30s, .connect_timeout = 10s});
//   session.open_if_needed();                     // a new connection when the last one broke
//   PgResult result = session.run("SELECT 1", {});
//
// Every wait polls the connection's socket until the deadline (libpq's asynchronous API), so a
// server that stops answering ends the call instead of blocking it. On expiry the running
// statement is cancelled on a background thread (at most one at a time per session: a cancel
// request to a silent server waits as long as the server does) and the connection is dropped.
//
// Failures: a server's error answer raises SQLDatabaseError / SQLIntegrityError and keeps the
// connection; a failed link (no connection, a lost one, no answer in time) raises PgLinkError
// and drops the connection, so the next call opens a new one.
// NOTE: not thread-safe; the store serialises its calls.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_datastore/sql/errors.hpp"

struct pg_conn;
struct pg_result;

namespace vesk_datastore::detail {

// The connection, not the statement, failed. `kind` tells what a caller may do about it.
// "the PostgreSQL database '<dbname>' at <host>:<port>" as `conninfo` names them (libpq's
// defaults for what it leaves out; never the password); "the PostgreSQL database" when the
// text cannot be read.
std::string describe_conninfo(const std::string& conninfo);

class PgLinkError : public SQLDatabaseError {
 public:
  enum class Kind {
    // No statement was sent: opening the connection failed (refused, server starting up).
    not_connected,
    // The connection broke; the statement may have reached the server.
    lost,
    // No answer before the deadline; the statement may have reached the server.
    timed_out,
  };
  PgLinkError(std::string message, Kind kind);
  Kind kind() const noexcept { return _kind; }

 private:
  Kind _kind;
};

using PgResult = std::unique_ptr<pg_result, void (*)(pg_result*)>;

class PgSession {
 public:
  struct Timeouts {
    std::chrono::milliseconds statement_timeout;
    // Absent: no limit (libpq's connect_timeout=0).
    std::optional<std::chrono::milliseconds> connect_timeout;
  };

  PgSession(std::string conninfo, Timeouts timeouts);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Opens a connection unless the open one is still sound: one that broke while idle (the
  // server restarted, closed it or said anything unasked) is dropped first. Raises PgLinkError
  // (not_connected or timed_out) when no connection can be opened in time.
  void open_if_needed();
  // Runs one statement with text parameters (null for SQL NULL) on the open connection.
  // REQUIRES: open_if_needed() succeeded since the last failure.
  PgResult run(const std::string& sql, const std::vector<std::optional<std::string>>& params);
  // Runs SQL text of one or more statements, without parameters.
  void run_script(const std::string& sql);
  // Closes the connection, if any.
  void drop() noexcept;

 private:
  using Clock = std::chrono::steady_clock;

  void _connect();
  bool _broken_while_idle();
  // Sends what libpq holds and collects the statement's results until the deadline.
  PgResult _finish(Clock::time_point deadline);
  // Waits until the socket is ready for `events` or the deadline passes; false on expiry.
  bool _wait(short events, Clock::time_point deadline);
  [[noreturn]] void _fail(std::string message, PgLinkError::Kind kind);
  [[noreturn]] void _time_out(std::string what);

  std::string _conninfo;
  Timeouts _timeouts;
  pg_conn* _conn = nullptr;
  // Set while a background cancel request is under way.
  std::shared_ptr<std::atomic<bool>> _cancelling = std::make_shared<std::atomic<bool>>(false);
};

// The connect timeout `conninfo` asks for, read as libpq reads connect_timeout (seconds; zero
// or negative: no limit; 1 counts as 2), or `fallback` when it names none. Raises
// SQLDatabaseError for a connection text libpq cannot parse.
std::optional<std::chrono::milliseconds> connect_timeout_of(const std::string& conninfo,
                                                            std::chrono::milliseconds fallback);

}  // namespace vesk_datastore::detail
