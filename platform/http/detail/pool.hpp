// Internal to the HTTP layer; do not include directly.
//
// ConnectionPool: a client's idle keep-alive connections, per event loop and origin.
//
// A connection belongs to the execution context (loop) whose executor opened it and may only
// be used and destroyed while that context exists. The pool therefore keeps one bucket per
// context and registers it with a service of that context; when the context shuts down, the
// service closes the bucket's connections first, so a client that outlives a loop never
// holds a socket of a dead loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "http/detail/transport.hpp"
#include "http/detail/url_parts.hpp"

namespace http::detail {

class ConnectionPool {
 public:
  ConnectionPool(std::size_t max_idle_per_origin, std::chrono::milliseconds keepalive_expiry);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently used idle connection to `origin` opened on `executor`'s context, or
  // null. Connections idle for longer than the keep-alive expiry are closed on the way.
  std::unique_ptr<Connection> take(const boost::asio::any_io_executor& executor, const Origin& origin);
  // Keeps `connection` for reuse; the oldest idle one of its origin is closed when the origin
  // already has max_idle_per_origin.
  void put(std::unique_ptr<Connection> connection);
  // Closes every idle connection.
  void clear();

  class Bucket;

 private:
  // Set at construction.
  std::size_t _max_idle_per_origin;
  std::chrono::milliseconds _keepalive_expiry;
  // Guarded by _mutex. Keyed by context address; a bucket whose context has shut down is
  // replaced, as a new context may reuse the address.
  std::mutex _mutex;
  std::map<const void*, std::shared_ptr<Bucket>> _buckets;
};

}  // namespace http::detail
