// The sockets of the loopback proxies (SocketProxy, FaultProxy): a listener on 127.0.0.1, a
// connection to the server behind, a whole write, and the pipe that wakes a proxy's one
// polling thread.
//
//   test_support::LoopbackListener listener;          // a free port
//   int client = listener.accept();
//   int server = test_support::connect_loopback(9200);
//   test_support::send_all(server, request_bytes);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

// A listening TCP socket on 127.0.0.1; raises std::runtime_error when it cannot listen.
class LoopbackListener {
 public:
  // `port` 0: a free one.
  explicit LoopbackListener(std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const noexcept { return _fd; }
  std::uint16_t port() const noexcept { return _port; }
  // An accepted connection, or -1.
  int accept() const;

 private:
  int _fd = -1;
  std::uint16_t _port = 0;
};

// A connected socket, or -1 when nothing listens there.
int connect_unix(const std::string& path);
int connect_loopback(std::uint16_t port);

// One client's connection and the proxy's own to the server behind it.
struct ProxyLink {
  int client = -1;
  int server = -1;

  bool open() const noexcept { return client >= 0; }
  // Closes both sides (those still open).
  void close();
};

// Writes all of `data`; false once the peer is gone.
bool send_all(int fd, std::string_view data);

// Wakes a thread blocked in poll() on read_fd().
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int read_fd() const noexcept { return _fds[0]; }
  void wake();
  // Empties the pipe, after poll() said it is readable.
  void drain();

 private:
  int _fds[2] = {-1, -1};
};

}  // namespace test_support
