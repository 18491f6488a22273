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
#include "host/no_destructor.hpp"
#include "http/errors.hpp"

namespace http::detail {

namespace asio = boost::asio;

// A request waiting for a slot. Its task's frame owns it; the queue shares it until it leaves.
struct ConnectionSlots::Waiter {
  Waiter(const asio::any_io_executor& executor, std::size_t bound, PoolHome home)
      : executor(executor), timer(executor), bound(bound), home(home) {}
  asio::any_io_executor executor;
  // Waited on by the task, on its loop only: a slot handed over moves its expiry to the past.
  asio::steady_timer timer;
  const std::size_t bound;
  const PoolHome home;
  // Guarded by Shared::mutex.
  bool granted = false;  // a slot was handed to it
  bool claimed = false;  // it took that slot
  std::unique_ptr<Connection> handed;  // the connection that came with the slot, if any
};

struct ConnectionSlots::Entry {
  explicit Entry(Origin origin) : origin(std::move(origin)) {}
  const Origin origin;
  // Guarded by Shared::mutex. Every waiter queued has a bound no higher than `held`: one that
  // could take a slot is handed it when the slot comes free.
  std::size_t held = 0;
  std::deque<std::shared_ptr<Waiter>> queue;

  // The first waiter that may take a slot given back while `held` counts it.
  std::deque<std::shared_ptr<Waiter>>::iterator next_eligible() {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if ((*it)->bound >= held) return it;
    }
    return queue.end();
  }
};

struct ConnectionSlots::Shared {
  std::mutex mutex;
  // Guarded by mutex. An origin's entry goes once nothing holds or waits for a slot there.
  std::map<Origin, Entry> entries;

  // Hands the waiter its slot (and the connection, if any) and wakes it on its own loop.
  // REQUIRES: mutex held; `it` from entry.queue.
  void grant(Entry& entry, std::deque<std::shared_ptr<Waiter>>::iterator it, std::unique_ptr<Connection> connection) {
    std::shared_ptr<Waiter> next = std::move(*it);
    entry.queue.erase(it);
    next->granted = true;
    next->handed = std::move(connection);
    // The timer belongs to the waiter's loop: only that loop may touch it.
    asio::post(next->executor, [weak = std::weak_ptr<Waiter>(next)] {
      if (auto waiter = weak.lock()) waiter->timer.expires_at(Clock::time_point::min());
    });
  }

  // Hands the slot of `entry` that a connection gave back to the first waiter that may take
  // it, or frees it. REQUIRES: mutex held.
  void pass_on(Entry& entry) {
    const auto next = entry.next_eligible();
    if (next != entry.queue.end()) {
      grant(entry, next, nullptr);
      return;
    }
    if (--entry.held == 0 && entry.queue.empty()) entries.erase(entry.origin);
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

ConnectionSlots& ConnectionSlots::process() {
  static host::NoDestructor<ConnectionSlots> slots;
  return *slots;
}

ConnectionSlots::ConnectionSlots() : _shared(std::make_shared<Shared>()) {}

ConnectionSlots::~ConnectionSlots() = default;

host::Task<ConnectionSlots::Turn> ConnectionSlots::acquire(const Origin& origin, std::size_t bound, PoolHome home,
                                                           std::optional<Clock::time_point> deadline,
                                                           std::function<void()> make_room) {
  co_await host::checkpoint();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::shared_ptr<Shared> shared = _shared;
  std::shared_ptr<Waiter> waiter;
  Entry* entry = nullptr;
  {
    std::lock_guard lock(shared->mutex);
    entry = &shared->entries.try_emplace(origin, origin).first->second;
    // Nobody queued could take this slot: each waits for the process to hold fewer than its own
    // bound, which is no higher than what it holds now.
    if (entry->held < bound) {
      ++entry->held;
      co_return Turn{Slot(shared, entry), nullptr};
    }
    waiter = std::make_shared<Waiter>(executor, bound, home);
    entry->queue.push_back(waiter);
  }
  // Whatever ends the wait (a slot, the deadline, a cancellation, the loop going away with this
  // frame), the waiter leaves the queue; a slot handed to it but not taken passes on.
  struct Leave {
    Shared& shared;
    Entry& entry;
    Waiter& waiter;
    ~Leave() {
      std::unique_ptr<Connection> unused;  // closed after the lock is released
      std::lock_guard lock(shared.mutex);
      if (waiter.claimed) return;
      if (waiter.granted) {
        unused = std::move(waiter.handed);
        shared.pass_on(entry);
        return;
      }
      std::erase_if(entry.queue, [this](const std::shared_ptr<Waiter>& queued) { return queued.get() == &waiter; });
      if (entry.held == 0 && entry.queue.empty()) shared.entries.erase(entry.origin);
    }
  } leave{*shared, *entry, *waiter};
  // An idle connection elsewhere (another client, another loop) may hold the slot this request
  // needs: closing it hands the slot to the first waiter.
  if (make_room) make_room();
  waiter->timer.expires_at(deadline.value_or(Clock::time_point::max()));
  const auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(shared->mutex);
    // A slot handed over wins over a cancellation that came at the same time; the cancellation
    // then stays pending for the request's next step.
    if (waiter->granted) {
      waiter->claimed = true;
      co_return Turn{Slot(shared, entry), std::move(waiter->handed)};
    }
  }
  if (ec) co_await host::raise_cancelled();
  throw host::in_own_words(PoolTimeout("Timed out waiting for one of the " + std::to_string(bound) +
                                       " connections to " + peer_of(origin) +
                                       " (the request's total timeout passed first)"));
}

ConnectionSlots::Offer ConnectionSlots::offer(std::unique_ptr<Connection> connection, Slot slot, PoolHome home) {
  if (!slot) return {std::move(slot), std::move(connection), false};
  std::lock_guard lock(_shared->mutex);
  Entry& entry = *slot._entry;
  const auto next = entry.next_eligible();
  if (next == entry.queue.end()) return {std::move(slot), std::move(connection), false};
  if ((*next)->home == home) {
    // The slot moves to the waiter with its connection: the count stays.
    slot._shared.reset();
    slot._entry = nullptr;
    _shared->grant(entry, next, std::move(connection));
    return {};
  }
  // The waiter cannot use it (another pool or loop): closing it gives the slot back, to that waiter.
  return {std::move(slot), std::move(connection), true};
}

std::size_t ConnectionSlots::held(const Origin& origin) const {
  std::lock_guard lock(_shared->mutex);
  const auto found = _shared->entries.find(origin);
  return found == _shared->entries.end() ? 0 : found->second.held;
}

std::size_t ConnectionSlots::waiting(const Origin& origin) const {
  std::lock_guard lock(_shared->mutex);
  const auto found = _shared->entries.find(origin);
  return found == _shared->entries.end() ? 0 : found->second.queue.size();
}

}  // namespace http::detail
