// The child process of the file-backed store tests (memory_store_writer.cpp), driven through
// pipes: it opens the store, reports, and writes on permits until killed or let go.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/piped_child.hpp"

namespace mem0 {

// The writer child: its acknowledgements read from one pipe, its permits to write sent on
// another.
class KilledWriter {
 public:
  // `mode`: empty, or the child's mode argument ("delete-all").
  KilledWriter(const std::string& path, std::int64_t done, const std::string& mode = "")
      : KilledWriter(mode.empty() ? std::vector<std::string>{path, std::to_string(done)}
                                  : std::vector<std::string>{path, std::to_string(done), mode}) {}
  // The child with its arguments as given ("<file> <backup> restore").
  explicit KilledWriter(const std::vector<std::string>& args) {
    const test_support::PipedChild child = test_support::spawn_piped(VESK_MEMORY_STORE_WRITER, args);
    _pid = child.pid;
    _reading = child.from_child;
    _permitting = child.to_child;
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
    if (!test_support::write_all(_permitting, std::string(static_cast<std::size_t>(writes), 'w')))
      throw std::runtime_error("the writer takes no permits");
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
