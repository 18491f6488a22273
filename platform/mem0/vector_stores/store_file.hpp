// Internal to mem0; do not include directly.
//
// StoreFile: a file-backed "memory" store's hold on its file. One process at a time holds a
// file: the first open in a process takes an exclusive lock (flock) on "<path>.lock" beside it,
// which every store of that process on the same file shares and the last one to go releases (the
// system releases it too when the process dies). An open in another process meanwhile fails
// with StoreInUseError naming the file. Within the process, each collection of the file has one
// live store, which every opener shares (shared_store), so no two copies of the same rows
// drift apart.
//
//   std::shared_ptr<StoreFile> file = StoreFile::open("/var/lib/app/vectors.db");
//   auto store = file->shared_store<MemoryVectorStore>("mem0", [&] { return make_store(file); });
//
// The same file is recognised by its lock file's device and inode, whatever the path's
// spelling (relative, through a link). The lock file is left in place when the store closes:
// removing it could let two processes lock two different files of one name.
//
// NOTE: thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "host/errors.hpp"

namespace mem0 {

// Another process holds the store file.
class StoreInUseError : public virtual host::OSError {
 public:
  explicit StoreInUseError(std::string path);
  std::string class_name() const override { return "StoreInUseError"; }
  std::string module_name() const override { return "mem0.vector_stores.memory"; }
  // The store file another process holds.
  const std::string& path() const noexcept { return _path; }

 private:
  std::string _path;
};

class StoreFile {
 public:
  // This process's hold on the file at `path`: shared with every other holder in the process,
  // taken when there is none. StoreInUseError when another process holds it; host::OSError when
  // the lock file cannot be made.
  static std::shared_ptr<StoreFile> open(const std::string& path);
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& path() const noexcept { return _path; }

  // Marks `collection` as open by a store of this process until release(): host::ValueError
  // naming the file when a store of this process has it open already.
  void claim(const std::string& collection);
  void release(const std::string& collection) noexcept;

  // The live store of `collection` shared, or, when there is none, the one `make` builds (its
  // constructor claims the collection). An opener that comes while the last store of the
  // collection is closing waits for it to have closed, so the file is never open twice.
  template <class Store>
  std::shared_ptr<Store> shared_store(const std::string& collection, const std::function<std::shared_ptr<Store>()>& make) {
    std::shared_ptr<void> store = _shared_store(collection, [&] { return std::shared_ptr<void>(make()); });
    return std::static_pointer_cast<Store>(store);
  }

 private:
  struct Key {
    std::uint64_t device;
    std::uint64_t inode;
    auto operator<=>(const Key&) const = default;
  };
  StoreFile(std::string path, int fd, Key key) : _path(std::move(path)), _fd(fd), _key(key) {}

  std::shared_ptr<void> _shared_store(const std::string& collection, const std::function<std::shared_ptr<void>()>& make);

  const std::string _path;
  const int _fd;  // the lock file, locked
  const Key _key;
  // Whether the registry holds this hold (set under its lock): only then does its going erase
  // the file's entry.
  bool _registered = false;

  // Serialises the opening of stores of this file, so two openers of a collection never build
  // two stores of it.
  std::mutex _open_mutex;
  // Guards _claimed and _stores.
  std::mutex _mutex;
  std::condition_variable _released;
  std::set<std::string, std::less<>> _claimed;
  std::map<std::string, std::weak_ptr<void>, std::less<>> _stores;
};

// A store's claim on its collection of a file (StoreFile::claim), given back when it goes.
class StoreFileClaim {
 public:
  StoreFileClaim() = default;
  StoreFileClaim(std::shared_ptr<StoreFile> file, std::string collection)
      : _file(std::move(file)), _collection(std::move(collection)) {
    _file->claim(_collection);
  }
  ~StoreFileClaim() {
    if (_file) _file->release(_collection);
  }
  StoreFileClaim(const StoreFileClaim&) = delete;
  StoreFileClaim& operator=(const StoreFileClaim&) = delete;
  StoreFileClaim(StoreFileClaim&& other) noexcept
      : _file(std::move(other._file)), _collection(std::move(other._collection)) {}
  StoreFileClaim& operator=(StoreFileClaim&& other) noexcept {
    if (this != &other) {
      if (_file) _file->release(_collection);
      _file = std::move(other._file);
      _collection = std::move(other._collection);
    }
    return *this;
  }

 private:
  std::shared_ptr<StoreFile> _file;
  std::string _collection;
};

}  // namespace mem0
