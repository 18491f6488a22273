// The HTTP layer's connection opener: replaced, it answers every request in place of the
// network (how the fuzz targets run without sockets); cleared, requests reach the network again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "http/client.hpp"
#include "http/detail/transport.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"

namespace http {
namespace {

using test_support::run_task;

// Answers 201 with the request's method and target as its JSON body.
class EchoConnection final : public detail::Connection {
 public:
  EchoConnection(detail::Origin origin, boost::asio::any_io_executor executor)
      : Connection(std::move(origin), std::move(executor)) {}

  host::Task<detail::WireResponse> exchange(const detail::WireRequest& request, detail::TimeLimits,
                                            std::uint64_t) override {
    detail::WireResponse response{.status_code = 201, .reason_phrase = "Created"};
    response.headers.add("Content-Type", "application/json");
    response.body = host::Json{{"method", request.method}, {"target", request.target}}.dump();
    co_return response;
  }
};

// Puts the network back whatever the test's outcome.
struct RestoreNetwork {
  ~RestoreNetwork() { detail::replace_connection_opener({}); }
};

// A URL nothing listens on.
std::string closed_url() {
  test_support::HttpServer gone;
  return gone.base_url();
}

TEST(ConnectionOpener, AReplacedOpenerAnswersInPlaceOfTheNetworkUntilCleared) {
  RestoreNetwork restore;
  const std::string url = closed_url();
  auto opened = std::make_shared<std::vector<detail::Origin>>();
  detail::replace_connection_opener([opened](detail::Origin origin) -> host::Task<std::unique_ptr<detail::Connection>> {
    opened->push_back(origin);
    co_return std::make_unique<EchoConnection>(std::move(origin), co_await boost::asio::this_coro::executor);
  });
  AsyncClient client({.base_url = url});

  const Response response = run_task(client.post("memories", {.params = {{"q", "tea"}}}));
  EXPECT_EQ(response.status_code, 201);
  EXPECT_EQ(response.json(), (host::Json{{"method", "POST"}, {"target", "/memories?q=tea"}}));
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ((*opened)[0].host, "127.0.0.1");

  detail::replace_connection_opener({});
  EXPECT_THROW(run_task(client.get("memories")), ConnectError);
  EXPECT_EQ(opened->size(), 1u);
}

TEST(ConnectionOpener, AnOpenersFailureIsTheRequestsFailure) {
  RestoreNetwork restore;
  detail::replace_connection_opener([](detail::Origin origin) -> host::Task<std::unique_ptr<detail::Connection>> {
    throw ConnectError("Connection to " + origin.host + " failed: refused");
    co_return nullptr;
  });
  AsyncClient client;
  EXPECT_THROW(run_task(client.get("http://127.0.0.1:9/x")), ConnectError);
}

}  // namespace
}  // namespace http
