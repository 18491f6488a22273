#include "sqlite/log_checkpoints.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <memory>
#include <utility>

#include "host/threads.hpp"
#include "sqlite/connection.hpp"

namespace sqlite {
namespace {

// Starts the log afresh if a checkpoint emptied it: a write of the file's own user version, as it
// is, writes the log's header and syncs it (and, for a new log file, its directory), the one sync
// a commit in this journal mode would otherwise wait for.
void start_log(Connection& db) {
  const std::int64_t version = as_int(db.execute("PRAGMA user_version").begin()->at(0));
  db.execute("PRAGMA user_version=" + std::to_string(version));
}

// The writer's data version once it keeps its log on its close.
std::uint32_t kept_log_version(Connection& writer) {
  writer.keep_log_on_close();
  return writer.data_version();
}

// Whether the log beside `path` holds a frame (past its 32-byte header).
bool log_holds_frames(const std::string& path) {
  std::error_code unknown;
  const std::uintmax_t size = std::filesystem::file_size(path + "-wal", unknown);
  return !unknown && size > 32;
}

}  // namespace

LogCheckpoints::LogCheckpoints(Connection& writer, std::string path)
    : _writer(writer),
      _path(std::move(path)),
      _started_version(kept_log_version(writer)),
      _log_held_frames(log_holds_frames(_path)),
      _identity(host::file_identity(_path)) {
  const std::int64_t page_bytes = std::max<std::int64_t>(as_int(writer.execute("PRAGMA page_size").begin()->at(0)), 1);
  writer.execute("PRAGMA wal_autocheckpoint=" + std::to_string(std::max<std::int64_t>(BACKSTOP_BYTES / page_bytes, 1)));
  _thread = host::start_named_thread("vesk-checkpoint", [this](std::stop_token stop) { _work(stop); });
}

LogCheckpoints::~LogCheckpoints() {
  _thread.request_stop();
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
  // The checkpoint SQLite leaves out at the close: the commits reach the file and the disk, and
  // the log is emptied, so the file alone holds every commit and a backup copied over it later
  // finds no frames to be laid over it. Also after an open that only read when the log held
  // frames then: a killed process's commits may sit there alone. An open of a file whose log is
  // empty that only read writes nothing, and leaves the file as it was.
  // Through SQLite alone: a close allocates nothing it could fail on. A checkpoint that cannot
  // run leaves the commits in the log, where the next open reads them and checkpoints them.
  try {
    const bool still_the_file = _identity && host::file_identity(_path) == _identity;
    if (still_the_file && (_log_held_frames || _writer.data_version() != _started_version))
      _writer.checkpoint_log(CLOSE_CHECKPOINT_WAIT);
  } catch (const std::exception&) {
    // The data version could not be read: the log holds the commits, as above.
  }
}

void LogCheckpoints::committed() {
  if (++_commits % COMMITS_PER_CHECKPOINT != 0) return;
  {
    std::lock_guard lock(_mutex);
    _wanted = true;
  }
  _wake.notify_one();
}

std::uint64_t LogCheckpoints::checkpoints_run() const {
  std::lock_guard lock(_mutex);
  return _run;
}

std::uint64_t LogCheckpoints::checkpoints_failed() const {
  std::lock_guard lock(_mutex);
  return _failed;
}

void LogCheckpoints::_work(std::stop_token stop) {
  std::shared_ptr<Connection> db;
  for (;;) {
    {
      std::unique_lock lock(_mutex);
      if (!_wake.wait(lock, stop, [&] { return _wanted; })) break;
      _wanted = false;
    }
    bool ran = true;
    try {
      if (!db) {
        // No busy wait: a checkpoint that finds the file busy is simply left to the next one.
        db = connect(_path, std::chrono::milliseconds(0));
        use_write_ahead_log(*db);
      }
      const Cursor done = db->execute("PRAGMA wal_checkpoint(PASSIVE)");
      const Row& counts = *done.begin();
      // Every frame copied: the next write would restart the log and sync its header.
      if (as_int(counts.at(0)) == 0 && as_int(counts.at(1)) > 0 && as_int(counts.at(1)) == as_int(counts.at(2))) {
        try {
          start_log(*db);
        } catch (const std::exception&) {
          // The writer holds the file: its next commit restarts the log itself.
        }
      }
    } catch (const std::exception&) {
      ran = false;
    }
    std::lock_guard lock(_mutex);
    ++(ran ? _run : _failed);
  }
  if (db) db->close();
}

}  // namespace sqlite
