// Internal to the HTTP layer; do not include directly.
//
// ConnectionSlots: how many requests of one client may be in flight to each origin at once,
// and so how many connections it holds there. A request past the bound waits, holding no
// thread, until one ends; waiters get their slot in arrival order, whichever loop each waits
// on. A waiter that is cancelled or passes its deadline leaves the queue; a slot handed to it
// meanwhile passes on to the next one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "host/task.hpp"
#include "http/detail/url_parts.hpp"

namespace http::detail {

class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `per_origin` requests in flight to each origin; 0: no bound.
  explicit ConnectionSlots(std::size_t per_origin);
  ~ConnectionSlots();
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  struct Shared;
  struct Entry;
  struct Waiter;

  // One request's place; given back when destroyed (or at release()). Empty without a bound.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release() noexcept;

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<Shared> shared, Entry* entry) : _shared(std::move(shared)), _entry(entry) {}
    std::shared_ptr<Shared> _shared;
    Entry* _entry = nullptr;
  };

  // A slot for a request to `origin`, at once when one is free and nobody waits. Raises
  // PoolTimeout naming the origin when `deadline` passes first, host::CancelledError when the
  // awaiting task is cancelled first.
  host::Task<Slot> acquire(const Origin& origin, std::optional<Clock::time_point> deadline);

  std::size_t per_origin() const noexcept { return _per_origin; }
  // Requests holding a slot and requests waiting for one, to `origin`.
  std::size_t in_flight(const Origin& origin) const;
  std::size_t waiting(const Origin& origin) const;

 private:
  const std::size_t _per_origin;
  std::shared_ptr<Shared> _shared;
};

}  // namespace http::detail
