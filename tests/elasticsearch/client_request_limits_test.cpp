// Every request of the client ends: by its whole-request limit, or at once when the job that
// sent it is given up, its connection closed either way, never left reading a node that trickles
// its answer. A read sent as a POST goes again when its kept-alive connection closes before any
// byte of the answer; a write never does. A success the client cannot read, from a node that
// sends no product header (Elasticsearch before 7.14), may have been taken.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/fault_proxy.hpp"
#include "support/given_up_job.hpp"
#include "support/time_scale.hpp"

namespace elasticsearch {
namespace client_request_limits_test {
namespace {

using host::Json;
using test_support::ElasticsearchServer;
using test_support::Fault;
using test_support::FaultProxy;
using test_support::FaultRule;
using test_support::HttpReply;

constexpr const char* INDEX = "memories";
// A trickle: one byte of the answer every 200 ms, so an answer of a few hundred bytes takes a
// minute, and no single read ever waits past a step's limit.
constexpr auto TRICKLE = std::chrono::milliseconds(200);

// What one call ended with: the class of what it raised, empty for an answer.
using Call = std::function<void(const Elasticsearch&)>;

struct Road {
  const char* name;
  const char* method;
  const char* path;
  Call call;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"Search", "POST", "/_search",
       [](const Elasticsearch& es) { es.search({.index = INDEX, .body = {{"query", {{"match_all", Json::object()}}}}}); }},
      {"Get", "GET", "/_doc/", [](const Elasticsearch& es) { es.get({.index = INDEX, .id = "m1"}); }},
      {"Index", "PUT", "/_doc/",
       [](const Elasticsearch& es) { es.index({.index = INDEX, .id = "m2", .document = {{"text", "new"}}}); }},
      {"Bulk", "POST", "/_bulk",
       [](const Elasticsearch& es) {
         es.bulk({.operations = {{{"index", {{"_index", INDEX}, {"_id", "m3"}}}}, {{"text", "bulk"}}}});
       }},
  };
  return all;
}

std::string outcome_of(const Call& call, const Elasticsearch& es) {
  try {
    call(es);
    return "";
  } catch (const host::BaseException& e) {
    return e.class_name();
  }
}

// A stand-in holding one document, behind a proxy that trickles every answer `road` gets.
struct TrickledNode {
  explicit TrickledNode(const Road& road) {
    Elasticsearch direct({.hosts = {server.base_url()}});
    direct.index({.index = INDEX, .id = "m1", .document = {{"text", "kept"}}});
    proxy.add_rule({.method = road.method, .path = road.path, .fault = Fault::trickle, .delay = TRICKLE,
                    .times = FaultRule::ALWAYS});
  }
  ElasticsearchServer server;
  FaultProxy proxy{server.base_url()};
};

// Without an operation around it, a trickled request ends at its whole-request limit, though each
// byte comes well within the step's limit.
TEST(ClientRequestLimits, ATrickledRequestEndsAtItsTotalTimeoutAndClosesItsConnection) {
  const auto total = test_support::scaled(std::chrono::milliseconds(1500));
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    TrickledNode node(road);
    const Elasticsearch es(
        {.hosts = {node.proxy.base_url()}, .request_timeout = std::chrono::seconds(30), .total_timeout = total});
    std::future<std::string> outcome = std::async(std::launch::async, [&] { return outcome_of(road.call, es); });
    ASSERT_EQ(outcome.wait_for(total + test_support::scaled(std::chrono::seconds(3))), std::future_status::ready)
        << "the call outlived its total timeout";
    EXPECT_EQ(outcome.get(), "ConnectionTimeout");
    EXPECT_TRUE(node.proxy.wait_connections_at_most(0, test_support::scaled(std::chrono::seconds(2))))
        << "a connection to the trickling node is still open";
  }
}

// The operation that sent the request gives up (its task cancelled, as at an operation's limit):
// the call raises at once, and the request is cancelled with it, its connection closed, though
// neither of the request's own limits would end it for minutes.
TEST(ClientRequestLimits, AGivenUpJobCancelsItsTrickledRequestAndClosesItsConnection) {
  const auto limit = test_support::scaled(std::chrono::seconds(1));
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    TrickledNode node(road);
    const Elasticsearch es({.hosts = {node.proxy.base_url()},
                            .request_timeout = std::chrono::minutes(10),
                            .total_timeout = std::chrono::minutes(10)});
    auto raised = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = raised->get_future();
    auto job = [&es, &road, raised] { raised->set_value(outcome_of(road.call, es)); };
    EXPECT_TRUE(test_support::run_given_up_job(std::move(job), limit));
    ASSERT_EQ(outcome.wait_for(test_support::scaled(std::chrono::seconds(3))), std::future_status::ready)
        << "the call outlived its operation";
    EXPECT_EQ(outcome.get(), "ConnectionTimeout");
    EXPECT_TRUE(node.proxy.wait_connections_at_most(0, test_support::scaled(std::chrono::seconds(2))))
        << "a connection to the trickling node is still open";
  }
}

