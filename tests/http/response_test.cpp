#include "http/response.hpp"

#include <gtest/gtest.h>

#include <string>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"

namespace http {
namespace {

Response make(int status, Headers headers = {}, std::string reason = {}) {
  Response r;
  r.status_code = status;
  r.reason_phrase = std::move(reason);
  r.headers = std::move(headers);
  r.method = "GET";
  r.url = "http://h/api/memories/x?y=1";
  return r;
}

TEST(Response, RaiseForStatusPassesOnlySuccess) {
  struct Case {
    int status;
    const char* reason;
    const char* message;  // empty: no error
  };
  const Case cases[] = {
      {200, "OK", ""},
      {204, "No Content", ""},
      {299, "", ""},
      {101, "Switching Protocols",
       "Informational response 101 Switching Protocols for GET http://h/api/memories/x?y=1"},
      {302, "Found", "Redirect response 302 Found for GET http://h/api/memories/x?y=1"},
      {404, "Not Found", "Client error 404 Not Found for GET http://h/api/memories/x?y=1"},
      {429, "", "Client error 429 for GET http://h/api/memories/x?y=1"},
      {503, "Service Unavailable", "Server error 503 Service Unavailable for GET http://h/api/memories/x?y=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Headers headers{{"Retry-After", "30"}};
    const auto response = make(c.status, headers, c.reason);
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(response.raise_for_status());
      continue;
    }
    try {
      response.raise_for_status();
      ADD_FAILURE() << "no error raised";
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(e.headers().get("retry-after"), "30");
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.class_name(), "HTTPStatusError");
    }
  }
}

TEST(Response, TheStatusErrorNamesTheServerThatAnsweredAndNothingElseOfItsUrl) {
  struct Case {
    const char* url;
    const char* endpoint;
  };
  const Case cases[] = {
      {"http://h/api/memories/x?y=1", "h:80"},
      {"https://ann:pw1@api.example:8443/v1/chat?key=k", "api.example:8443"},
      {"https://api.example/v1", "api.example:443"},
      {"http://[::1]:9200/_bulk", "[::1]:9200"},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Response response = make(401);
    response.url = c.url;
    try {
      response.raise_for_status();
      ADD_FAILURE() << "no error raised";
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(e.endpoint(), c.endpoint);
    }
  }
}

// The body's head travels with the status error, for a caller telling a server's own error
// document from a gateway's page; never in its message, and never more than its bound.
TEST(Response, TheStatusErrorKeepsTheHeadOfTheBodyOutOfItsMessage) {
  struct Case {
    std::string body;
    std::string kept;
  };
  const std::string long_body(HTTPStatusError::STATUS_ERROR_BODY_BYTES + 100, 'x');
  const Case cases[] = {
      {R"({"detail":"Memory not found"})", R"({"detail":"Memory not found"})"},
      {"", ""},
      {long_body, long_body.substr(0, HTTPStatusError::STATUS_ERROR_BODY_BYTES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    Response response = make(404, {{"content-type", "application/json"}}, "Not Found");
    response.text = c.body;
    try {
      response.raise_for_status();
      ADD_FAILURE() << "no error raised";
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(e.body(), c.kept);
      EXPECT_EQ(e.message(), "Client error 404 Not Found for GET http://h/api/memories/x?y=1");
    }
  }
}

TEST(Response, JsonDecodesTheBodyOrRaisesADecodeError) {
  auto response = make(200);
  response.text = R"({"results": [1, "é"]})";
  EXPECT_EQ(response.json(), (host::Json{{"results", {1, "é"}}}));

  for (const char* body : {"", "not json", "{\"a\": 1} trailing"}) {
    SCOPED_TRACE(body);
    response.text = body;
    EXPECT_THROW(response.json(), host::JSONDecodeError);
  }
}

TEST(Response, RedirectsNameTheirResolvedLocation) {
  struct Case {
    int status;
    const char* location;  // null: no header
    const char* next;      // null: not a redirect
  };
  const Case cases[] = {
      {307, "/other", "http://h/other"},
      {308, "https://secure.example/x", "https://secure.example/x"},
      {301, "sibling?a=1", "http://h/api/memories/sibling?a=1"},
      {302, nullptr, nullptr},
      {304, "/other", nullptr},
      {200, "/other", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Headers headers;
    if (c.location) headers.add("Location", c.location);
    const auto response = make(c.status, headers);
    EXPECT_EQ(response.is_redirect(), c.next != nullptr);
    if (c.next) {
      EXPECT_EQ(response.next_url(), c.next);
    } else {
      EXPECT_EQ(response.next_url(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace http
