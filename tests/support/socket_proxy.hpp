// SocketProxy: a loopback TCP port that forwards every connection to a Unix socket, and can
// fall silent or cut a connection, to show how a client copes with a server that stops
// answering or a link that breaks.
//
//   test_support::SocketProxy proxy("/tmp/pg/.s.PGSQL.5432");
//   std::string conninfo = "host=127.0.0.1 port=" + std::to_string(proxy.port()) + " ...";
//   proxy.silence();      // accepts nothing, keeps every connection open, forwards nothing
//   proxy.silence(/*close_open=*/true);   // first closes the open connections
//   proxy.resume();       // forwards again (new connections included)
//   proxy.cut_at("COMMIT", /*forward=*/true);   // the next client chunk holding "COMMIT" reaches
//                                               // the server, then both sides are closed unanswered
//
// One thread polls every socket; the destructor closes them all and joins it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/proxy_sockets.hpp"

namespace test_support {

class SocketProxy {
 public:
  explicit SocketProxy(std::string unix_socket_path);
  ~SocketProxy();
  SocketProxy(const SocketProxy&) = delete;
  SocketProxy& operator=(const SocketProxy&) = delete;

  int port() const noexcept { return _listener.port(); }

  // Returns once the proxy's thread has fallen silent (and closed the open connections when
  // `close_open`).
  void silence(bool close_open = false);
  void resume();
  // Arms a one-time cut: the next chunk a client sends that holds `marker` is written to the
  // server when `forward` is true (dropped otherwise), then that connection is closed on both
  // sides without passing on any answer.
  void cut_at(std::string marker, bool forward);
  // How many armed cuts have fired.
  int cuts() const noexcept { return _cuts.load(); }

 private:
  struct Cut {
    std::string marker;
    bool forward = false;
  };
  void _loop();

  std::string _target;
  LoopbackListener _listener;
  WakePipe _wake_pipe;
  // Guarded by _mutex: the wanted state, its generation, and the generation the loop applied.
  bool _silent = false;
  bool _close_open = false;
  long _generation = 0;
  long _applied = 0;
  std::condition_variable _turned;
  std::atomic<bool> _stopping{false};
  std::atomic<int> _cuts{0};
  std::mutex _mutex;
  std::optional<Cut> _cut;  // guarded by _mutex
  std::thread _thread;
};

}  // namespace test_support
