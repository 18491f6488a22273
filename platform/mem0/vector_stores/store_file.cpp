#include "mem0/vector_stores/store_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/file_identity.hpp"
#include "host/library_cause.hpp"

namespace mem0 {
namespace {

std::string system_error_text(int error) { return std::strerror(error); }

using FileKey = host::FileIdentity;

FileKey key_of(const struct stat& status) { return host::file_identity(status); }

// Refuses what cannot be served as a store file.
void check_store_file(const struct stat& status, const std::string& path) {
  if (!S_ISREG(status.st_mode))
    throw host::in_own_words(host::OSError("The memory store path " + path + " is not a regular file"));
  if (status.st_nlink > 1) throw StoreFileLinkedError(path);
}

int open_store_file(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    throw host::in_own_words(
        host::OSError("Cannot open the memory store file " + path + ": " + system_error_text(error)));
  }
  return fd;
}

// The canonical path of `path`, which must still name the file of `key`.
std::string canonical_path(const std::string& path, const FileKey& key) {
  // Freed however this ends: copying it may itself fail.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) {
    const int error = errno;
    throw host::in_own_words(
        host::OSError("Cannot resolve the memory store path " + path + ": " + system_error_text(error)));
  }
  const std::string canonical(resolved.get());
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0 || key_of(status) != key) {
    throw host::in_own_words(
        host::OSError("The memory store file " + path + " was moved or replaced while it was opened"));
  }
  return canonical;
}

}  // namespace

StoreInUseError::StoreInUseError(std::string path) : _path(std::move(path)) {
  set_message("The memory store file " + _path +
              " is in use by another process: a file-backed store belongs to one process at a time");
}

StoreInUseError::StoreInUseError(std::string path, std::string message) : _path(std::move(path)) {
  set_message(std::move(message));
}

StoreFileLinkedError::StoreFileLinkedError(std::string path) : _path(std::move(path)) {
  set_message("The memory store file " + _path +
              " has more than one hard link: its write-ahead log is named after the path it is opened by, so "
              "opening it by another name could replay an old log over newer writes; keep one name for it "
              "(a symbolic link is fine)");
}

StoreFileGoneError::StoreFileGoneError(std::string path, std::string what_happened) : _path(std::move(path)) {
  set_message("The memory store file " + _path + " " + what_happened +
              " while this process had it open: nothing more is written to it. Writes it answered as stored "
              "went with that file; restore the store file (see the storage layout's backup and restore steps) "
              "and open it again");
}

void StoreFile::require_in_place() const {
  struct stat held {};
  if (::fstat(_fd, &held) != 0) {
    const int error = errno;
    throw StoreFileGoneError(_path, "could no longer be read (" + system_error_text(error) + ")");
  }
  struct stat named {};
  if (::stat(_path.c_str(), &named) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      throw StoreFileGoneError(_path, "can no longer be found at its path (" + system_error_text(error) + ")");
    }
    if (held.st_nlink == 0) throw StoreFileGoneError(_path, "was removed");
    throw StoreFileGoneError(_path, "was renamed away (no file is at its path)");
  }
  // Another file at the path (renamed over it, say): the one held has lost that name.
  if (key_of(named) != key_of(held)) throw StoreFileGoneError(_path, "was replaced by another file at its path");
  if (held.st_nlink == 0) throw StoreFileGoneError(_path, "was removed");
}

// The holds of this process, one per file. Never destroyed: stores may close during exit.
struct StoreFileRegistry {
  std::mutex mutex;
  std::condition_variable closed;  // a file's last holder went
  std::map<FileKey, std::weak_ptr<StoreFile>> files;
};

static StoreFileRegistry& store_file_registry() {
  static auto* registry = new StoreFileRegistry;
  return *registry;
}

bool StoreFile::held_in_this_process(const std::string& path) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return false;
  StoreFileRegistry& registry = store_file_registry();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.files.find(key_of(named));
  return found != registry.files.end() && !found->second.expired();
}

