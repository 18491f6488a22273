// LogCheckpoints: the checkpoints of one database file's write-ahead log, run on a thread of
// their own ("vesk-checkpoint") rather than inside the commits of the connection that writes.
//
//   auto db = sqlite::connect(path);
//   sqlite::use_write_ahead_log(*db);
//   sqlite::LogCheckpoints checkpoints(*db, path);
//   db->execute("INSERT ...");
//   checkpoints.committed();
//
// Left to itself, SQLite checkpoints in the commit that takes the log past 1000 pages: that
// commit waits for the log's flush to the disk (every frame written since the last one), the
// copy of the log's pages into the file and the file's flush. Here every COMMITS_PER_CHECKPOINT
// commits wake the thread, which checkpoints from a connection of its own without holding up
// the writer (SQLite's PASSIVE mode), and the writing connection checkpoints by itself only once
// the log holds BACKSTOP_BYTES of pages: under writes that never pause, the log cannot start afresh
// behind a checkpoint running beside them, and that bound keeps it from growing without end.
//
// A log that starts afresh (a new log file, or one a checkpoint emptied) has its header written
// and synced by the first commit into it, which SQLite does at every restart even when it syncs
// nothing else until a checkpoint: a stall of tens of milliseconds on some disks. So the thread
// starts the log again right after a checkpoint that copied every frame, by a write of the file's
// user version as it stands. Not when the checkpoints start: an open that only reads leaves the
// file and its log as they were. The log file outlives the writer's close (with its index), kept
// empty: the close copies the log into the file and empties it (when the writer committed since
// the start, or the log held frames at the open, which may be a killed process's commits), so the
// file alone holds every commit and a backup copied over it finds nothing to replay; an open of a
// file whose log is empty that only read writes nothing. The first commit after an open starts the
// emptied log (its header's sync) in a file that is already there.
//
// A commit is as durable as before: it is in the log when it returns, and the log survives the
// process being killed at any moment, a checkpoint included. The log reaches the disk at the
// checkpoints, about as often as before.
//
// A checkpoint that fails (another connection holding the file, a file system error) is left to
// the next one and to the writer's own at BACKSTOP_BYTES.
// NOTE: committed() is called by the writer, one thread at a time (the writer's own lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "host/file_identity.hpp"
#include "sqlite/connection.hpp"

namespace sqlite {

class LogCheckpoints {
 public:
  static constexpr unsigned COMMITS_PER_CHECKPOINT = 200;
  static constexpr std::int64_t BACKSTOP_BYTES = std::int64_t{32} << 20;
  // The longest the close's checkpoint waits for another connection's transaction: what it cannot
  // copy then stays in the log, where the next open finds frames and its close copies them. The
  // writer's busy timeout (tens of seconds) would hold up the close of a manager beside another
  // process's long write.
  static constexpr std::chrono::milliseconds CLOSE_CHECKPOINT_WAIT{1000};

  // Sets `writer`'s own checkpoints to a log of BACKSTOP_BYTES (writing nothing) and starts the
  // thread, which opens `path` when it first checkpoints. REQUIRES: `writer` has the file in
  // write-ahead-log mode.
  LogCheckpoints(Connection& writer, std::string path);
  // Keeps the log on the writer's close (Connection::keep_log_on_close) from here on.
  // Stops and joins the thread, closing its connection, then, when the writer committed since the
  // start or the log held frames at the start, copies the rest of the log into the file from the
  // writer and empties the log (so the file is whole without its log once the writer has closed).
  // REQUIRES: the writer is not used meanwhile and closes after.
  ~LogCheckpoints();
  LogCheckpoints(const LogCheckpoints&) = delete;
  LogCheckpoints& operator=(const LogCheckpoints&) = delete;

  // Counts a commit of the writer; every COMMITS_PER_CHECKPOINT wake the thread.
  void committed();

  // Checkpoints the thread has run, and those that failed, for tests.
  std::uint64_t checkpoints_run() const;
  std::uint64_t checkpoints_failed() const;

 private:
  void _work(std::stop_token stop);

  Connection& _writer;
  const std::string _path;
  // The writer's data version at the start: another at the end means it committed.
  const std::uint32_t _started_version;
  // The log held frames when the file was opened: a killed process's commits may be among them,
  // which the file alone holds only once they are copied in.
  const bool _log_held_frames;
  // The file's identity (device, inode) when opened: a file removed, renamed away or replaced at
  // its path since is not copied into nor its log emptied at the close; what the path holds is
  // then the operator's doing, with the log beside it as it stands.
  const std::optional<host::FileIdentity> _identity;
  unsigned _commits = 0;  // the writer's alone
  mutable std::mutex _mutex;
  std::condition_variable_any _wake;
  bool _wanted = false;
  std::uint64_t _run = 0;
  std::uint64_t _failed = 0;
  // Last: stops and joins first.
  std::jthread _thread;
};

}  // namespace sqlite
