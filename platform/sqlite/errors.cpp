#include "sqlite/errors.hpp"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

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

// Whether a failed write of `db` met the process's file-size limit: the system said EFBIG, or
// (SQLite keeps the system's number only until its next call) a file of the database, its
// rollback journal or its write-ahead log is within the largest page of the limit.
bool stopped_by_file_size_limit(sqlite3* db) {
  if (sqlite3_system_errno(db) == EFBIG) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const char* main_file = sqlite3_db_filename(db, "main");
  if (main_file == nullptr || *main_file == '\0') return false;  // in memory, or a temporary database
  constexpr rlim_t LARGEST_PAGE = 65536;
  for (const char* suffix : {"", "-journal", "-wal"}) {
    struct stat info {};
    const std::string path = std::string(main_file) + suffix;
    if (::stat(path.c_str(), &info) == 0 && static_cast<rlim_t>(info.st_size) + LARGEST_PAGE > limit.rlim_cur)
      return true;
  }
  return false;
}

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
    // SQLite's "disk I/O error" sends the host to look at the disk, when the system refused the
    // write for the process's own limit.
    if (((recorded & 0xff) == SQLITE_IOERR || (recorded & 0xff) == SQLITE_FULL) && stopped_by_file_size_limit(db))
      message += FILE_SIZE_LIMIT_WORDS;
    raise_for_code(recorded, std::move(message));
  }
  const int code = (result & 0xff) != SQLITE_OK ? result : SQLITE_ERROR;
  raise_for_code(code, sqlite3_errstr(code));
}

}  // namespace sqlite
