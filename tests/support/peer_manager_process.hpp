// PeerManagerProcess: a second MemoryManager in a process of its own (the program
// knowledge/memory_manager_peer.cpp), over a configuration whose stores the test's stand-ins
// serve over HTTP. call() sends one request and waits for its answer, so the test orders the
// other process's writes against its own by the requests it holds at the stand-ins, never by
// time.
//
//   test_support::PeerManagerProcess peer(config_json);
//   host::Json rows = peer.call({{"op", "list"}, {"user_id", "alice"}, {"agent_id", "bot"}});
//   peer.call({{"op", "delete"}, {"user_id", "alice"}, {"agent_id", "bot"}, {"memory_ids", rows["ids"]}});
//
// Requests and answers are in memory_manager_peer.cpp. Only for test binaries built with
// VESK_MEMORY_MANAGER_PEER, the program's path.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "host/json.hpp"
#include "support/piped_child.hpp"

namespace test_support {

class PeerManagerProcess {
 public:
  explicit PeerManagerProcess(const host::Json& config) {
    const PipedChild child = spawn_piped(VESK_MEMORY_MANAGER_PEER, {config.dump()});
    _pid = child.pid;
    _answers = child.from_child;
    _requests = child.to_child;
  }

  // Ends the requests; the program closes its manager and ends.
  ~PeerManagerProcess() {
    close(_requests);
    if (_pid > 0) {
      while (waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    close(_answers);
  }
  PeerManagerProcess(const PeerManagerProcess&) = delete;
  PeerManagerProcess& operator=(const PeerManagerProcess&) = delete;

  // Sends `request` and answers the program's answer. Throws std::runtime_error when the
  // program has gone or answered an error.
  host::Json call(const host::Json& request) {
    send(request);
    return receive();
  }

  // The answer to a request sent with send(); throws as call() does.
  host::Json receive() {
    const host::Json answer = host::Json::parse(next_line());
    if (answer.contains("error")) throw std::runtime_error("the peer manager: " + answer["error"].dump());
    return answer;
  }

  // Sends `request` without waiting for its answer (a test that ends the program meanwhile, or
  // acts while it is under way: receive() then takes the answer).
  void send(const host::Json& request) {
    if (!write_all(_requests, request.dump() + "\n")) throw std::runtime_error("the peer manager takes no requests");
  }

  // Waits for the program to end by itself; true when it ended killed by SIGKILL (a program that
  // killed itself at a chosen step).
  bool ended_by_kill() {
    if (_pid <= 0) return false;
    int status = 0;
    while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _pid = 0;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Ends the program at once (SIGKILL), as a crash would, and waits for it.
  void kill_now() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    while (waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    _pid = 0;
  }

 private:
  std::string next_line() {
    for (;;) {
      const std::size_t end = _buffered.find('\n');
      if (end != std::string::npos) {
        std::string line = _buffered.substr(0, end);
        _buffered.erase(0, end + 1);
        return line;
      }
      char bytes[4096];
      const ssize_t n = read(_answers, bytes, sizeof(bytes));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the peer manager ended without an answer");
      _buffered.append(bytes, static_cast<std::size_t>(n));
    }
  }

  pid_t _pid = 0;
  int _answers = -1;
  int _requests = -1;
  std::string _buffered;
};

}  // namespace test_support
