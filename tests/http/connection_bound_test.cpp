// A client with max_connections_per_origin: no more requests in flight to an origin than the
// bound, each on a connection that the next request reuses; later requests wait their turn,
// whichever loop they run on; a waiter that is cancelled or passes its total timeout leaves the
// queue and takes no slot with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/task_handle.hpp"
#include "http/client.hpp"
#include "support/ends_cancelled.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"

namespace connection_bound_test {
namespace {

using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::run_task;

constexpr std::size_t BOUND = 3;

// A server that counts the requests it holds at once: each waits, unanswered, until `gate`
// requests have arrived (or the gate is opened), so a client without a bound would have them
// all in flight together.
class CountingServer {
 public:
  explicit CountingServer(int gate) : _gate(gate) {
    server.route("GET", "/held", [this](const HttpRequest&) {
      ++_arrived;
      const int now = ++_active;
      _peak = std::max(_peak.load(), now);
      return HttpReply::deferred([this](HttpReply& reply) {
        if (_arrived.load() < _gate && !_open.load()) return false;
        --_active;
        reply = HttpReply::json({{"ok", true}});
        return true;
      });
    });
    server.route("GET", "/hang", [](const HttpRequest&) { return HttpReply::hang(); });
    server.route("GET", "/ok", [](const HttpRequest&) { return HttpReply::json({{"ok", true}}); });
  }

  void open() { _open.store(true); }
  int peak() const { return _peak.load(); }

  test_support::HttpServer server;

 private:
  const int _gate;
  std::atomic<int> _arrived{0};
  std::atomic<int> _active{0};
  std::atomic<int> _peak{0};
  std::atomic<bool> _open{false};
};

host::Task<void> get_all(http::AsyncClient& client, int count) {
  std::vector<host::Task<http::Response>> gets;
  for (int i = 0; i < count; ++i) gets.push_back(client.get("held"));
  for (const http::Response& response : co_await host::gather(std::move(gets))) EXPECT_EQ(response.status_code, 200);
}

TEST(ConnectionBound, NoMoreThanTheBoundAreInFlightAndTheirConnectionsServeTheRest) {
  CountingServer counting(static_cast<int>(BOUND));
  http::AsyncClient client({.base_url = counting.server.base_url(), .max_connections_per_origin = BOUND});
  run_task(get_all(client, 12));
  EXPECT_EQ(counting.server.request_count(), 12u);
  EXPECT_EQ(counting.peak(), static_cast<int>(BOUND));
  EXPECT_EQ(counting.server.connection_count(), BOUND);
}

TEST(ConnectionBound, WaitersOnOtherLoopsGetTheirTurn) {
  CountingServer counting(1000);
  http::AsyncClient client({.base_url = counting.server.base_url(), .max_connections_per_origin = BOUND});
  // Loops on two threads share the bound: the requests are held until the bound's worth have
  // come, then answered as they come.
  std::future<void> other = std::async(std::launch::async, [&] { run_task(get_all(client, 6)); });
  run_task([&]() -> host::Task<void> {
    co_await counting.server.wait_for_requests(BOUND);
    counting.open();
    co_await get_all(client, 6);
  }());
  other.get();
  EXPECT_EQ(counting.server.request_count(), 12u);
  EXPECT_LE(counting.peak(), static_cast<int>(BOUND));
}

TEST(ConnectionBound, AWaiterCancelledOrPastItsTimeoutLeavesTheQueue) {
  CountingServer counting(1);
  http::AsyncClient client(
      {.base_url = counting.server.base_url(), .timeout = http::NO_TIMEOUT, .max_connections_per_origin = 1});
  run_task([&]() -> host::Task<void> {
    auto holding = host::create_task(client.get("hang"));
    co_await counting.server.wait_for_requests(1);
    // Queued behind the hanging request: it runs before the test's own wait below starts.
    auto queued = host::create_task(client.get("ok"));
    bool timed_out = false;
    try {
      co_await client.get("ok", {.total_timeout = std::chrono::milliseconds(200)});
    } catch (const http::PoolTimeout& error) {
      timed_out = true;
      EXPECT_NE(error.message().find("one of the 1 connections"), std::string::npos) << error.message();
    }
    EXPECT_TRUE(timed_out);
    queued.cancel();
    EXPECT_TRUE(co_await test_support::ends_cancelled(queued));
    holding.cancel();
    EXPECT_TRUE(co_await test_support::ends_cancelled(holding));
    // The one slot is free again: neither the cancelled waiter nor the timed-out one kept it.
    const http::Response after = co_await client.get("ok", {.total_timeout = std::chrono::seconds(10)});
    EXPECT_EQ(after.status_code, 200);
  }());
  // Only the hanging request and the last one reached the server.
  EXPECT_EQ(counting.server.request_count(), 2u);
}

// The bound is the process's: clients of one origin on loops of eight threads (eight managers'
// invokers) hold no more than it together.
TEST(ConnectionBound, ClientsOnManyLoopsShareTheProcesssBound) {
  constexpr int CLIENTS = 8;
  CountingServer counting(static_cast<int>(BOUND));
  std::vector<std::unique_ptr<http::AsyncClient>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<http::AsyncClient>(
        http::ClientOptions{.base_url = counting.server.base_url(), .max_connections_per_origin = BOUND}));
  }
  std::vector<std::future<void>> loops;
  for (auto& client : clients) {
    loops.push_back(std::async(std::launch::async, [&client] { run_task(get_all(*client, 6)); }));
  }
  for (auto& loop : loops) loop.get();
  EXPECT_EQ(counting.server.request_count(), static_cast<std::size_t>(CLIENTS * 6));
  EXPECT_EQ(counting.peak(), static_cast<int>(BOUND));
}

