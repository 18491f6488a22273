// Internal to mem0; do not include directly.
//
// StoreFile: a file-backed "memory" store's hold on its file. One process at a time holds a
// file: the first open in a process takes an exclusive lock (flock) on the store file itself,
// through a descriptor kept open for as long as the hold lives, which every store of that
// process on the same file shares and the last one to go releases (the system releases it too
// when the process dies). An open in another process meanwhile fails at once with
// StoreInUseError naming the file. Within the process, each collection of the file has one live
// store, which every opener shares (shared_store), so no two copies of the same rows drift apart.
//
//   std::shared_ptr<StoreFile> file = StoreFile::open("/var/lib/app/vectors.db");
//   auto store = file->shared_store<MemoryVectorStore>("mem0", [&] { return make_store(file); });
//   sqlite::connect(file->path());  // the one spelling every opener's SQLite uses
//
// A file is recognised by its own device and inode, whatever the name it is reached by (a link
// to it or to its folder, a relative path, "..", "//", a bind mount of its folder), and SQLite
// opens it by its canonical path (path()), so its write-ahead log and journal, which SQLite
// names after the path, are the same files under every name. A file with more than one hard link
// is refused (StoreFileLinkedError): each of its folders could hold a log of its own, and the log
// of one name replayed over writes made through another would undo them.
//
// Lock files named "<path>.lock" left beside a store by earlier versions are not used and are
// left alone.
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
#include <vector>

#include "host/errors.hpp"
#include "host/file_identity.hpp"

namespace mem0 {

// Another process holds the store file.
class StoreInUseError : public virtual host::OSError {
 public:
  explicit StoreInUseError(std::string path);
  // With words of the caller's: which process holds it, and what to do.
  StoreInUseError(std::string path, std::string message);
  std::string class_name() const override { return "StoreInUseError"; }
  std::string module_name() const override { return "mem0.vector_stores.memory"; }
  // The store file another process holds.
  const std::string& path() const noexcept { return _path; }

 private:
  std::string _path;
};

// The store file has more than one hard link.
class StoreFileLinkedError : public virtual host::OSError {
 public:
  explicit StoreFileLinkedError(std::string path);
  std::string class_name() const override { return "StoreFileLinkedError"; }
  std::string module_name() const override { return "mem0.vector_stores.memory"; }
  const std::string& path() const noexcept { return _path; }

 private:
  std::string _path;
};

// The store file was removed, renamed away or replaced since it was opened: a write to it would
// be lost with the file, or land in a file no longer the store.
class StoreFileGoneError : public virtual host::OSError {
 public:
  StoreFileGoneError(std::string path, std::string what_happened);
  std::string class_name() const override { return "StoreFileGoneError"; }
  std::string module_name() const override { return "mem0.vector_stores.memory"; }
  const std::string& path() const noexcept { return _path; }

 private:
  std::string _path;
};

class StoreFile {
 public:
  // This process's hold on the file at `path` (made empty when missing): shared with every
  // other holder of the same file in the process, taken when there is none. StoreInUseError
  // when another process holds it, StoreFileLinkedError when it has other hard links,
  // host::OSError when it cannot be made, read or locked, or is not a regular file.
  static std::shared_ptr<StoreFile> open(const std::string& path);
  // Whether a hold of this process has the file at `path` (found by its device and inode; no
  // descriptor of it is opened).
  static bool held_in_this_process(const std::string& path);
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // The file's canonical path (absolute, no link, no "." or ".."), as the first opener of the
  // process reached it: every SQLite connection to the file opens this one.
  const std::string& path() const noexcept { return _path; }
  // StoreFileGoneError naming the file when the file this hold opened is no longer the one at
  // its path: removed (no link left), renamed away (no file at the path) or replaced (another
  // file there). Costs a stat of each, about a microsecond.
  void require_in_place() const;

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
  using Key = host::FileIdentity;
  StoreFile(std::string path, int fd, Key key) : _path(std::move(path)), _fd(fd), _key(key) {}

  std::shared_ptr<void> _shared_store(const std::string& collection, const std::function<std::shared_ptr<void>()>& make);

  const std::string _path;
  // The store file, locked. Held open for the hold's whole life: closing a descriptor of the file
  // drops every lock SQLite's connections of this process hold on it (POSIX record locks belong
  // to the process and the file, not the descriptor), which could let another program take the
  // file for its own while ours still read it. The hold goes after the stores' connections
  // have closed, so its close drops nothing of theirs.
  const int _fd;
  const Key _key;
  // Descriptors of the file an open made before finding this hold live (a race with a rename
  // under it): closed with the hold, for the reason above.
  std::vector<int> _spare_fds;  // guarded by the registry's lock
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
  // The file claimed; null for a claim of nothing.
  const std::shared_ptr<StoreFile>& file() const noexcept { return _file; }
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
