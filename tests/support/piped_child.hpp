// A test's child program, started with exec (posix_spawn, so the test's process never forks
// with threads running) with its standard input and output on pipes of the test's process.
//
//   test_support::PipedChild child = test_support::spawn_piped(PROGRAM, {"argument"});
//   test_support::write_all(child.to_child, "request\n");
//   read(child.from_child, ...);
//
// Header-only.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

struct PipedChild {
  pid_t pid = 0;
  int from_child = -1;  // its standard output
  int to_child = -1;    // its standard input
};

// Starts `program` with `args` and this process's environment. Throws std::runtime_error when
// it cannot start; then no pipe is left open.
inline PipedChild spawn_piped(const std::string& program, const std::vector<std::string>& args) {
  int from[2];
  int to[2];
  if (pipe(from) != 0) throw std::runtime_error("no pipe");
  if (pipe(to) != 0) {
    close(from[0]);
    close(from[1]);
    throw std::runtime_error("no pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
  for (const int fd : {from[0], from[1], to[0], to[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  PipedChild child;
  const int spawned = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(from[1]);
  close(to[0]);
  if (spawned != 0) {
    close(from[0]);
    close(to[1]);
    throw std::runtime_error("cannot start " + program);
  }
  child.from_child = from[0];
  child.to_child = to[1];
  return child;
}

// Writes all of `bytes` to `fd`; false when the reader has gone.
inline bool write_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace test_support
