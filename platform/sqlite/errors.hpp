// The SQLite error family, as the host's sqlite3 module names it.
//
//   try { conn->execute("INSERT ..."); }
//   catch (const sqlite::OperationalError& e) { if (e.sqlite_errorcode() == SQLITE_BUSY) ...; }
//
// Every SQLite failure surfaces as one of these: OperationalError for the engine's run-time
// failures (busy or locked database, interrupted statement, I/O, syntax and schema errors),
// IntegrityError for a violated constraint, ProgrammingError for a closed connection or wrong
// parameter count. Each keeps SQLite's primary result code and its name ("SQLITE_BUSY");
// class_name() is the Python name and module_name() "sqlite3", so callers can recognise them
// the way the host's own module is recognised.
#pragma once

#include <string>

#include "host/errors.hpp"
#include "host/library_cause.hpp"

struct sqlite3;

namespace sqlite {

// SQLite's words ("unable to open database file", "UNIQUE constraint failed: t.c") name the rule
// and the column, never a bound value: the message is the library cause a default-level line
// may quote.
class Error : public virtual host::Exception, public host::LibraryCauseCarrier {
 public:
  Error(std::string message, int code);
  const std::string& library_cause() const noexcept override { return message(); }
  std::string class_name() const override { return "Error"; }
  std::string module_name() const override { return "sqlite3"; }

  // SQLite's primary result code (SQLITE_CONSTRAINT for any constraint failure).
  int sqlite_errorcode() const noexcept { return _code & 0xff; }
  // The result code as SQLite reported it, extended when SQLite gave an extended code
  // (SQLITE_CONSTRAINT_PRIMARYKEY).
  int sqlite_extended_errorcode() const noexcept { return _code; }
  // The primary code's symbolic name, e.g. "SQLITE_BUSY"; "SQLITE_UNKNOWN" for a code SQLite does not name.
  std::string sqlite_errorname() const;

 protected:
  // For derived kinds, which build the virtual base themselves.
  explicit Error(int code) : _code(code) {}

 private:
  int _code;
};

class DatabaseError : public virtual Error {
 public:
  DatabaseError(std::string message, int code);
  std::string class_name() const override { return "DatabaseError"; }

 protected:
  explicit DatabaseError(int code) : Error(code) {}
};

class OperationalError : public virtual DatabaseError {
 public:
  OperationalError(std::string message, int code);
  std::string class_name() const override { return "OperationalError"; }
};

class IntegrityError : public virtual DatabaseError {
 public:
  IntegrityError(std::string message, int code);
  std::string class_name() const override { return "IntegrityError"; }
};

class ProgrammingError : public virtual DatabaseError {
 public:
  ProgrammingError(std::string message, int code);
  std::string class_name() const override { return "ProgrammingError"; }
};

// Throws the kind that matches SQLite's result `code` (extended codes accepted), with
// `message` as its text. Never returns.
[[noreturn]] void raise_for_code(int code, std::string message);
// Throws the kind for the failure SQLite last recorded on `db`, with SQLite's message; `result`
// (the failed call's own code) stands in when the handle records none. A write the system
// refused because the file reached the process's file-size limit (EFBIG, behind SQLite's
// "disk I/O error") says so after SQLite's words.
[[noreturn]] void raise_last_error(sqlite3* db, int result);

}  // namespace sqlite
