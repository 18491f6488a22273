// The child process of the file-backed store tests (memory_store_writer.cpp), driven through
// pipes: it opens the store, reports, and writes on permits until killed or let go.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

extern char** environ;

namespace mem0 {

// The writer child: its acknowledgements read from one pipe, its permits to write sent on
// another.
class KilledWriter {
 public:
  // `mode`: empty, or the child's mode argument ("delete-all").
  KilledWriter(const std::string& path, std::int64_t done, const std::string& mode = "") {
    int reports[2];
    int permits[2];
    if (pipe(reports) != 0) throw std::runtime_error("no pipe");
    if (pipe(permits) != 0) {
      close(reports[0]);
      close(reports[1]);
      throw std::runtime_error("no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, reports[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, permits[0], STDIN_FILENO);
    for (const int fd : {reports[0], reports[1], permits[0], permits[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const std::string done_text = std::to_string(done);
    char* argv[] = {const_cast<char*>(VESK_MEMORY_STORE_WRITER), const_cast<char*>(path.c_str()),
                    const_cast<char*>(done_text.c_str()), mode.empty() ? nullptr : const_cast<char*>(mode.c_str()),
                    nullptr};
    const int spawned = posix_spawn(&_pid, VESK_MEMORY_STORE_WRITER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(reports[1]);
    close(permits[0]);
    _reading = reports[0];
    _permitting = permits[1];
    if (spawned != 0) {
      _pid = 0;
      throw std::runtime_error("cannot start " + std::string(VESK_MEMORY_STORE_WRITER));
    }
  }
  ~KilledWriter() {
    kill_now();
    close(_reading);
    if (_permitting >= 0) close(_permitting);
  }
  KilledWriter(const KilledWriter&) = delete;
  KilledWriter& operator=(const KilledWriter&) = delete;

  // Lets the child start `writes` more writes (a pipe's buffer holds far more permits).
  void permit(std::int64_t writes) {
    const std::string bytes(static_cast<std::size_t>(writes), 'w');
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = write(_permitting, bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the writer takes no permits");
      sent += static_cast<std::size_t>(n);
    }
  }

  // The next number the child reported, or nothing when it stopped reporting.
  std::optional<std::int64_t> next_report() {
    std::int64_t number = 0;
    auto* bytes = reinterpret_cast<char*>(&number);
    std::size_t got = 0;
    while (got < sizeof(number)) {
      const ssize_t n = read(_reading, bytes + got, sizeof(number) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return number;
  }

  // Lets the child end on its own (it closes its store) and waits for it; its wait status.
  int finish() {
    if (_permitting >= 0) {
      close(_permitting);
      _permitting = -1;
    }
    if (_pid > 0) {
      waitpid(_pid, &_status, 0);
      _pid = 0;
    }
    return _status;
  }

  // Kills the child and waits for it; its wait status.
  int kill_now() {
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, &_status, 0);
      _pid = 0;
    }
    return _status;
  }

 private:
  pid_t _pid = 0;
  int _reading = -1;
  int _permitting = -1;
  int _status = 0;
};

}  // namespace mem0
