#include "support/socket_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace {

struct Link {
  int client = -1;
  int server = -1;
};

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void close_link(Link& link) {
  if (link.client >= 0) ::close(link.client);
  if (link.server >= 0) ::close(link.server);
  link = {};
}

}  // namespace

SocketProxy::SocketProxy(std::string unix_socket_path) : _target(std::move(unix_socket_path)) {
  _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (_listener < 0 || ::bind(_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(_listener, 16) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("the proxy cannot listen");
  }
  _port = ntohs(address.sin_port);
  _thread = std::thread([this] { _loop(); });
}

SocketProxy::~SocketProxy() {
  _stopping = true;
  _wake();
  _thread.join();
  ::close(_listener);
  ::close(_wake_pipe[0]);
  ::close(_wake_pipe[1]);
}

void SocketProxy::_wake() {
  const char byte = 0;
  (void)!::write(_wake_pipe[1], &byte, 1);
}

void SocketProxy::silence(bool close_open) {
  std::unique_lock lock(_mutex);
  _close_open = close_open;
  _silent = true;
  const long wanted = ++_generation;
  _wake();
  _turned.wait(lock, [&] { return _applied >= wanted; });
}

void SocketProxy::resume() {
  std::lock_guard lock(_mutex);
  _silent = false;
  ++_generation;
  _wake();
}

void SocketProxy::cut_at(std::string marker, bool forward) {
  std::lock_guard lock(_mutex);
  _cut = Cut{std::move(marker), forward};
}

void SocketProxy::_loop() {
  std::vector<Link> links;
  char buffer[65536];
  while (!_stopping) {
    bool silent = false;
    {
      std::lock_guard lock(_mutex);
      silent = _silent;
      if (std::exchange(_close_open, false)) {
        for (Link& link : links) close_link(link);
        links.clear();
      }
      _applied = _generation;
    }
    _turned.notify_all();
    std::vector<pollfd> fds{{_wake_pipe[0], POLLIN, 0}};
    if (!silent) {
      fds.push_back({_listener, POLLIN, 0});
      for (const Link& link : links) {
        fds.push_back({link.client, POLLIN, 0});
        fds.push_back({link.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      while (::read(_wake_pipe[0], buffer, sizeof buffer) > 0) {
      }
    }
    if (silent) continue;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = connect_unix(_target);
        if (server < 0) ::close(client);
        else links.push_back({client, server});
      }
    }
    for (std::size_t i = 0; i < links.size() && 2 + 2 * i < fds.size(); ++i) {
      Link& link = links[i];
      for (const bool from_client : {true, false}) {
        const pollfd& fd = fds[2 + 2 * i + (from_client ? 0 : 1)];
        if (link.client < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::recv(fd.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          close_link(link);
          break;
        }
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        std::optional<Cut> cut;
        if (from_client) {
          std::lock_guard lock(_mutex);
          if (_cut && chunk.find(_cut->marker) != std::string_view::npos) cut = std::exchange(_cut, std::nullopt);
        }
        if (cut) {
          if (cut->forward) write_all(link.server, chunk.data(), chunk.size());
          // Counted before the close: the client wakes on the close and may read cuts() at once.
          ++_cuts;
          // The server reads what came before the close; the client hears nothing back.
          ::shutdown(link.client, SHUT_RDWR);
          close_link(link);
          break;
        }
        if (!write_all(from_client ? link.server : link.client, chunk.data(), chunk.size())) {
          close_link(link);
          break;
        }
      }
    }
    std::erase_if(links, [](const Link& link) { return link.client < 0; });
  }
  for (Link& link : links) close_link(link);
}

}  // namespace test_support
