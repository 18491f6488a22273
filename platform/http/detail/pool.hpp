// Internal to the HTTP layer; do not include directly.
//
// ConnectionPool: a client's idle keep-alive connections, per event loop and origin, each with
// its slot of the process's bound (ConnectionSlots) when its client gives one.
//
// A connection belongs to the execution context (loop) whose executor opened it and may only
// be used while that context exists. The pool therefore keeps one bucket per context and
// registers it with a service of that context; when the context shuts down, the service closes
// the bucket's connections first, so a client that outlives a loop never holds a socket of a
// dead loop. Each idle connection is closed when its idle time runs out, by a timer on its
// loop, without waiting for a later request to look.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "http/detail/slots.hpp"
#include "http/detail/transport.hpp"
#include "http/detail/url_parts.hpp"

namespace http::detail {

class ConnectionPool {
 public:
  ConnectionPool(std::size_t max_idle_per_origin, std::chrono::milliseconds keepalive_expiry);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection and the slot it holds (empty without a bound). The slot comes first: the
  // connection closes before its slot passes on.
  struct Idle {
    ConnectionSlots::Slot slot;
    std::unique_ptr<Connection> connection;
  };

  // The most recently used idle connection to `origin` opened on `executor`'s context, or
  // nothing. Connections whose idle time has run out are closed on the way.
  std::optional<Idle> take(const boost::asio::any_io_executor& executor, const Origin& origin);
  // Keeps `connection` for reuse, until the pool's keep-alive expiry or, when the server
  // announced how long it keeps an idle connection (`server_idle`), half that, whichever comes
  // first: a server closes at its own limit, and a request sent just then would meet the close.
  // The oldest idle one of its origin is closed when the origin already has
  // max_idle_per_origin. Called on the connection's loop.
  void put(std::unique_ptr<Connection> connection, ConnectionSlots::Slot slot,
           std::optional<std::chrono::milliseconds> server_idle);
  // Closes every idle connection.
  void clear();

  // Closes the idle connection to `origin` holding a slot of the process's bound that has been
  // idle longest, in any pool of the process, on any loop: a request waiting for a slot gets it.
  // Whether there was one.
  static bool close_longest_idle(const Origin& origin);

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
