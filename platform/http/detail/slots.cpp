#include "http/detail/slots.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/cancellation.hpp"
#include "host/library_cause.hpp"
#include "http/detail/transport.hpp"
#include "http/errors.hpp"

namespace http::detail {

namespace asio = boost::asio;

// A request waiting for a slot. Its task's frame owns it; the queue shares it until it leaves.
struct ConnectionSlots::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : executor(executor), timer(executor) {}
  asio::any_io_executor executor;
  // Waited on by the task, on its loop only: a slot handed over moves its expiry to the past.
  asio::steady_timer timer;
  // Guarded by Shared::mutex.
  bool granted = false;  // a slot was handed to it
  bool claimed = false;  // it took that slot
};

struct ConnectionSlots::Entry {
  explicit Entry(Origin origin) : origin(std::move(origin)) {}
  const Origin origin;
  // Guarded by Shared::mutex.
  std::size_t in_flight = 0;
  std::deque<std::shared_ptr<Waiter>> queue;
};

struct ConnectionSlots::Shared {
  std::mutex mutex;
  // Guarded by mutex. An origin's entry goes once nothing holds or waits for a slot there.
  std::map<Origin, Entry> entries;

  // Hands the slot of `entry` that a request gave back to the first waiter, or frees it.
  // REQUIRES: mutex held.
  void pass_on(Entry& entry) {
    if (!entry.queue.empty()) {
      std::shared_ptr<Waiter> next = std::move(entry.queue.front());
      entry.queue.pop_front();
      next->granted = true;
      // The timer belongs to the waiter's loop: only that loop may touch it.
      asio::post(next->executor, [weak = std::weak_ptr<Waiter>(next)] {
        if (auto waiter = weak.lock()) waiter->timer.expires_at(Clock::time_point::min());
      });
      return;
    }
    if (--entry.in_flight == 0) entries.erase(entry.origin);
  }
};

ConnectionSlots::Slot::Slot(Slot&& other) noexcept
    : _shared(std::move(other._shared)), _entry(std::exchange(other._entry, nullptr)) {}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    _shared = std::move(other._shared);
    _entry = std::exchange(other._entry, nullptr);
  }
  return *this;
}

void ConnectionSlots::Slot::release() noexcept {
  if (!_shared) return;
  // Kept until the lock is released: this may be the last reference.
  const std::shared_ptr<Shared> shared = std::move(_shared);
  Entry* entry = std::exchange(_entry, nullptr);
  std::lock_guard lock(shared->mutex);
  shared->pass_on(*entry);
}

ConnectionSlots::ConnectionSlots(std::size_t per_origin)
    : _per_origin(per_origin), _shared(std::make_shared<Shared>()) {}

ConnectionSlots::~ConnectionSlots() = default;

host::Task<ConnectionSlots::Slot> ConnectionSlots::acquire(const Origin& origin,
                                                           std::optional<Clock::time_point> deadline) {
  if (_per_origin == 0) co_return Slot();
  co_await host::checkpoint();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::shared_ptr<Shared> shared = _shared;
  std::shared_ptr<Waiter> waiter;
  Entry* entry = nullptr;
  {
    std::lock_guard lock(shared->mutex);
    entry = &shared->entries.try_emplace(origin, origin).first->second;
    if (entry->in_flight < _per_origin && entry->queue.empty()) {
      ++entry->in_flight;
      co_return Slot(shared, entry);
    }
    waiter = std::make_shared<Waiter>(executor);
    entry->queue.push_back(waiter);
  }
  // Whatever ends the wait (a slot, the deadline, a cancellation, the loop going away with this
  // frame), the waiter leaves the queue; a slot handed to it but not taken passes on.
  struct Leave {
    Shared& shared;
    Entry& entry;
    Waiter& waiter;
    ~Leave() {
      std::lock_guard lock(shared.mutex);
      if (waiter.claimed) return;
      if (waiter.granted) {
        shared.pass_on(entry);
        return;
      }
      std::erase_if(entry.queue, [this](const std::shared_ptr<Waiter>& queued) { return queued.get() == &waiter; });
      if (entry.in_flight == 0 && entry.queue.empty()) shared.entries.erase(entry.origin);
    }
  } leave{*shared, *entry, *waiter};
  waiter->timer.expires_at(deadline.value_or(Clock::time_point::max()));
  const auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(shared->mutex);
    // A slot handed over wins over a cancellation that came at the same time; the cancellation
    // then stays pending for the request's next step.
    if (waiter->granted) {
      waiter->claimed = true;
      co_return Slot(shared, entry);
    }
  }
  if (ec) co_await host::raise_cancelled();
  throw host::in_own_words(PoolTimeout("Timed out waiting for one of the " + std::to_string(_per_origin) +
                                       " connections to " + peer_of(origin) +
                                       " (the request's total timeout passed first)"));
}

std::size_t ConnectionSlots::in_flight(const Origin& origin) const {
  std::lock_guard lock(_shared->mutex);
  const auto found = _shared->entries.find(origin);
  return found == _shared->entries.end() ? 0 : found->second.in_flight;
}

std::size_t ConnectionSlots::waiting(const Origin& origin) const {
  std::lock_guard lock(_shared->mutex);
  const auto found = _shared->entries.find(origin);
  return found == _shared->entries.end() ? 0 : found->second.queue.size();
}

}  // namespace http::detail
