// Internal to the Elasticsearch client; do not include directly.
//
// Transport: where an Elasticsearch client's requests run. It owns one I/O thread with its
// own event loop and one HTTP client per node; a blocking send() hands its request to that
// loop and waits for the answer, so callers on any thread share the nodes' keep-alive
// connections while each HTTP client is only ever used on the one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/event_loop.hpp"
#include "http/client.hpp"

namespace elasticsearch::detail {

struct TransportOptions {
  std::vector<std::string> nodes;  // base URLs, at least one
  http::Headers headers;           // sent with every request
  bool verify = true;
  std::optional<std::string> ca_file;
  std::chrono::milliseconds timeout{};        // each step of a request
  std::chrono::milliseconds total_timeout{};  // a whole request
};

class Transport {
 public:
  // Raises host::ValueError for a node URL or header the HTTP layer refuses.
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request to the next node and returns its answer, whatever its status.
  // `replay_safe`: the request changes nothing (a search sent as a POST), so it may go again on
  // a new connection when a kept-alive one closes before any byte of its answer.
  // Raises ConnectionError or ConnectionTimeout (the HTTP layer's error as their cause), and
  // host::ValueError for a path the HTTP layer refuses. Called from a job whose caller gives up
  // (host::current_job_stop_token), the request is cancelled and its connection closed before
  // ConnectionTimeout is raised.
  http::Response send(std::string method, std::string target, std::optional<std::string> body,
                      http::Headers headers, bool replay_safe = false) const;

  // Closes the idle connections.
  void close_idle_connections() const;

  const std::vector<std::string>& nodes() const noexcept { return _nodes; }

 private:
  // Set at construction. The loop runs on _thread until the destructor stops it; the HTTP
  // clients are used on that thread only.
  std::vector<std::string> _nodes;
  std::vector<std::unique_ptr<http::AsyncClient>> _clients;
  std::unique_ptr<host::EventLoop> _loop;
  std::jthread _thread;
  // Round-robin position over the nodes.
  mutable std::atomic<std::size_t> _next{0};
};

// The node URL of an Elastic Cloud id. Raises host::ValueError "Cloud ID is not properly
// formatted" when it cannot be read.
std::string cloud_id_node(const std::string& cloud_id);

// Standard base64 (with padding) of `bytes`.
std::string base64_encode(std::string_view bytes);

}  // namespace elasticsearch::detail
