// How the client reports error answers and failed transport.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "http/errors.hpp"
#include "support/elasticsearch_server.hpp"

namespace elasticsearch {
namespace {

using host::Json;
using test_support::ElasticsearchServer;
using test_support::HttpReply;

class ClientErrors : public ::testing::Test {
 protected:
  // The index and m1 exist before every test, so a failing get or search of "memories" comes from
  // the injected fault and not from missing data.
  ClientErrors() {
    server.create_index("memories");
    server.put_document("memories", "m1", {{"metadata", {{"role", "user"}}}});
  }

  ElasticsearchServer server;
  // The short request timeout lets the case with no answer end after about 300 ms. Declared after
  // server, whose address it needs.
  Elasticsearch es{{.hosts = {server.base_url()}, .request_timeout = std::chrono::milliseconds(300)}};
};

TEST_F(ClientErrors, ErrorStatusesRaiseTheKindOfTheirStatusWithStatusBodyAndMessage) {
  struct Case {
    int status;
    const char* kind;
  };
  // Five statuses have a class of their own; 429, 500 and 503 arrive as plain ApiError and are
  // told apart by status_code().
  const Case cases[] = {{400, "BadRequestError"}, {401, "AuthenticationException"}, {403, "AuthorizationException"},
                        {404, "NotFoundError"},   {409, "ConflictError"},           {429, "ApiError"},
                        {500, "ApiError"},        {503, "ApiError"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // An injected reply serves one request only, which is why the get after the loop succeeds
    // again.
    server.inject_fault({.api = "get", .reply = ElasticsearchServer::error_reply(c.status, "some_exception", "went wrong")});
    try {
      es.get({.index = "memories", .id = "m1"});
      ADD_FAILURE() << "no error raised";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.class_name(), c.kind);
      EXPECT_EQ(e.module_name(), "elasticsearch.exceptions");
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(e.body()["error"]["type"], "some_exception");
      EXPECT_EQ(e.body()["status"], c.status);
      // For 404 this gives "NotFoundError(404, 'some_exception', 'went wrong')": class name,
      // status, then the error's type and reason.
      EXPECT_EQ(e.message(), std::string(c.kind) + "(" + std::to_string(c.status) + ", 'some_exception', 'went wrong')");
      EXPECT_EQ(e.headers().get("x-elastic-product"), "Elasticsearch");
      // Error answers and transport failures are separate families, so a handler for
      // TransportError does not catch an HTTP error status.
      EXPECT_EQ(dynamic_cast<const TransportError*>(&e), nullptr);
    }
  }
  // The client is still usable.
  EXPECT_EQ(es.get({.index = "memories", .id = "m1"}).body["found"], true);
}

TEST_F(ClientErrors, ElasticsearchErrorAnswersArriveWithTheirBodies) {
  try {
    es.get({.index = "memories", .id = "missing"});
    ADD_FAILURE() << "no error raised";
  } catch (const NotFoundError& e) {
    // A missing document is answered with 404 but without an "error" object. It still raises, and
    // the caller gets the whole body, including "found".
    EXPECT_EQ(e.body(), (Json{{"_index", "memories"}, {"_id", "missing"}, {"found", false}}));
  }
  try {
    es.indices().get({.index = "nope"});
    ADD_FAILURE() << "no error raised";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.body()["error"]["type"], "index_not_found_exception");
    EXPECT_EQ(e.body()["error"]["reason"], "no such index [nope]");
    EXPECT_EQ(e.body()["error"]["root_cause"][0]["type"], "index_not_found_exception");
    EXPECT_EQ(e.message(), "NotFoundError(404, 'index_not_found_exception', 'no such index [nope]')");
  }
  try {
    // The fixture already created this index, so the second create is refused.
    es.indices().create({.index = "memories"});
    ADD_FAILURE() << "no error raised";
  } catch (const BadRequestError& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_EQ(e.body()["error"]["type"], "resource_already_exists_exception");
    EXPECT_EQ(e.body()["error"]["index"], "memories");
  }
  server.inject_fault({.api = "search", .reply = HttpReply::text("gateway down", 502)});
  try {
    es.search({.index = "memories"});
    ADD_FAILURE() << "no error raised";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status_code(), 502);
    // An error body that is not JSON is kept as a JSON string holding the raw text, so body()
    // still shows what the gateway said.
    EXPECT_EQ(e.body(), "gateway down");
  }
}

