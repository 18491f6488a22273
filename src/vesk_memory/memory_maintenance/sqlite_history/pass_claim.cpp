/*
 * Keeps a process-wide set of the history files being worked on: taking a claim inserts the file's
 * key, and destroying the claim erases it. The claim keeps the key it inserted, so the release
 * matches even if the path names another file by then.
 */
#include "vesk_memory/memory_maintenance/sqlite_history/pass_claim.hpp"

#include <mutex>
#include <set>

namespace vesk_memory::memory_maintenance {
namespace {

struct ClaimedHistoryFiles {
  std::mutex mutex;
  std::set<HistoryPassClaim::FileKey> keys;  // guarded by mutex
};

ClaimedHistoryFiles& claimed_history_files() {
  static ClaimedHistoryFiles* files = new ClaimedHistoryFiles();  // never destroyed: passes may end at exit
  return *files;
}

HistoryPassClaim::FileKey history_file_key(const std::string& path) {
  if (std::optional<host::FileIdentity> identity = host::file_identity(path)) return *identity;
  return path;
}

}  // namespace

std::optional<HistoryPassClaim> HistoryPassClaim::take(const std::string& path) {
  FileKey key = history_file_key(path);
  ClaimedHistoryFiles& files = claimed_history_files();
  std::lock_guard guard(files.mutex);
  // Insertion is both test and claim, in one step under the mutex, so two threads cannot both
  // succeed.
  if (!files.keys.insert(key).second) return std::nullopt;
  return HistoryPassClaim(std::move(key));
}

HistoryPassClaim::~HistoryPassClaim() {
  if (!_key) return;
  ClaimedHistoryFiles& files = claimed_history_files();
  std::lock_guard guard(files.mutex);
  files.keys.erase(*_key);
}

}  // namespace vesk_memory::memory_maintenance
