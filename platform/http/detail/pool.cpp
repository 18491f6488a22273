#include "http/detail/pool.hpp"

#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace http::detail {

namespace asio = boost::asio;

// The idle connections of one pool on one execution context.
class ConnectionPool::Bucket {
 public:
  // Closes everything and refuses later connections (its context is going away).
  void shut_down() {
    std::map<Origin, std::deque<std::unique_ptr<Connection>>> doomed;
    {
      std::lock_guard lock(mutex);
      closed = true;
      doomed.swap(idle);
    }
    // Destroyed outside the lock: closing a TLS connection may take a while.
  }

  std::mutex mutex;
  bool closed = false;                                               // guarded by mutex
  std::map<Origin, std::deque<std::unique_ptr<Connection>>> idle;   // guarded by mutex; newest last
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

}  // namespace

ConnectionPool::ConnectionPool(std::size_t max_idle_per_origin, std::chrono::milliseconds keepalive_expiry)
    : _max_idle_per_origin(max_idle_per_origin), _keepalive_expiry(keepalive_expiry) {}

ConnectionPool::~ConnectionPool() { clear(); }

std::unique_ptr<Connection> ConnectionPool::take(const asio::any_io_executor& executor, const Origin& origin) {
  std::shared_ptr<Bucket> bucket;
  {
    std::lock_guard lock(_mutex);
    auto found = _buckets.find(context_key(asio::query(executor, asio::execution::context)));
    if (found == _buckets.end()) return nullptr;
    bucket = found->second;
  }
  std::vector<std::unique_ptr<Connection>> expired;  // closed after the lock is released
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard lock(bucket->mutex);
    auto found = bucket->idle.find(origin);
    if (found == bucket->idle.end()) return nullptr;
    auto& queue = found->second;
    const auto now = std::chrono::steady_clock::now();
    while (!queue.empty()) {
      auto candidate = std::move(queue.back());
      queue.pop_back();
      if (now - candidate->idle_since <= _keepalive_expiry) {
        connection = std::move(candidate);
        break;
      }
      expired.push_back(std::move(candidate));
    }
    // The loop stops at the newest live connection; when it finds none, the queue is empty,
    // since every older one has been idle even longer.
    if (queue.empty()) bucket->idle.erase(found);
  }
  return connection;
}

void ConnectionPool::put(std::unique_ptr<Connection> connection) {
  asio::execution_context& context = connection->context();
  std::shared_ptr<Bucket> bucket;
  {
    std::lock_guard lock(_mutex);
    auto& slot = _buckets[context_key(context)];
    bool fresh = false;
    if (slot) {
      std::lock_guard bucket_lock(slot->mutex);
      fresh = slot->closed;
    }
    if (!slot || fresh) {
      slot = std::make_shared<Bucket>();
      asio::use_service<PoolRegistry>(context).add(slot);
    }
    bucket = slot;
  }
  std::unique_ptr<Connection> dropped;  // closed after the lock is released
  connection->idle_since = std::chrono::steady_clock::now();
  std::lock_guard lock(bucket->mutex);
  auto& queue = bucket->idle[connection->origin()];
  queue.push_back(std::move(connection));
  if (queue.size() > _max_idle_per_origin) {
    dropped = std::move(queue.front());
    queue.pop_front();
  }
}

void ConnectionPool::clear() {
  std::map<const void*, std::shared_ptr<Bucket>> buckets;
  {
    std::lock_guard lock(_mutex);
    buckets.swap(_buckets);
  }
  for (auto& [key, bucket] : buckets) {
    std::map<Origin, std::deque<std::unique_ptr<Connection>>> idle;
    {
      std::lock_guard lock(bucket->mutex);
      idle.swap(bucket->idle);
    }
  }
}

}  // namespace http::detail
