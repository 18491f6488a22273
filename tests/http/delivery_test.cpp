// The rule of a failed request: whether it may have been applied, and whether it may still be
// applied after the failure was seen. Statuses by their meaning in RFC 9110 section 15 (4xx: the
// request was not processed; 501 Not Implemented, 503 Service Unavailable and 505 HTTP Version
// Not Supported: the server did not act on it; 500, 502, 504: a server or gateway failed, perhaps
// after the work was done, and a 504 gateway stopped waiting while the server may still work)
// and RFC 6585 section 4 (429 Too Many Requests).
#include "http/delivery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "http/errors.hpp"

namespace http {
namespace {

struct StatusCase {
  int status;
  std::optional<std::string> applied_by;  // nothing: not processed
  bool may_still_land;
};

const StatusCase STATUSES[] = {
    {400, std::nullopt, false}, {401, std::nullopt, false}, {403, std::nullopt, false},
    {404, std::nullopt, false}, {408, std::nullopt, false}, {409, std::nullopt, false},
    {413, std::nullopt, false}, {422, std::nullopt, false}, {429, std::nullopt, false},
    {499, std::nullopt, false}, {500, "status_500", false},   {501, std::nullopt, false},
    {502, "status_502", false}, {503, std::nullopt, false},   {504, "status_504", true},
    {505, std::nullopt, false}, {507, "status_507", false},   {599, "status_599", false},
};

TEST(DeliveryRule, StatusesTellWhatMayHaveBeenAppliedAndWhatMayStillLand) {
  for (const StatusCase& c : STATUSES) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_means_not_processed(c.status), !c.applied_by.has_value());
    EXPECT_EQ(applied_despite_status(c.status), c.applied_by);
    const HTTPStatusError error("refused", c.status);
    EXPECT_EQ(applied_despite_failure(error), c.applied_by);
    EXPECT_EQ(c.applied_by && may_still_land(*c.applied_by), c.may_still_land);
  }
  // Not failures of a server's at all.
  for (const int status : {200, 204, 301, 304}) EXPECT_EQ(applied_despite_status(status), std::nullopt) << status;
}

struct FailureCase {
  const char* name;
  std::function<std::unique_ptr<host::BaseException>()> make;
  std::optional<std::string> applied_by;
  bool may_still_land;
};

template <class Error>
std::function<std::unique_ptr<host::BaseException>()> made() {
  return [] { return std::make_unique<Error>("failed"); };
}

const FailureCase FAILURES[] = {
    // No byte of the request written: nothing reached the server.
    {"ConnectError", made<ConnectError>(), std::nullopt, false},
    {"ConnectTimeout", made<ConnectTimeout>(), std::nullopt, false},
    {"PoolTimeout", made<PoolTimeout>(), std::nullopt, false},
    {"WriteError", made<WriteError>(), std::nullopt, false},
    {"WriteTimeout", made<WriteTimeout>(), std::nullopt, false},
    {"UnsentTimeout", made<UnsentTimeout>(), std::nullopt, false},
    // Sent whole, the answer lost: the server may be applying it still.
    {"ReadError", made<ReadError>(), "no_answer", true},
    {"ProtocolError", made<ProtocolError>(), "no_answer", true},
    {"ReadTimeout", made<ReadTimeout>(), "request_timeout", true},
    // Part of the request written: the server may act on what arrived, and may be doing so still.
    {"PartlySentError", made<PartlySentError>(), "no_answer", true},
    {"PartlySentTimeout", made<PartlySentTimeout>(), "request_timeout", true},
    // A success whose body could not be read: done, and nothing more comes.
    {"JSONDecodeError", [] { return std::make_unique<host::JSONDecodeError>("bad", "<html>", 0); },
     "unreadable_answer", false},
    // The library's own refusals.
    {"ValueError", made<host::ValueError>(), std::nullopt, false},
    {"TooManyRedirects", made<TooManyRedirects>(), std::nullopt, false},
};

TEST(DeliveryRule, FailureClassesTellWhatMayHaveBeenAppliedAndWhatMayStillLand) {
  for (const FailureCase& c : FAILURES) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<host::BaseException> error = c.make();
    EXPECT_EQ(applied_despite_failure(*error), c.applied_by);
    EXPECT_EQ(c.applied_by && may_still_land(*c.applied_by), c.may_still_land);
  }
}

}  // namespace
}  // namespace http
