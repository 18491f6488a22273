/*
 * Opens, connects, writes to and closes the sockets a proxy relays through, and gives its polling
 * thread a pipe to be woken by. Descriptors are opened close-on-exec, so programs the process
 * executes do not inherit them. Setting up a listener or a pipe throws on failure, while a failed
 * accept or connect gives -1. The caller owns what those two return.
 */
#include "support/proxy_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

int connect_to(int family, const sockaddr* address, socklen_t size) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, address, size) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

LoopbackListener::LoopbackListener(std::uint16_t port) {
  _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(port);
  socklen_t size = sizeof address;
  // A proxy that comes back up on its own port binds it again beside the connections it closed.
  const int reuse = 1;
  if (_fd < 0 || ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(_fd, 64) != 0 ||
      ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // A constructor that throws gets no destructor call, so the descriptor is closed here.
    if (_fd >= 0) ::close(_fd);
    throw std::runtime_error("the proxy cannot listen");
  }
  // For port 0 the kernel chose at bind, and getsockname has since written that choice into
  // `address`.
  _port = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(_fd); }

int LoopbackListener::accept() const { return ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC); }

int connect_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int connect_loopback(std::uint16_t port) {
  const sockaddr_in address = loopback_address(port);
  return connect_to(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Resetting to -1 makes a second call harmless: it cannot close a number the system has reused.
void ProxyLink::close() {
  if (client >= 0) ::close(client);
  if (server >= 0) ::close(server);
  client = server = -1;
}

// One send may take only part: if 4 of 10 bytes go, the loop retries with the remaining 6.
// MSG_NOSIGNAL makes a closed peer an error instead of a fatal SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

WakePipe::WakePipe() {
  // Non-blocking, so drain() stops at an empty pipe and wake() never waits on a full one.
  if (::pipe2(_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("the proxy cannot make its wake pipe");
}

WakePipe::~WakePipe() {
  ::close(_fds[0]);
  ::close(_fds[1]);
}

// A failed write on a full pipe is ignored: the bytes already there keep it readable.
void WakePipe::wake() {
  const char byte = 0;
  (void)!::write(_fds[1], &byte, 1);
}

// Merges pending wakes: 300 bytes are read as 256, then 44, then -1 ends the loop.
void WakePipe::drain() {
  char buffer[256];
  while (::read(_fds[0], buffer, sizeof buffer) > 0) {
  }
}

}  // namespace test_support
