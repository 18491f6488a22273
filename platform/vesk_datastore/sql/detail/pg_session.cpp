/*
 * Runs SQL over one libpq connection, waiting by polling its socket against a deadline. A caller
 * opens the connection, which also sets the session zone, then sends a statement or a script; both
 * end in _finish, which flushes the request, reads the results to their end and keeps one. Link
 * failures go through _fail, which closes the connection before throwing, so the next open starts
 * afresh, while an SQL error answer leaves it open. A statement past its deadline is cancelled
 * from a detached thread that shares only a flag with the session.
 */
#include "vesk_datastore/sql/detail/pg_session.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "host/threads.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/outside_text.hpp"

namespace vesk_datastore::detail {

namespace {

std::string trimmed(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

std::string error_of(const PGconn* conn) { return conn ? trimmed(PQerrorMessage(conn)) : "out of memory"; }

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

[[noreturn]] void raise_result(const PGresult* result) {
  // Copied out first: the caller's PgResult frees the result, and this text with it, while the
  // exception unwinds.
  std::string message = trimmed(PQresultErrorMessage(result));
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string sqlstate = state ? state : "";
  // rfind with position 0 tests the prefix only: "23505" is an integrity error, "42P01" is not,
  // nor is the empty code of a result without a SQLSTATE.
  if (sqlstate.rfind("23", 0) == 0) throw SQLIntegrityError(std::move(message), std::move(sqlstate));
  throw SQLDatabaseError(std::move(message), std::move(sqlstate));
}

// The server's notices and warnings go to the project's log, not to stderr.
void log_notice(void*, const char* message) {
  static const auto logger = vesk_core::LoggerManager().get_logger("vesk_datastore.postgresql");
  // The server's words, which may quote a statement's values: debug only.
  logger->debug("postgresql_notice message=%s", vesk_core::outside_text(trimmed(message)));
}

// Asks the server to stop the statement running on `conn`, from a thread of its own: PQcancel
// opens a connection and waits for the server to close it, which a silent server never does.
void cancel_in_background(PGconn* conn, const std::shared_ptr<std::atomic<bool>>& cancelling) {
  if (cancelling->exchange(true)) return;  // one request under way is enough
  // PGcancel holds its own copy of what the request needs, so the caller may close `conn` while
  // the thread is still using it.
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) {
    cancelling->store(false);
    return;
  }
  try {
    // The flag is captured as a shared_ptr by value because the detached thread can outlive the
    // session.
    host::start_named_thread("vesk-pg-cancel", [cancel, cancelling] {
      char error[256];
      PQcancel(cancel, error, sizeof error);  // best effort: the connection is dropped anyway
      PQfreeCancel(cancel);
      cancelling->store(false);
    }).detach();
  } catch (const host::ThreadStartError&) {
    // The thread never ran, so its cleanup falls to this side; a flag left set would block later
    // cancel requests.
    PQfreeCancel(cancel);
    cancelling->store(false);
    throw;
  }
}

}  // namespace

PgLinkError::PgLinkError(std::string message, Kind kind) : SQLDatabaseError(std::move(message), ""), _kind(kind) {}

std::optional<std::chrono::milliseconds> connect_timeout_of(const std::string& conninfo,
                                                            std::chrono::milliseconds fallback) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    std::string message = error ? trimmed(error) : "out of memory";
    PQfreemem(error);
    throw SQLDatabaseError("invalid connection text: " + message, "");
  }
  std::optional<std::chrono::milliseconds> timeout = fallback;
  for (const PQconninfoOption* option = options; option->keyword; ++option) {
    // An option the text leaves out has a null value, so the fallback stays.
    if (std::string_view(option->keyword) != "connect_timeout" || !option->val || !*option->val) continue;
    const long seconds = std::strtol(option->val, nullptr, 10);
    // "15" gives 15000 ms and "1" gives 2000 ms; "0" empties the optional, which _connect takes as
    // no deadline.
    if (seconds <= 0) timeout.reset();
    else timeout = std::chrono::seconds(seconds < 2 ? 2 : seconds);
  }
  PQconninfoFree(options);
  return timeout;
}