// The first request leaves a kept-alive connection; the node then closes it on reading the next
// request, before any byte of an answer. A read goes again on a new connection and answers what
// the index holds; a write raises and is never sent twice.
TEST(ClientRequestLimits, AReadWhoseReusedConnectionClosesUnansweredGoesAgainAndAWriteDoesNot) {
  struct Case {
    const char* name;
    const char* api;
    std::function<Json(const Elasticsearch&)> call;
    bool read;
  };
  const Case cases[] = {
      {"search", "search",
       [](const Elasticsearch& es) {
         return es.search({.index = INDEX, .body = {{"query", {{"match_all", Json::object()}}}}}).body["hits"]["total"]["value"];
       },
       true},
      {"point-in-time page", "search",
       [](const Elasticsearch& es) {
         const std::string pit = es.open_point_in_time({.index = INDEX, .keep_alive = "1m"}).body["id"];
         return es.search({.body = {{"pit", {{"id", pit}}}, {"query", {{"match_all", Json::object()}}}}})
             .body["hits"]["total"]["value"];
       },
       true},
      {"multi-get", "mget",
       [](const Elasticsearch& es) { return Json(es.mget({.index = INDEX, .ids = {"m1"}}).body["docs"].size()); },
       true},
      {"bulk", "bulk",
       [](const Elasticsearch& es) {
         return es.bulk({.operations = {{{"index", {{"_index", INDEX}, {"_id", "m2"}}}}, {{"text", "b"}}}}).body["errors"];
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElasticsearchServer server;
    const Elasticsearch es({.hosts = {server.base_url()}});
    es.index({.index = INDEX, .id = "m1", .document = {{"text", "kept"}}});
    server.inject_fault({.api = c.api, .reply = HttpReply::close()});
    const std::size_t sent_before = server.requests(c.api).size();
    if (c.read) {
      Json answered;
      EXPECT_NO_THROW(answered = c.call(es));
      EXPECT_EQ(answered, 1);
      EXPECT_EQ(server.requests(c.api).size(), sent_before + 2);
    } else {
      EXPECT_THROW(c.call(es), ConnectionError);
      EXPECT_EQ(server.requests(c.api).size(), sent_before + 1);
    }
  }
}

// A node that sends no product header (before 7.14; or a proxy dropping it) applies a write and
// answers a success the client cannot read: the error says the node may have taken it. A page
// that is no JSON, or a success naming another product, came from something else.
TEST(ClientRequestLimits, AnUnreadSuccessWithoutTheProductHeaderMayHaveBeenTaken) {
  struct Case {
    const char* name;
    HttpReply reply;
    bool may_have_been_taken;
  };
  HttpReply garbled = HttpReply::text("{\"took\":1,\"errors\":false,\"items\":[{\"index\":", 200, "application/json");
  HttpReply other_product = HttpReply::text("not json", 200, "application/json");
  other_product.headers.add("X-Elastic-Product", "Gateway");
  const Case cases[] = {
      {"garbled JSON", garbled, true},
      {"an HTML page", HttpReply::text("<html>ok</html>", 200, "text/html"), false},
      {"another product", other_product, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElasticsearchServer server({.product_header = false});
    const Elasticsearch es({.hosts = {server.base_url()}});
    server.inject_fault({.api = "bulk", .reply = c.reply, .after_applying = true});
    try {
      es.bulk({.operations = {{{"index", {{"_index", INDEX}, {"_id", "m1"}}}}, {{"text", "b"}}}});
      ADD_FAILURE() << "the unread answer raised nothing";
    } catch (const SerializationError& e) {
      EXPECT_EQ(dynamic_cast<const UnreadSuccessAnswer*>(&e) != nullptr, c.may_have_been_taken);
    }
    EXPECT_TRUE(server.stored(INDEX, "m1").has_value()) << "the stand-in applies the write first";
  }
}

}  // namespace
}  // namespace client_request_limits_test
}  // namespace elasticsearch