std::shared_ptr<StoreFile> StoreFile::open(const std::string& path) {
  // Declared before the registry's lock, so it goes after that lock is let go: a hold's deleter
  // takes the lock.
  std::shared_ptr<StoreFile> file;
  StoreFileRegistry& registry = store_file_registry();
  std::unique_lock lock(registry.mutex);
  // Sets `file` to the live hold of `key`, waiting while its last holder lets it go; false when
  // there is none.
  const auto find_live = [&](const FileKey& key) {
    for (;;) {
      const auto found = registry.files.find(key);
      if (found == registry.files.end()) return false;
      if ((file = found->second.lock())) return true;
      registry.closed.wait(lock);
    }
  };
  // Found by name first, so a file this process holds is not opened again (see _fd).
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0) {
    check_store_file(named, path);
    if (find_live(key_of(named))) return file;
  }
  const int fd = open_store_file(path);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int error = errno;
    ::close(fd);
    throw host::in_own_words(
        host::OSError("Cannot read the memory store file " + path + ": " + system_error_text(error)));
  }
  const FileKey key = key_of(opened);
  if (find_live(key)) {
    // Another file came under the name meanwhile, one this process holds: its descriptor stays
    // open as long as the hold does (left open for good when even that fails).
    file->_spare_fds.push_back(fd);
    return file;
  }
  std::string canonical;
  try {
    check_store_file(opened, path);
    canonical = canonical_path(path, key);
  } catch (...) {
    ::close(fd);  // no hold of this process has the file: closing drops no store's locks
    throw;
  }
  StoreFile* made = nullptr;
  try {
    made = new StoreFile(std::move(canonical), fd, key);
  } catch (...) {
    ::close(fd);
    throw;
  }
  file = std::shared_ptr<StoreFile>(made, [](StoreFile* gone) {
    const FileKey id = gone->_key;
    const bool registered = gone->_registered;
    delete gone;  // closes the file: unlocks it, when this hold had locked it
    // A hold that never registered leaves the entries alone (another hold's may be there).
    if (!registered) return;
    StoreFileRegistry& files = store_file_registry();
    {
      std::lock_guard held(files.mutex);
      files.files.erase(id);
    }
    files.closed.notify_all();
  });
  // The lock is the store file's own, not SQLite's: SQLite's record locks and a flock never meet,
  // so other programs still read the file while this process holds it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) throw StoreInUseError(path);
    throw host::in_own_words(
        host::OSError("Cannot lock the memory store file " + path + ": " + system_error_text(error)));
  }
  registry.files.emplace(key, file);
  file->_registered = true;
  return file;
}

StoreFile::~StoreFile() {
  ::close(_fd);
  for (const int fd : _spare_fds) ::close(fd);
}

void StoreFile::claim(const std::string& collection) {
  std::lock_guard lock(_mutex);
  if (!_claimed.insert(collection).second) {
    throw host::in_own_words(host::ValueError("The collection '" + collection + "' of the memory store file " + _path +
                           " is open already in this process: open it through MemoryVectorStore::from_options, "
                           "which shares the open store"));
  }
}

void StoreFile::release(const std::string& collection) noexcept {
  {
    std::lock_guard lock(_mutex);
    _claimed.erase(collection);
    if (const auto found = _stores.find(collection); found != _stores.end() && found->second.expired()) {
      _stores.erase(found);
    }
  }
  _released.notify_all();
}

std::shared_ptr<void> StoreFile::_shared_store(const std::string& collection,
                                               const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard opening(_open_mutex);
  {
    std::unique_lock lock(_mutex);
    for (;;) {
      const auto found = _stores.find(collection);
      if (found == _stores.end()) break;
      if (std::shared_ptr<void> live = found->second.lock()) return live;
      // The collection's last store is closing: opened again once it has closed.
      if (!_claimed.contains(collection)) break;
      _released.wait(lock);
    }
  }
  std::shared_ptr<void> store = make();
  std::lock_guard lock(_mutex);
  _stores.insert_or_assign(collection, store);
  return store;
}

}  // namespace mem0
