#include "http/detail/pool.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/no_destructor.hpp"

namespace http::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// One idle connection, with when it went idle and when it must be closed.
struct Parked {
  ConnectionPool::Idle idle;
  Clock::time_point since;
  Clock::time_point until;
};

using Parking = std::map<Origin, std::deque<Parked>>;  // newest last

}  // namespace

// The idle connections of one pool on one execution context.
class ConnectionPool::Bucket {
 public:
  // Closes everything and refuses later connections (its context is going away).
  void shut_down() {
    Parking doomed;
    {
      std::lock_guard lock(mutex);
      closed = true;
      doomed.swap(idle);
    }
    // Destroyed outside the lock: closing a TLS connection may take a while, and each slot
    // given back may wake a waiter.
  }

  // Moves the connections whose idle time has run out at `now` into `expired`; returns when
  // the next one left runs out. REQUIRES: mutex held.
  std::optional<Clock::time_point> take_expired(Clock::time_point now, std::vector<Parked>& expired) {
    std::optional<Clock::time_point> next;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& queue = it->second;
      for (auto parked = queue.begin(); parked != queue.end();) {
        if (parked->until <= now) {
          expired.push_back(std::move(*parked));
          parked = queue.erase(parked);
          continue;
        }
        next = next ? std::min(*next, parked->until) : parked->until;
        ++parked;
      }
      it = queue.empty() ? idle.erase(it) : std::next(it);
    }
    return next;
  }

  std::mutex mutex;
  bool closed = false;                     // guarded by mutex
  Parking idle;                            // guarded by mutex
  std::optional<Clock::time_point> sweep;  // guarded by mutex: when the armed timer fires
};

namespace {

// Closes the idle connections of every bucket on its context when the context shuts down.
// Registered after the context's socket services (a bucket is created only for a connection
// that exists), so it shuts down before them and the sockets close normally.
class PoolRegistry final : public asio::execution_context::service {
 public:
  using key_type = PoolRegistry;
  static inline asio::execution_context::id id;

  explicit PoolRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(std::weak_ptr<ConnectionPool::Bucket> bucket) {
    std::lock_guard lock(_mutex);
    std::erase_if(_buckets, [](const auto& weak) { return weak.expired(); });
    _buckets.push_back(std::move(bucket));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ConnectionPool::Bucket>> buckets;
    {
      std::lock_guard lock(_mutex);
      buckets.swap(_buckets);
    }
    for (auto& weak : buckets) {
      if (auto bucket = weak.lock()) bucket->shut_down();
    }
  }

  std::mutex _mutex;
  std::vector<std::weak_ptr<ConnectionPool::Bucket>> _buckets;  // guarded by _mutex
};

const void* context_key(const asio::execution_context& context) { return &context; }

// Every pool of the process, for a request that needs the slot an idle connection holds.
struct LivePools {
  std::mutex mutex;
  std::set<ConnectionPool*> pools;  // guarded by mutex
};

LivePools& live_pools() {
  static host::NoDestructor<LivePools> pools;
  return *pools;
}

// Closes the bucket's expired connections at `at`, then arms itself again for the next one.
// The timer belongs to the bucket's loop and is made, waited on and destroyed there only.
void arm_sweep(const std::shared_ptr<ConnectionPool::Bucket>& bucket, const asio::any_io_executor& executor,
               Clock::time_point at) {
  auto timer = std::make_shared<asio::steady_timer>(executor, at);
  timer->async_wait([timer, executor, weak = std::weak_ptr<ConnectionPool::Bucket>(bucket)](boost::system::error_code ec) {
    if (ec) return;  // the loop is going away
    const std::shared_ptr<ConnectionPool::Bucket> bucket = weak.lock();
    if (!bucket) return;
    std::vector<Parked> expired;  // closed after the lock is released
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(bucket->mutex);
      const auto now = Clock::now();
      next = bucket->take_expired(now, expired);
      // A timer armed for later that comes first is left to do it; one armed for an earlier
      // connection than that is armed here.
      const bool pending = bucket->sweep && *bucket->sweep > now;
      if (pending && (!next || *bucket->sweep <= *next)) {
        next.reset();
      } else {
        bucket->sweep = next;
      }
    }
    if (next) arm_sweep(bucket, executor, *next);
  });
}

}  // namespace

ConnectionPool::ConnectionPool(std::size_t max_idle_per_origin, std::chrono::milliseconds keepalive_expiry)
    : _max_idle_per_origin(max_idle_per_origin), _keepalive_expiry(keepalive_expiry) {
  LivePools& live = live_pools();
  std::lock_guard lock(live.mutex);
  live.pools.insert(this);
}

ConnectionPool::~ConnectionPool() {
  {
    LivePools& live = live_pools();
    std::lock_guard lock(live.mutex);
    live.pools.erase(this);
  }
  clear();
}

