#include "sqlite/errors.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <utility>

namespace sqlite {
namespace {

struct CodeName {
  int code;
  const char* name;
};

// The primary result codes SQLite documents.
constexpr CodeName CODE_NAMES[] = {
    {SQLITE_ERROR, "SQLITE_ERROR"},       {SQLITE_INTERNAL, "SQLITE_INTERNAL"},
    {SQLITE_PERM, "SQLITE_PERM"},         {SQLITE_ABORT, "SQLITE_ABORT"},
    {SQLITE_BUSY, "SQLITE_BUSY"},         {SQLITE_LOCKED, "SQLITE_LOCKED"},
    {SQLITE_NOMEM, "SQLITE_NOMEM"},       {SQLITE_READONLY, "SQLITE_READONLY"},
    {SQLITE_INTERRUPT, "SQLITE_INTERRUPT"}, {SQLITE_IOERR, "SQLITE_IOERR"},
    {SQLITE_CORRUPT, "SQLITE_CORRUPT"},   {SQLITE_NOTFOUND, "SQLITE_NOTFOUND"},
    {SQLITE_FULL, "SQLITE_FULL"},         {SQLITE_CANTOPEN, "SQLITE_CANTOPEN"},
    {SQLITE_PROTOCOL, "SQLITE_PROTOCOL"}, {SQLITE_EMPTY, "SQLITE_EMPTY"},
    {SQLITE_SCHEMA, "SQLITE_SCHEMA"},     {SQLITE_TOOBIG, "SQLITE_TOOBIG"},
    {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"}, {SQLITE_MISMATCH, "SQLITE_MISMATCH"},
    {SQLITE_MISUSE, "SQLITE_MISUSE"},     {SQLITE_NOLFS, "SQLITE_NOLFS"},
    {SQLITE_AUTH, "SQLITE_AUTH"},         {SQLITE_FORMAT, "SQLITE_FORMAT"},
    {SQLITE_RANGE, "SQLITE_RANGE"},       {SQLITE_NOTADB, "SQLITE_NOTADB"},
};

constexpr const char* FILE_SIZE_LIMIT_WORDS =
    ": the file reached the process's file-size limit (RLIMIT_FSIZE, ulimit -f), not the end of the disk; "
    "raise the limit";

}  // namespace

Error::Error(std::string message, int code) : _code(code) {
  set_message(std::move(message));
}

std::string Error::sqlite_errorname() const {
  for (const CodeName& entry : CODE_NAMES) {
    if (entry.code == sqlite_errorcode()) return entry.name;
  }
  return "SQLITE_UNKNOWN";
}

DatabaseError::DatabaseError(std::string message, int code) : Error(code) {
  set_message(std::move(message));
}

OperationalError::OperationalError(std::string message, int code)
    : Error(code), DatabaseError(code) {
  set_message(std::move(message));
}

IntegrityError::IntegrityError(std::string message, int code) : Error(code), DatabaseError(code) {
  set_message(std::move(message));
}

ProgrammingError::ProgrammingError(std::string message, int code)
    : Error(code), DatabaseError(code) {
  set_message(std::move(message));
}

void raise_for_code(int code, std::string message) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
      throw IntegrityError(std::move(message), code);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      throw ProgrammingError(std::move(message), code);
    default:
      throw OperationalError(std::move(message), code);
  }
}

void raise_last_error(sqlite3* db, int result) {
  const int recorded = sqlite3_extended_errcode(db);
  if ((recorded & 0xff) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    // SQLite's "disk I/O error" sends the host to look at the disk; the system said why.
    if (((recorded & 0xff) == SQLITE_IOERR || (recorded & 0xff) == SQLITE_FULL) && sqlite3_system_errno(db) == EFBIG)
      message += FILE_SIZE_LIMIT_WORDS;
    raise_for_code(recorded, std::move(message));
  }
  const int code = (result & 0xff) != SQLITE_OK ? result : SQLITE_ERROR;
  raise_for_code(code, sqlite3_errstr(code));
}

}  // namespace sqlite