// Idle connections count against the bound, so a client that finds every slot held by another
// client's idle connections closes those instead of waiting for their expiry.
TEST(ConnectionBound, AnotherClientsIdleConnectionsMakeRoomInsteadOfWaitingForTheirExpiry) {
  CountingServer counting(static_cast<int>(BOUND));
  const http::ClientOptions options{.base_url = counting.server.base_url(),
                                    .total_timeout = std::chrono::seconds(10),
                                    .max_connections_per_origin = BOUND,
                                    .keepalive_expiry = std::chrono::hours(1)};
  http::AsyncClient first(options);
  http::AsyncClient second(options);
  run_task(get_all(first, static_cast<int>(BOUND)));
  counting.open();
  // On another loop: the first client's idle connections are not its own to use.
  std::async(std::launch::async, [&] { run_task(get_all(second, static_cast<int>(BOUND))); }).get();
  EXPECT_EQ(counting.server.request_count(), 2 * BOUND);
  EXPECT_EQ(counting.server.connection_count(), 2 * BOUND);
}

// At the bound, a connection whose answer came goes straight to the next request waiting on its
// loop, whichever client sent it: the bound never makes a client close and reopen connections.
TEST(ConnectionBound, AtTheBoundAConnectionPassesToTheNextRequestOfAnyClientOnItsLoop) {
  CountingServer counting(static_cast<int>(BOUND));
  const http::ClientOptions options{.base_url = counting.server.base_url(), .max_connections_per_origin = BOUND};
  http::AsyncClient first(options);
  http::AsyncClient second(options);
  run_task([&]() -> host::Task<void> {
    std::vector<host::Task<void>> both;
    both.push_back(get_all(first, 12));
    both.push_back(get_all(second, 12));
    co_await host::gather(std::move(both));
  }());
  EXPECT_EQ(counting.server.request_count(), 24u);
  EXPECT_EQ(counting.peak(), static_cast<int>(BOUND));
  EXPECT_EQ(counting.server.connection_count(), BOUND);
}

// One client used from three loops: what each loop keeps idle counts against the one bound, so
// the three together hold no more connections than it, however long their loops live.
TEST(ConnectionBound, OneClientOnThreeLoopsHoldsNoMoreThanItsBoundIdleConnectionsIncluded) {
  constexpr int LOOPS = 3;
  CountingServer counting(0);
  http::AsyncClient client({.base_url = counting.server.base_url(),
                            .total_timeout = std::chrono::seconds(10),
                            .max_connections_per_origin = BOUND,
                            .keepalive_expiry = std::chrono::hours(1)});
  std::promise<void> done_checking;
  std::shared_future<void> checked = done_checking.get_future().share();
  std::vector<std::promise<void>> served(LOOPS);
  std::vector<std::future<void>> serving;
  for (auto& each : served) serving.push_back(each.get_future());
  std::vector<std::future<void>> loops;
  for (int i = 0; i < LOOPS; ++i) {
    loops.push_back(std::async(std::launch::async, [&, i] {
      // The loop outlives its requests, with its idle connections, until the check is done.
      host::EventLoop loop;
      loop.run_until_complete(get_all(client, static_cast<int>(BOUND)));
      served[i].set_value();
      checked.wait();
      loop.close();
    }));
  }
  for (auto& each : serving) each.wait();
  bool within = false;
  run_task([&]() -> host::Task<void> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(within = counting.server.open_connection_count() <= BOUND) && std::chrono::steady_clock::now() < deadline) {
      co_await host::sleep(std::chrono::milliseconds(5));
    }
  }());
  done_checking.set_value();
  for (auto& loop : loops) loop.get();
  EXPECT_TRUE(within) << counting.server.open_connection_count() << " connections open";
  EXPECT_EQ(counting.server.request_count(), LOOPS * BOUND);
}

}  // namespace
}  // namespace connection_bound_test
