#include "mem0/memory/shared_history.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "host/no_destructor.hpp"

namespace mem0 {

namespace {

struct OpenHistories {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<SQLiteManager>> by_file;  // guarded by mutex
};

OpenHistories& open_histories() {
  static host::NoDestructor<OpenHistories> instance;
  return *instance;
}

std::string history_file_key(const std::string& db_path) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(db_path, error);
  if (error) path = db_path;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  if (error) canonical = path.lexically_normal();
  return canonical.string();
}

}  // namespace

std::shared_ptr<SQLiteManager> open_shared_history(const std::string& db_path) {
  if (db_path == ":memory:") return std::make_shared<SQLiteManager>(db_path);
  const std::string key = history_file_key(db_path);
  OpenHistories& histories = open_histories();
  // Held while a new manager opens the file: a second opener waits for it rather than opening
  // a second connection beside it.
  std::lock_guard lock(histories.mutex);
  if (auto live = histories.by_file[key].lock()) return live;
  auto opened = std::make_shared<SQLiteManager>(db_path);
  histories.by_file[key] = opened;
  // Entries of files let go are dropped as others open, so the map stays the size of what is open.
  std::erase_if(histories.by_file, [](const auto& entry) { return entry.second.expired(); });
  return opened;
}

}  // namespace mem0