std::string describe_conninfo(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  PQfreemem(error);
  if (!options) return "the PostgreSQL database";
  std::string dbname, host, port;
  for (const PQconninfoOption* option = options; option->keyword; ++option) {
    const std::string_view keyword(option->keyword);
    const char* value = option->val && *option->val ? option->val : option->compiled;
    if (!value) continue;
    // host overwrites what is there and hostaddr fills only an empty name, so host wins whichever
    // comes first.
    if (keyword == "dbname") dbname = value;
    else if (keyword == "host" || (keyword == "hostaddr" && host.empty())) host = value;
    else if (keyword == "port") port = value;
  }
  PQconninfoFree(options);
  std::string text = "the PostgreSQL database";
  if (!dbname.empty()) text += " '" + dbname + "'";
  if (!host.empty()) text += " at " + host + (port.empty() ? "" : ":" + port);
  return text;
}

PgSession::PgSession(std::string conninfo, Timeouts timeouts)
    : _conninfo(std::move(conninfo)), _timeouts(timeouts) {}

PgSession::~PgSession() { drop(); }

void PgSession::drop() noexcept {
  // PQfinish accepts null, so dropping twice is harmless; the null pointer then makes
  // open_if_needed connect again.
  PQfinish(_conn);
  _conn = nullptr;
}

void PgSession::_fail(std::string message, PgLinkError::Kind kind) {
  // `message` is already a copy here: libpq's error text belongs to the connection and goes with
  // it.
  drop();
  throw PgLinkError(std::move(message), kind);
}

void PgSession::_time_out(std::string what) {
  try {
    // The cancel handle has to be taken while the connection is still open, hence before _fail
    // closes it.
    if (_conn && PQstatus(_conn) == CONNECTION_OK) cancel_in_background(_conn, _cancelling);
  } catch (const host::ThreadStartError&) {
    drop();  // closing the connection is what is left to stop the statement
    throw;
  }
  _fail(std::move(what), PgLinkError::Kind::timed_out);
}

bool PgSession::_wait(short events, Clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // Capped at a minute to fit poll's int; the loop then recomputes, so 90 s is waited as 60 s
      // and 30 s.
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    // The socket is read anew on each pass, since libpq may change it while connecting.
    pollfd fd{.fd = PQsocket(_conn), .events = events, .revents = 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready > 0) return true;  // readiness or an error: libpq's next call reports which
    if (ready < 0 && errno != EINTR) return true;
  }
}

void PgSession::open_if_needed() {
  if (_conn && !_broken_while_idle()) return;
  drop();
  _connect();
}

bool PgSession::_broken_while_idle() {
  if (PQstatus(_conn) != CONNECTION_OK) return true;
  pollfd fd{.fd = PQsocket(_conn), .events = POLLIN, .revents = 0};
  // A zero timeout asks without waiting: 0 means nothing has arrived, while input, a hang-up or a
  // failed poll counts as broken.
  if (::poll(&fd, 1, 0) == 0) return false;
  // The store never listens for notifications: input on an idle connection is the server
  // closing it (a restart, a terminated backend) or a notice before it does.
  return true;
}