TEST_F(ClientErrors, ErrorBodiesOfAnyShapeStillRaiseTheKindOfTheirStatus) {
  struct Case {
    Json body;
    const char* message;
  };
  // The type is printed in Python style whatever its JSON kind: 7, None, ['a', 1], or '' when
  // absent. The reason is added only if it is a string, so the reason 3 is dropped. When "error"
  // is not an object, as with the empty array, the message quotes the whole body as JSON text.
  const Case cases[] = {
      {{{"error", {{"type", 7}, {"reason", "odd"}}}}, "ConflictError(409, 7, 'odd')"},
      {{{"error", {{"type", nullptr}}}}, "ConflictError(409, None)"},
      {{{"error", {{"type", {"a", 1}}, {"reason", 3}}}}, "ConflictError(409, ['a', 1])"},
      {{{"error", {{"reason", "no type"}}}}, "ConflictError(409, '', 'no type')"},
      {{{"error", Json::array()}}, "ConflictError(409, '{\"error\": []}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server.inject_fault({.api = "get", .reply = HttpReply::json(c.body, 409)});
    try {
      es.get({.index = "memories", .id = "m1"});
      ADD_FAILURE() << "no error raised";
    } catch (const ConflictError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.body(), c.body);
    }
  }
}

// For exists a 404 is an ordinary answer and gives false. A 500 says nothing about the index, so
// it must raise and not read as absent.
TEST_F(ClientErrors, ExistsAnswersTrueOrFalseAndRaisesForOtherStatuses) {
  EXPECT_TRUE(es.indices().exists({.index = "memories"}));
  EXPECT_FALSE(es.indices().exists({.index = "other"}));
  server.inject_fault({.api = "indices.exists", .reply = ElasticsearchServer::error_reply(500, "boom", "x")});
  EXPECT_THROW(es.indices().exists({.index = "memories"}), ApiError);
}

TEST_F(ClientErrors, ASuccessAnswerThatIsNotJsonIsASerializationError) {
  // The status is 200, so this is no ApiError: the request succeeded but its body cannot be
  // parsed.
  server.inject_fault({.api = "search", .reply = HttpReply::text("<html>proxy</html>", 200, "text/html")});
  try {
    es.search({.index = "memories"});
    ADD_FAILURE() << "no error raised";
  } catch (const SerializationError& e) {
    EXPECT_EQ(e.module_name(), "elastic_transport");
    EXPECT_NE(e.cause(), nullptr);
  }
}

// Transport failures: the client's own kinds, from the module the maintenance runtime
// classifies by, and never the host's OSError or TimeoutError.
TEST_F(ClientErrors, AnswerlessRequestsRaiseTransportErrors) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* kind;
  };
  // The first two fail while an answer is read: one connection closes with none, the other sends
  // bytes that are not HTTP. The third sends nothing and runs into the fixture's request timeout.
  const Case cases[] = {
      {"closed without answer", HttpReply::close(), "ConnectionError"},
      {"broken answer", HttpReply::raw("garbage\r\n\r\n"), "ConnectionError"},
      {"no answer in time", HttpReply::hang(), "ConnectionTimeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.inject_fault({.api = "search", .reply = c.reply});
    try {
      es.search({.index = "memories"});
      ADD_FAILURE() << "no error raised";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.class_name(), c.kind);
      EXPECT_EQ(e.module_name(), "elastic_transport");
      EXPECT_EQ(dynamic_cast<const host::OSError*>(&e), nullptr);
      EXPECT_EQ(dynamic_cast<const ApiError*>(&e), nullptr);
      // The cause is the TransportError of the http layer, a different class from the client's own
      // of the same name caught above.
      EXPECT_NE(dynamic_cast<const http::TransportError*>(host::as_base_exception(e.cause())), nullptr);
    }
  }
  // With the three faults used up the same client searches normally, so a broken connection does
  // not spoil it for later calls.
  EXPECT_EQ(es.search({.index = "memories"}).meta.status, 200);
}

TEST(ClientTransport, ARefusedConnectionIsAConnectionError) {
  std::string url;
  {
    // The inner scope destroys the server, leaving in url an address where nothing listens any
    // more.
    ElasticsearchServer gone;
    url = gone.base_url();
  }
  Elasticsearch es({.hosts = {url}});
  try {
    es.indices().exists({.index = "memories"});
    ADD_FAILURE() << "no error raised";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(e.class_name(), "ConnectionError");
    // The more specific ConnectError shows that the failure came while connecting, before any
    // request was sent.
    EXPECT_NE(dynamic_cast<const http::ConnectError*>(host::as_base_exception(e.cause())), nullptr);
  }
}

}  // namespace
}  // namespace elasticsearch