std::optional<ConnectionPool::Idle> ConnectionPool::take(const asio::any_io_executor& executor, const Origin& origin) {
  std::shared_ptr<Bucket> bucket;
  {
    std::lock_guard lock(_mutex);
    auto found = _buckets.find(context_key(asio::query(executor, asio::execution::context)));
    if (found == _buckets.end()) return std::nullopt;
    bucket = found->second;
  }
  std::vector<Parked> expired;  // closed after the lock is released
  std::optional<Idle> taken;
  {
    std::lock_guard lock(bucket->mutex);
    auto found = bucket->idle.find(origin);
    if (found == bucket->idle.end()) return std::nullopt;
    auto& queue = found->second;
    const auto now = Clock::now();
    while (!queue.empty()) {
      Parked candidate = std::move(queue.back());
      queue.pop_back();
      if (candidate.until > now) {
        taken = std::move(candidate.idle);
        break;
      }
      expired.push_back(std::move(candidate));
    }
    if (queue.empty()) bucket->idle.erase(found);
  }
  return taken;
}

void ConnectionPool::put(std::unique_ptr<Connection> connection, ConnectionSlots::Slot slot,
                         std::optional<std::chrono::milliseconds> server_idle) {
  const auto now = Clock::now();
  auto keep = _keepalive_expiry;
  if (server_idle) keep = std::min(keep, *server_idle / 2);
  if (keep <= std::chrono::milliseconds::zero()) return;  // closed here, its slot given back
  // A keep-alive expiry past the clock's range keeps the connection until its loop goes.
  const auto until = keep >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
                         ? Clock::time_point::max()
                         : now + keep;
  asio::execution_context& context = connection->context();
  const asio::any_io_executor executor = connection->executor();
  std::shared_ptr<Bucket> bucket;
  {
    std::lock_guard lock(_mutex);
    auto& held = _buckets[context_key(context)];
    bool fresh = false;
    if (held) {
      std::lock_guard bucket_lock(held->mutex);
      fresh = held->closed;
    }
    if (!held || fresh) {
      held = std::make_shared<Bucket>();
      asio::use_service<PoolRegistry>(context).add(held);
    }
    bucket = held;
  }
  std::optional<Parked> dropped;  // closed after the lock is released
  bool arm = false;
  {
    std::lock_guard lock(bucket->mutex);
    auto& queue = bucket->idle[connection->origin()];
    queue.push_back({.idle = {std::move(slot), std::move(connection)}, .since = now, .until = until});
    if (queue.size() > _max_idle_per_origin) {
      dropped = std::move(queue.front());
      queue.pop_front();
    }
    if (until != Clock::time_point::max() && (!bucket->sweep || until < *bucket->sweep)) {
      bucket->sweep = until;
      arm = true;
    }
  }
  if (arm) arm_sweep(bucket, executor, until);
}

void ConnectionPool::clear() {
  std::map<const void*, std::shared_ptr<Bucket>> buckets;
  {
    std::lock_guard lock(_mutex);
    buckets.swap(_buckets);
  }
  for (auto& [key, bucket] : buckets) {
    Parking idle;
    {
      std::lock_guard lock(bucket->mutex);
      idle.swap(bucket->idle);
    }
  }
}

bool ConnectionPool::close_longest_idle(const Origin& origin) {
  std::optional<Parked> closing;  // closed after every lock is released
  {
    LivePools& live = live_pools();
    std::lock_guard live_lock(live.mutex);
    std::shared_ptr<Bucket> oldest;
    Clock::time_point since = Clock::time_point::max();
    for (ConnectionPool* pool : live.pools) {
      std::lock_guard pool_lock(pool->_mutex);
      for (const auto& [key, bucket] : pool->_buckets) {
        std::lock_guard bucket_lock(bucket->mutex);
        const auto found = bucket->idle.find(origin);
        if (found == bucket->idle.end()) continue;
        const auto holder = std::find_if(found->second.begin(), found->second.end(),
                                         [](const Parked& parked) { return bool(parked.idle.slot); });
        if (holder != found->second.end() && holder->since < since) {
          since = holder->since;
          oldest = bucket;
        }
      }
    }
    if (!oldest) return false;
    // Its pool still lives (the live pools' lock is held), so the bucket is as it was unless
    // its own loop took or swept that connection meanwhile.
    std::lock_guard bucket_lock(oldest->mutex);
    const auto found = oldest->idle.find(origin);
    if (found == oldest->idle.end()) return false;
    const auto holder = std::find_if(found->second.begin(), found->second.end(),
                                     [](const Parked& parked) { return bool(parked.idle.slot); });
    if (holder == found->second.end()) return false;
    closing = std::move(*holder);
    found->second.erase(holder);
    if (found->second.empty()) oldest->idle.erase(found);
  }
  return true;
}

}  // namespace http::detail