void PgSession::_connect() {
  const Clock::time_point deadline =
      _timeouts.connect_timeout ? Clock::now() + *_timeouts.connect_timeout : Clock::time_point::max();
  _conn = PQconnectStart(_conninfo.c_str());
  if (!_conn || PQstatus(_conn) == CONNECTION_BAD) _fail(error_of(_conn), PgLinkError::Kind::not_connected);
  PQsetNoticeProcessor(_conn, log_notice, nullptr);
  // libpq's protocol for PQconnectStart: wait for writability before the first PQconnectPoll.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) _fail(error_of(_conn), PgLinkError::Kind::not_connected);
    if (!_wait(status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
      // The timeout is present here: without one the deadline is max() and _wait never returns
      // false.
      _fail("no connection to the server within " + millis(*_timeouts.connect_timeout), PgLinkError::Kind::timed_out);
    }
    status = PQconnectPoll(_conn);
  }
  // From here on a send may leave data in libpq's buffer, which is why _finish starts with a flush
  // loop.
  if (PQsetnonblocking(_conn, 1) != 0) _fail(error_of(_conn), PgLinkError::Kind::not_connected);
  // Times are stored as UTC wall times; the session zone must not shift them.
  run("SET TIME ZONE 'UTC'", {});
}

PgResult PgSession::run(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  // One deadline covers sending, running and reading the results.
  const Clock::time_point deadline = Clock::now() + _timeouts.statement_timeout;
  std::vector<const char*> values;
  values.reserve(params.size());
  // These pointers borrow from `params`, which must stay unchanged until the send call returns.
  for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
  if (!PQsendQueryParams(_conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0)) {
    // Nothing complete reached the server: a statement runs only once all of it has arrived.
    _fail(error_of(_conn), PgLinkError::Kind::lost);
  }
  return _finish(deadline);
}

void PgSession::run_script(const std::string& sql) {
  const Clock::time_point deadline = Clock::now() + _timeouts.statement_timeout;
  // PQsendQuery accepts several statements in one text, which PQsendQueryParams does not.
  if (!PQsendQuery(_conn, sql.c_str())) _fail(error_of(_conn), PgLinkError::Kind::lost);
  _finish(deadline);
}

PgResult PgSession::_finish(Clock::time_point deadline) {
  const std::string expired = "no answer from the server within " + millis(_timeouts.statement_timeout) +
                              "; the statement was cancelled and the connection dropped";
  for (;;) {
    const int flushed = PQflush(_conn);
    if (flushed == 0) break;
    if (flushed < 0) _fail(error_of(_conn), PgLinkError::Kind::lost);
    // Waits for input too: a server blocked on sending to us would not read the rest of our
    // request until we read.
    if (!_wait(POLLIN | POLLOUT, deadline)) _time_out(expired);
    if (!PQconsumeInput(_conn)) _fail(error_of(_conn), PgLinkError::Kind::lost);
  }
  PgResult kept(nullptr, PQclear);
  for (;;) {
    // PQgetResult would block past the deadline while libpq is busy, so input is gathered here
    // first.
    while (PQisBusy(_conn)) {
      if (!_wait(POLLIN, deadline)) _time_out(expired);
      if (!PQconsumeInput(_conn)) _fail(error_of(_conn), PgLinkError::Kind::lost);
    }
    PGresult* next = PQgetResult(_conn);
    // Null marks the end of the answer; libpq takes no new statement on the connection before it
    // has been reached.
    if (!next) break;
    PgResult result(next, PQclear);
    // The first failure is the one to report (a script's later results follow from it);
    // otherwise the last result.
    const bool kept_failed = kept && PQresultStatus(kept.get()) != PGRES_COMMAND_OK &&
                             PQresultStatus(kept.get()) != PGRES_TUPLES_OK;
    if (!kept_failed) kept = std::move(result);
  }
  // Checked before the result's status: a broken link can also leave a failed result, which would
  // otherwise be raised as an SQL error with the dead connection kept.
  if (PQstatus(_conn) != CONNECTION_OK) {
    _fail(error_of(_conn), PgLinkError::Kind::lost);
  }
  if (!kept) _fail("the server sent no result", PgLinkError::Kind::lost);
  const ExecStatusType status = PQresultStatus(kept.get());
  // The results are read to the end by now, so the connection can still take a ROLLBACK after this
  // throw.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) raise_result(kept.get());
  return kept;
}

}  // namespace vesk_datastore::detail
