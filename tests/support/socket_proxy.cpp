/*
 * Forwards bytes between loopback clients and a Unix socket on one thread, which alone holds the
 * list of links. Other threads only change the wanted state under _mutex or write to the wake
 * pipe; the loop picks that state up at the top of its next turn, before it polls. silence() waits
 * for that turn, while resume() and cut_at() return at once.
 */
#include "support/socket_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace test_support {

SocketProxy::SocketProxy(std::string unix_socket_path) : _target(std::move(unix_socket_path)) {
  _thread = std::thread([this] { _loop(); });
}

SocketProxy::~SocketProxy() {
  // The flag is set before the wake, so the loop, which polls without a timeout, finds it once
  // woken.
  _stopping = true;
  _wake_pipe.wake();
  _thread.join();
}

void SocketProxy::silence(bool close_open) {
  std::unique_lock lock(_mutex);
  _close_open = close_open;
  _silent = true;
  const long wanted = ++_generation;
  _wake_pipe.wake();
  // Waiting releases _mutex so the loop can take it; >= also accepts a later generation, as when
  // resume() raises 5 to 6 before this caller wakes.
  _turned.wait(lock, [&] { return _applied >= wanted; });
}

void SocketProxy::resume() {
  std::lock_guard lock(_mutex);
  _silent = false;
  ++_generation;
  _wake_pipe.wake();
}

void SocketProxy::cut_at(std::string marker, bool forward) {
  std::lock_guard lock(_mutex);
  _cut = Cut{std::move(marker), forward};
}

void SocketProxy::_loop() {
  std::vector<ProxyLink> links;
  char buffer[65536];
  while (!_stopping) {
    bool silent = false;
    {
      std::lock_guard lock(_mutex);
      silent = _silent;
      if (std::exchange(_close_open, false)) {
        for (ProxyLink& link : links) link.close();
        links.clear();
      }
      _applied = _generation;
    }
    _turned.notify_all();
    std::vector<pollfd> fds{{_wake_pipe.read_fd(), POLLIN, 0}};
    // While silent only the wake pipe is polled, so unread bytes and new connections stay queued
    // in the kernel until resume().
    if (!silent) {
      fds.push_back({_listener.fd(), POLLIN, 0});
      for (const ProxyLink& link : links) {
        fds.push_back({link.client, POLLIN, 0});
        fds.push_back({link.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) _wake_pipe.drain();
    if (silent) continue;
    if (fds[1].revents & POLLIN) {
      const int client = _listener.accept();
      if (client >= 0) {
        const int server = connect_unix(_target);
        if (server < 0) ::close(client);
        else links.push_back({client, server});
      }
    }
    // Link i has its client at fds[2 + 2 * i] and its server one further, so link 1 uses 4 and 5.
    // A link accepted this turn has no entry yet and waits for the next.
    for (std::size_t i = 0; i < links.size() && 2 + 2 * i < fds.size(); ++i) {
      ProxyLink& link = links[i];
      for (const bool from_client : {true, false}) {
        const pollfd& fd = fds[2 + 2 * i + (from_client ? 0 : 1)];
        if (link.client < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::recv(fd.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          link.close();
          break;
        }
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        std::optional<Cut> cut;
        if (from_client) {
          std::lock_guard lock(_mutex);
          if (_cut && chunk.find(_cut->marker) != std::string_view::npos) cut = std::exchange(_cut, std::nullopt);
        }
        if (cut) {
          if (cut->forward) send_all(link.server, chunk);
          // Counted before the close: the client wakes on the close and may read cuts() at once.
          ++_cuts;
          // The server reads what came before the close; the client hears nothing back.
          ::shutdown(link.client, SHUT_RDWR);
          link.close();
          break;
        }
        if (!send_all(from_client ? link.server : link.client, chunk)) {
          link.close();
          break;
        }
      }
    }
    std::erase_if(links, [](const ProxyLink& link) { return link.client < 0; });
  }
  for (ProxyLink& link : links) link.close();
}

}  // namespace test_support
