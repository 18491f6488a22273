/*
 * Pins down two things the HTTP errors rest on: how a header collection looks up, combines and
 * replaces fields, and which base classes each error type has. The header tests build small
 * collections and query them under other spellings, so that names match loosely while values match
 * exactly. The error tests hold each object through a base pointer or reference and recover its
 * kind with dynamic_cast, as a handler would. The last test joins the two, carrying headers inside
 * a status error through a throw.
 */
#include "http/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace http {
namespace {

TEST(Headers, NamesCompareWithoutRegardToCase) {
  const Headers headers{{"Retry-After", "30"}, {"content-type", "application/json"}};
  EXPECT_EQ(headers.get("retry-after"), "30");
  EXPECT_EQ(headers.get("RETRY-AFTER"), "30");
  EXPECT_EQ(headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(headers.contains("CONTENT-TYPE"));
  // One character short, and below it one trailing space too many: a lookup must match the whole
  // name, with neither prefix matching nor trimming.
  EXPECT_EQ(headers.get("Retry-Afte"), std::nullopt);
  EXPECT_EQ(headers.get("Retry-After "), std::nullopt);
  EXPECT_FALSE(headers.contains("x-missing"));
}

TEST(Headers, RepeatedFieldsCombineInOrderAndSetReplacesThemInPlace) {
  Headers headers;
  headers.add("Vary", "Accept");
  headers.add("X-Id", "1");
  headers.add("vary", "Origin");
  // The field added as "vary" joins the one added as "Vary", although X-Id came between them;
  // get_all returns the same two values unjoined.
  EXPECT_EQ(headers.get("VARY"), "Accept, Origin");
  EXPECT_EQ(headers.get_all("Vary"), (std::vector<std::string>{"Accept", "Origin"}));

  headers.set("VARY", "*");
  // Equality ignores the case of names, so this passes whether the stored name is "Vary" or
  // "vary"; the spelling needs its own check below.
  EXPECT_EQ(headers, (Headers{{"vary", "*"}, {"X-Id", "1"}}));
  // The first field's place and spelling are kept.
  EXPECT_EQ(headers.begin()->first, "Vary");

  EXPECT_TRUE(headers.erase("x-id"));
  EXPECT_FALSE(headers.erase("x-id"));
  // Three fields were added; set folded the two Vary fields into one, and the erase took X-Id,
  // leaving one.
  EXPECT_EQ(headers.size(), 1u);
}

TEST(Headers, ValuesAreKeptExactly) {
  const Headers headers{{"Retry-After", " 30 "}};
  EXPECT_EQ(headers.get("retry-after"), " 30 ");
  EXPECT_NE(headers, (Headers{{"Retry-After", "30"}}));
}

// Which kinds each error belongs to decides how the memory client maps it.
struct KindCase {
  // Returns a base pointer, so the concrete class shows only through virtual calls and
  // dynamic_cast.
  std::function<std::shared_ptr<host::BaseException>()> make;
  std::string class_name;
  bool transport;
  // A row with this true needs transport true as well, since the timeout classes here are also
  // transport errors.
  bool timeout;
};

TEST(HTTPErrors, EachKindNamesItselfAndBelongsToItsFamilies) {
  const std::vector<KindCase> cases = {
      {[] { return std::make_shared<HTTPError>("x"); }, "HTTPError", false, false},
      {[] { return std::make_shared<RequestError>("x"); }, "RequestError", false, false},
      {[] { return std::make_shared<TransportError>("x"); }, "TransportError", true, false},
      {[] { return std::make_shared<TimeoutException>("x"); }, "TimeoutException", true, true},
      {[] { return std::make_shared<ConnectTimeout>("x"); }, "ConnectTimeout", true, true},
      {[] { return std::make_shared<ReadTimeout>("x"); }, "ReadTimeout", true, true},
      {[] { return std::make_shared<WriteTimeout>("x"); }, "WriteTimeout", true, true},
      {[] { return std::make_shared<PoolTimeout>("x"); }, "PoolTimeout", true, true},
      {[] { return std::make_shared<NetworkError>("x"); }, "NetworkError", true, false},
      {[] { return std::make_shared<ConnectError>("x"); }, "ConnectError", true, false},
      {[] { return std::make_shared<ReadError>("x"); }, "ReadError", true, false},
      {[] { return std::make_shared<WriteError>("x"); }, "WriteError", true, false},
      {[] { return std::make_shared<ProtocolError>("x"); }, "ProtocolError", true, false},
      {[] { return std::make_shared<ResponseTooLargeError>("x"); }, "ResponseTooLargeError", true, false},
      {[] { return std::make_shared<DecodingError>("x"); }, "DecodingError", false, false},
      {[] { return std::make_shared<TooManyRedirects>("x"); }, "TooManyRedirects", false, false},
      {[] { return std::make_shared<HTTPStatusError>("x", 500); }, "HTTPStatusError", false, false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.class_name);
    const std::shared_ptr<host::BaseException> error = c.make();
    EXPECT_EQ(error->class_name(), c.class_name);
    EXPECT_EQ(error->message(), "x");
    EXPECT_NE(dynamic_cast<const HTTPError*>(error.get()), nullptr);
    EXPECT_NE(dynamic_cast<const host::Exception*>(error.get()), nullptr);
    // Comparing with the expected flag, not just testing for true, also catches a class that gains
    // a family it should not have.
    EXPECT_EQ(dynamic_cast<const TransportError*>(error.get()) != nullptr, c.transport);
    EXPECT_EQ(dynamic_cast<const TimeoutException*>(error.get()) != nullptr, c.timeout);
    // No HTTP failure is one of the host's value or run-time kinds (nor a host timeout).
    EXPECT_EQ(dynamic_cast<const host::ValueError*>(error.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const host::RuntimeError*>(error.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const host::LookupError*>(error.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const host::TypeError*>(error.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const host::OSError*>(error.get()), nullptr);
  }
}

TEST(HTTPStatusError, KeepsStatusAndHeadersThroughAThrow) {
  try {
    throw HTTPStatusError("Server error '503 Service Unavailable'", 503,
                          {{"Retry-After", "5"}});
  } catch (const HTTPError& e) {
    // Catching by reference keeps the thrown object whole, so the cast can still reach the status
    // and headers; catching by value would slice them off.
    const auto* status = dynamic_cast<const HTTPStatusError*>(&e);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status_code(), 503);
    EXPECT_EQ(status->headers().get("retry-after"), "5");
    EXPECT_EQ(status->message(), "Server error '503 Service Unavailable'");
  }
}

}  // namespace
}  // namespace http
