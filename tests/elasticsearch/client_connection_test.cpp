// Construction, authentication, TLS and sharing one client between threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "elasticsearch/detail/transport.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/ends_cancelled.hpp"
#include "support/run_task.hpp"

namespace elasticsearch {
namespace {

using host::Json;
using test_support::ElasticsearchServer;

// Uses the client's own encoder, so the cloud ids and Basic headers below are written in readable
// form.
std::string base64(const std::string& text) { return detail::base64_encode(text); }

TEST(ClientOptions, BadOptionsAreRefusedAtConstruction) {
  struct Case {
    const char* name;
    ClientOptions options;
    const char* message;  // empty: any text
  };
  // Each row aims at one fault. "h$es" is a well-formed cloud id, so only the clash with hosts can
  // refuse that row; "***" lies outside the base64 alphabet; "example.com" decodes but has no "$"
  // part; the CR LF in the header value would start a new header line.
  const Case cases[] = {
      {"no node", {}, "Either 'hosts' or 'cloud_id' must be specified"},
      {"hosts and cloud id", {.hosts = {"http://h:9200"}, .cloud_id = "n:" + base64("h$es")},
       "The 'cloud_id' and 'hosts' parameters are mutually exclusive"},
      {"host without scheme", {.hosts = {"localhost:9200"}}, ""},
      {"unsupported scheme", {.hosts = {"ftp://h"}}, ""},
      {"cloud id not base64", {.cloud_id = "name:***"}, "Cloud ID is not properly formatted"},
      {"cloud id without uuid", {.cloud_id = "name:" + base64("example.com")}, "Cloud ID is not properly formatted"},
      {"header breaking the request", {.hosts = {"http://h:9200"}, .headers = {{"X-Run", "a\r\nb"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Elasticsearch es(c.options);
      ADD_FAILURE() << "no error raised";
    } catch (const host::ValueError& e) {
      // Tests the first character: an empty message ends at once, so that row checks just the
      // exception type.
      if (*c.message) EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(ClientOptions, ACloudIdNamesItsHttpsNode) {
  struct Case {
    std::string cloud_id;
    std::string node;
  };
  const Case cases[] = {
      {"prod:" + base64("example.com$abc123$kib456"), "https://abc123.example.com:443"},
      {"prod:" + base64("example.com:9243$abc123$kib456"), "https://abc123.example.com:9243"},
      {base64("example.com$abc123"), "https://abc123.example.com:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloud_id);
    EXPECT_EQ(Elasticsearch({.cloud_id = c.cloud_id}).hosts(), std::vector<std::string>{c.node});
  }
}

TEST(ClientAuthentication, CredentialsAndExtraHeadersGoWithEveryRequest) {
  struct Case {
    const char* name;
    ClientOptions options;
    std::string authorization;
  };
  // The last row sets both kinds of credentials: the API key wins and the basic pair is not sent.
  const Case cases[] = {
      {"basic", {.basic_auth = BasicAuth{"elastic", "pw"}}, "Basic " + base64("elastic:pw")},
      {"api key", {.api_key = "a2Y8NySsW8PmrF=="}, "ApiKey a2Y8NySsW8PmrF=="},
      {"api key over basic", {.api_key = "k", .basic_auth = BasicAuth{"u", "p"}}, "ApiKey k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server demands exactly this Authorization value, so the exists call below can answer
    // false, rather than raise, only if the client sent it.
    ElasticsearchServer server({.authorization = c.authorization});
    ClientOptions options = c.options;
    options.hosts = {server.base_url()};
    // The lower-case "accept" must replace the client's default, since header names ignore case.
    // get_all below would return two values if it were added beside it.
    options.headers = {{"X-Opaque-Id", "run-1"}, {"accept", "application/json; charset=UTF-8"}};
    Elasticsearch es(options);
    EXPECT_FALSE(es.indices().exists({.index = "memories"}));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.headers.get("x-opaque-id"), "run-1");
    EXPECT_EQ(request.headers.get_all("accept"), std::vector<std::string>{"application/json; charset=UTF-8"});

    // The same server refuses a client without credentials, which proves that the check above was
    // really enforced.
    Elasticsearch anonymous({.hosts = {server.base_url()}});
    EXPECT_THROW(anonymous.indices().get_alias(), AuthenticationException);
  }
}

class TlsClient : public ::testing::Test {
 protected:
  ElasticsearchServer server{{.tls = true}};
};

TEST_F(TlsClient, ASelfSignedNodeIsReachedOnlyWhenTrustedOrUnverified) {
  // With default options the self-signed certificate fails verification. No HTTP answer exists at
  // that point, so the failure is a ConnectionError and not an ApiError.
  EXPECT_THROW(Elasticsearch({.hosts = {server.base_url()}}).indices().get_alias(), ConnectionError);
  const std::string ca = server.certificate_file().string();
  EXPECT_EQ(Elasticsearch({.hosts = {server.base_url()}, .ca_certs = ca}).indices().get_alias().meta.status, 200);
  EXPECT_EQ(Elasticsearch({.hosts = {server.base_url()}, .verify_certs = false}).indices().get_alias().meta.status, 200);
}

TEST(TlsCloudClient, ACloudIdWithAnApiKeyReachesItsNodeOverTls) {
  ElasticsearchServer server({.tls = true, .authorization = "ApiKey cloud-key"});
  // The node is https://<es uuid>.<host>:<port>; "127.0.0" + "." + "1" makes it loopback.
  const std::string port = server.base_url().substr(server.base_url().rfind(':') + 1);
  Elasticsearch es({.cloud_id = "local:" + base64("1:" + port + "$127.0.0$kibana"),
                    .api_key = "cloud-key",
                    .ca_certs = server.certificate_file().string()});
  EXPECT_EQ(es.hosts(), std::vector<std::string>{"https://127.0.0.1:" + port});
  es.indices().create({.index = "memories"});
  EXPECT_TRUE(es.indices().exists({.index = "memories"}));
}

TEST(ClientSharing, ManyThreadsShareOneClientAndItsConnections) {
  ElasticsearchServer server;
  Elasticsearch es({.hosts = {server.base_url()}});
  constexpr int THREADS = 8;
  constexpr int CALLS = 20;
  std::vector<std::thread> threads;
  // One slot per thread, sized up front and never resized, so each thread can count its failures
  // without a lock.
  std::vector<int> failures(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because all threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < CALLS; ++i) {
        // Ids such as "3-7" carry the thread number, so no two threads write the same document and
        // each read must return the thread's own value.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        try {
          es.index({.index = "memories", .id = id, .document = {{"n", i}}});
          if (es.get({.index = "memories", .id = id}).body["_source"]["n"] != i) ++failures[t];
        } catch (const host::Exception&) {
          // An exception leaving a thread function would call std::terminate, so it is counted
          // here and reported after the joins.
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
  EXPECT_EQ(server.document_ids("memories").size(), static_cast<std::size_t>(THREADS * CALLS));
  // Connections are kept alive and reused: never more than one per request in flight.
  EXPECT_LE(server.connection_count(), static_cast<std::size_t>(THREADS));
}

// connection_count() is a running total: five calls in a row share one connection, close() drops
// it, and the next call opens a second. A closed client therefore stays usable.
TEST(ClientSharing, SequentialCallsReuseOneConnectionUntilClosed) {
  ElasticsearchServer server;
  Elasticsearch es({.hosts = {server.base_url()}});
  for (int i = 0; i < 5; ++i) es.indices().exists({.index = "memories"});
  EXPECT_EQ(server.connection_count(), 1u);
  es.close();
  es.indices().exists({.index = "memories"});
  EXPECT_EQ(server.connection_count(), 2u);
}

// Blocks until `stop` is asked.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // Nothing notifies this condition variable and the predicate stays false, so spurious wake-ups
  // go back to waiting and only a stop request ends the wait.
  never.wait(lock, stop, [] { return false; });
}

// A worker job sends a write for a task that is then cancelled, as an operation past its limit
// is: with the stop asked before the write, nothing is sent; while its answer is awaited, the
// job stops waiting at once. Either way the call raises ConnectionTimeout.
TEST(ClientStop, AJobWhoseCallerGaveUpSendsNothingMoreAndStopsWaiting) {
  struct Case {
    const char* name;
    bool stopped_before_sending;
  };
  const Case cases[] = {{"stopped before sending", true}, {"stopped while awaiting the answer", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElasticsearchServer server;
    // No request limit to end the wait: only the stop can.
    Elasticsearch es({.hosts = {server.base_url()}, .request_timeout = std::chrono::hours(1)});
    // Holds back the answer to the index call until release(); wait_held() tells whether such a
    // request has arrived.
    const std::shared_ptr<test_support::RequestHold> hold = server.hold("index");
    // The promises are shared because the job can outlive the task that started it; its own copies
    // keep them valid.
    auto started = std::make_shared<std::promise<void>>();
    auto raised = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = raised->get_future();
    auto job = [&es, started, raised, before = c.stopped_before_sending] {
      started->set_value();
      // Reports that it has started before waiting, so the cancellation meets a running job and
      // not one still queued.
      if (before) wait_for_stop(host::current_job_stop_token());
      try {
        es.index({.index = "memories", .id = "late", .document = {{"n", 1}}});
        // An empty string means the write went through, which the final comparison rejects in both
        // cases.
        raised->set_value("");
      } catch (const host::BaseException& e) {
        raised->set_value(e.class_name());
      }
    };
    test_support::run_task([&]() -> host::Task<void> {
      host::TaskHandle<void> caller = host::create_task(host::to_thread(std::move(job)));
      auto running = [started] { started->get_future().wait(); };
      // The blocking wait runs on a worker thread, so the coroutine does not block the loop that
      // drives the other task.
      co_await host::to_thread(std::move(running));
      // In the second case the cancel must come after the server has received the request;
      // otherwise it could fall before the send and repeat the first case.
      if (!c.stopped_before_sending) {
        auto held = [hold] { EXPECT_TRUE(hold->wait_held()); };
        co_await host::to_thread(std::move(held));
      }
      caller.cancel();
      EXPECT_TRUE(co_await test_support::ends_cancelled(caller));
    }());
    // Thirty seconds is far below the one-hour request timeout, so an outcome in this time comes
    // from the stop.
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the job still waits";
    // A request sent would reach the server at once; none comes.
    if (c.stopped_before_sending) EXPECT_FALSE(hold->wait_held(std::chrono::seconds(1)));
    // Released before get(), so that a job which ignored the stop receives its answer and the test
    // fails instead of hanging. get() also keeps es alive until the job is done with it.
    hold->release();
    EXPECT_EQ(outcome.get(), "ConnectionTimeout");
  }
}

}  // namespace
}  // namespace elasticsearch
