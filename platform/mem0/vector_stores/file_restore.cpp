#include "mem0/vector_stores/file_restore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "mem0/utils/files.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "sqlite/connection.hpp"

namespace mem0 {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse_restore(const std::string& what, const std::string& path, int error) {
  throw host::in_own_words(host::OSError("Cannot restore " + path + ": " + what + ": " + std::strerror(error)));
}

// Flushes the file or folder at `path` to the disk.
void flush_to_disk(const std::string& path, const std::string& restored) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) refuse_restore("opening " + path + " to flush it", restored, errno);
  const int flushed = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (flushed != 0) refuse_restore("flushing " + path, restored, error);
}

// StoreInUseError when a process holds the store file at `path` (the store's own lock).
void refuse_held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;  // no file yet: nothing holds it
  const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
  const int error = errno;
  ::close(fd);  // this process holds no store of it (else the lock would be refused as held)
  if (locked != 0 && error == EWOULDBLOCK) throw StoreInUseError(path);
}

void remove_beside(const std::string& path, const char* suffix) {
  std::error_code error;
  fs::remove(path + suffix, error);
  if (error) refuse_restore("removing " + path + suffix, path, error.value());
}

}  // namespace

void restore_database_file(const std::string& backup, const std::string& path) {
  {
    // Opened and closed as any open of it would be: its own log, when it has one, goes into it.
    const std::shared_ptr<sqlite::Connection> checked = sqlite::connect(backup);
    detail::refuse_damaged_database(*checked, backup, "backup");
    checked->close();
  }
  refuse_held(path);
  const std::string copy = path + ".restoring";
  std::error_code error;
  fs::copy_file(backup, copy, fs::copy_options::overwrite_existing, error);
  if (error) refuse_restore("copying " + backup, path, error.value());
  flush_to_disk(copy, path);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) remove_beside(path, suffix);
  fs::rename(copy, path, error);
  if (error) refuse_restore("renaming " + copy + " over it", path, error.value());
  const fs::path folder = fs::path(path).parent_path();
  flush_to_disk(folder.empty() ? "." : folder.string(), path);
}

}  // namespace mem0
