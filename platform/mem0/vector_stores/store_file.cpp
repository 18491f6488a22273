#include "mem0/vector_stores/store_file.hpp"
#include "host/library_cause.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mem0 {
namespace {

std::string system_error_text(int error) { return std::strerror(error); }

}  // namespace

StoreInUseError::StoreInUseError(std::string path) : _path(std::move(path)) {
  set_message("The memory store file " + _path +
              " is in use by another process: a file-backed store belongs to one process at a time");
}

// The holds of this process, one per file. Never destroyed: stores may close during exit.
struct StoreFileRegistry {
  std::mutex mutex;
  std::condition_variable closed;  // a file's last holder went
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<StoreFile>> files;
};

static StoreFileRegistry& store_file_registry() {
  static auto* registry = new StoreFileRegistry;
  return *registry;
}

std::shared_ptr<StoreFile> StoreFile::open(const std::string& path) {
  const std::string lock_path = path + ".lock";
  int fd = -1;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw host::in_own_words(host::OSError("Cannot open the lock file " + lock_path + ": " + system_error_text(errno)));
  struct stat identity {};
  if (::fstat(fd, &identity) != 0) {
    const int error = errno;
    ::close(fd);
    throw host::in_own_words(host::OSError("Cannot read the lock file " + lock_path + ": " + system_error_text(error)));
  }
  const Key key{static_cast<std::uint64_t>(identity.st_dev), static_cast<std::uint64_t>(identity.st_ino)};
  // The hold is made, and owns the lock file, before the registry's lock is taken, and goes
  // after that lock is let go: its deleter takes the lock, so no failure (to allocate the hold,
  // its count or its registry entry; to lock the file) runs the deleter while the lock is held.
  StoreFile* made = nullptr;
  try {
    made = new StoreFile(path, fd, key);
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::shared_ptr<StoreFile> file(made, [](StoreFile* gone) {
    const std::pair<std::uint64_t, std::uint64_t> id{gone->_key.device, gone->_key.inode};
    const bool registered = gone->_registered;
    delete gone;  // closes the lock file: unlocks it, when this hold had locked it
    // A hold that never registered leaves the entries alone (another hold's may be there).
    if (!registered) return;
    StoreFileRegistry& files = store_file_registry();
    {
      std::lock_guard held(files.mutex);
      files.files.erase(id);
    }
    files.closed.notify_all();
  });
  StoreFileRegistry& registry = store_file_registry();
  std::unique_lock lock(registry.mutex);
  for (;;) {
    const auto found = registry.files.find({key.device, key.inode});
    if (found == registry.files.end()) break;
    if (std::shared_ptr<StoreFile> live = found->second.lock()) return live;
    // Its last holder is letting it go right now: the lock is free once it has.
    registry.closed.wait(lock);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) throw StoreInUseError(path);
    throw host::in_own_words(host::OSError("Cannot lock " + lock_path + ": " + system_error_text(error)));
  }
  registry.files.emplace(std::pair{key.device, key.inode}, file);
  file->_registered = true;
  return file;
}

StoreFile::~StoreFile() { ::close(_fd); }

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
