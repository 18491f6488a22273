// ScopedBenchDir: a benchmark's own directory under the system's temporary directory, removed
// with everything in it on every way out: its destruction (a normal end, an exception), and the
// process ending any other way (a signal, SIGKILL included, a crash), for large files must not
// stay behind on a shared disk. A watcher process, forked when the directory is made, waits on
// a pipe whose only writer is the benchmark: the pipe ends when the benchmark does, however it
// ends, and the watcher then removes the directory.
//
//   bench::ScopedBenchDir dir("vesk_migration_bench");
//   const std::string path = (dir.path() / "history.db").string();
//
// Make it before the benchmark starts threads of its own: the watcher only waits and runs "rm".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bench {

class ScopedBenchDir {
 public:
  explicit ScopedBenchDir(const std::string& prefix)
      : _path(std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(_path);
    std::filesystem::create_directories(_path);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    // Made before the fork: the watcher calls nothing that allocates.
    const std::string target = _path.string();
    const pid_t watcher = ::fork();
    if (watcher < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (watcher == 0) {
      // Out of the benchmark's process group and deaf to the signals that end it, so that what
      // stops the benchmark (a terminal's Ctrl-C, timeout(1)) leaves the watcher to clean up.
      (void)::setsid();
      for (const int stop_signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) (void)::signal(stop_signal, SIG_IGN);
      ::close(ends[1]);
      char byte;
      while (::read(ends[0], &byte, 1) != 0) {
      }
      ::execl("/bin/rm", "rm", "-rf", "--", target.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[0]);
    _watcher = watcher;
    _alive = ends[1];
  }
  ~ScopedBenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
    ::close(_alive);
    ::waitpid(_watcher, nullptr, 0);
  }
  ScopedBenchDir(const ScopedBenchDir&) = delete;
  ScopedBenchDir& operator=(const ScopedBenchDir&) = delete;

  const std::filesystem::path& path() const noexcept { return _path; }

 private:
  std::filesystem::path _path;
  pid_t _watcher = -1;
  int _alive = -1;
};

}  // namespace bench
