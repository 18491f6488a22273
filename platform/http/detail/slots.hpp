// Internal to the HTTP layer; do not include directly.
//
// ConnectionSlots: the connections the whole process holds to each origin, counted over every
// client that gives a bound (whichever loop each request runs on). A slot is one connection:
// being opened, carrying a request, or idle in a client's pool. A request whose client bounds
// an origin at N takes a slot only while the process holds fewer than N there; otherwise it
// waits, holding no thread, until a slot is given back or a connection it can use comes free.
// Waiters get their turn in arrival order (a waiter whose own bound is lower lets later ones
// with a higher bound go first). A waiter that is cancelled or passes its deadline leaves the
// queue; a slot handed to it meanwhile passes on to the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/task.hpp"
#include "http/detail/transport.hpp"
#include "http/detail/url_parts.hpp"

namespace http::detail {

// Who may use a connection to an origin: requests on its loop, with its TLS settings (none for
// plain HTTP), whichever client sends them.
struct PoolHome {
  const void* context = nullptr;
  const void* tls = nullptr;
  bool operator==(const PoolHome&) const = default;
};

class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's one table.
  static ConnectionSlots& process();

  ConnectionSlots();
  ~ConnectionSlots();
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  struct Shared;
  struct Entry;
  struct Waiter;

  // One connection's place; given back when destroyed (or at release()). Empty without a bound.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release() noexcept;
    explicit operator bool() const noexcept { return _entry != nullptr; }

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<Shared> shared, Entry* entry) : _shared(std::move(shared)), _entry(entry) {}
    std::shared_ptr<Shared> _shared;
    Entry* _entry = nullptr;
  };

  // What a request gets: its slot, and the connection a request that ended on the same pool
  // handed over with it (null: the request opens or takes one itself).
  // The slot comes first: a connection closed goes before its slot passes on.
  struct Turn {
    Slot slot;
    std::unique_ptr<Connection> connection;
  };

  // A slot for a connection to `origin` while the process holds fewer than `bound` there, at
  // once; otherwise the request waits in the queue, after `make_room` has been called once
  // (it may close an idle connection somewhere, whose slot then comes to the first waiter).
  // `home` says which connections the request may use. Raises PoolTimeout naming the
  // origin and the bound when `deadline` passes first, host::CancelledError when the awaiting
  // task is cancelled first.
  // REQUIRES: bound > 0.
  host::Task<Turn> acquire(const Origin& origin, std::size_t bound, PoolHome home,
                           std::optional<Clock::time_point> deadline, std::function<void()> make_room);

  // A request ended with its connection still usable. When a waiter for the origin could take
  // the slot, the connection goes to it (when it may use it: `home` is its own), or comes back with
  // `close` set, to be closed so that its slot passes on. Otherwise it comes back to be kept
  // idle, with its slot.
  struct Offer {
    Slot slot;
    std::unique_ptr<Connection> connection;
    bool close = false;
  };
  Offer offer(std::unique_ptr<Connection> connection, Slot slot, PoolHome home);

  // Connections the process holds to `origin` under a bound, and requests waiting for one.
  std::size_t held(const Origin& origin) const;
  std::size_t waiting(const Origin& origin) const;

 private:
  std::shared_ptr<Shared> _shared;
};

}  // namespace http::detail
