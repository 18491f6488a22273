#include "mem0/memory/shared_history.hpp"

#include <map>
#include <mutex>

#include "host/file_identity.hpp"
#include "host/no_destructor.hpp"

namespace mem0 {

namespace {

struct OpenHistories {
  std::mutex mutex;
  std::map<host::FileIdentity, std::weak_ptr<SQLiteManager>> by_file;  // guarded by mutex
};

OpenHistories& open_histories() {
  static host::NoDestructor<OpenHistories> instance;
  return *instance;
}

}  // namespace

std::shared_ptr<SQLiteManager> open_shared_history(const std::string& db_path) {
  if (db_path == ":memory:") return std::make_shared<SQLiteManager>(db_path);
  OpenHistories& histories = open_histories();
  // Held while a new manager opens the file: a second opener waits for it rather than opening
  // a second connection beside it.
  std::lock_guard lock(histories.mutex);
  if (std::optional<host::FileIdentity> existing = host::file_identity(db_path)) {
    auto found = histories.by_file.find(*existing);
    if (found != histories.by_file.end()) {
      if (auto live = found->second.lock()) return live;
    }
  }
  auto opened = std::make_shared<SQLiteManager>(db_path);
  // Known by the file it opened (made now if it was missing): another spelling or link of it
  // shares this manager, and a file put in its place later is a file of its own.
  if (std::optional<host::FileIdentity> made = host::file_identity(db_path)) histories.by_file[*made] = opened;
  // Entries of files let go are dropped as others open, so the map stays the size of what is open.
  std::erase_if(histories.by_file, [](const auto& entry) { return entry.second.expired(); });
  return opened;
}

}  // namespace mem0
