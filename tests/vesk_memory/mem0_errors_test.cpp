#include "vesk_memory/clients/mem0/errors.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "elasticsearch/errors.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "http/errors.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;

// The provider error a resolved pointer holds; throws for anything else. The reference lives
// as long as `resolved` does.
const BaseMem0Error& mem0_error(const std::exception_ptr& resolved) {
  const auto* error = dynamic_cast<const BaseMem0Error*>(host::as_base_exception(resolved));
  if (!error) throw std::logic_error("resolve_mem0_error returned no BaseMem0Error");
  return *error;
}

template <class E>
std::exception_ptr raw(E error) {
  return std::make_exception_ptr(std::move(error));
}

std::exception_ptr status(int code, http::Headers headers = {}) {
  return raw(http::HTTPStatusError("Client error: body said 'secret-token'", code,
                                   std::move(headers)));
}

struct MappingCase {
  std::string label;
  std::function<std::exception_ptr()> error;
  std::string expected_class;
  std::string expected_error_type;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.label; }

class ResolveMem0Error : public ::testing::TestWithParam<MappingCase> {};

TEST_P(ResolveMem0Error, ChoosesTheClassAndRecordsOnlySafeNames) {
  const MappingCase& c = GetParam();
  const std::exception_ptr raw_failure = c.error();
  const std::exception_ptr resolved = resolve_mem0_error(raw_failure, "memory.add");
  const BaseMem0Error& error = mem0_error(resolved);

  EXPECT_EQ(error.class_name(), c.expected_class);
  // Exactly four entries, in this order; nothing of the raw failure but its class name.
  const Json expected = {{"class_name", c.expected_class},
                         {"provider", "mem0"},
                         {"operation", "memory.add"},
                         {"error_type", c.expected_error_type}};
  EXPECT_EQ(error.debug_info().dump(), expected.dump());
  EXPECT_EQ(error.message(), error.default_message());
  EXPECT_EQ(error.provider(), "mem0");
  EXPECT_FALSE(error.cause());  // no link to the raw failure
}

const std::vector<MappingCase> MAPPING_CASES = {
    // Timeouts come first although they are transport errors too.
    {"connect_timeout", [] { return raw(http::ConnectTimeout("timed out")); }, "Mem0TimeoutError", "ConnectTimeout"},
    {"read_timeout", [] { return raw(http::ReadTimeout("")); }, "Mem0TimeoutError", "ReadTimeout"},
    {"write_timeout", [] { return raw(http::WriteTimeout("")); }, "Mem0TimeoutError", "WriteTimeout"},
    {"pool_timeout", [] { return raw(http::PoolTimeout("")); }, "Mem0TimeoutError", "PoolTimeout"},
    {"connection_refused", [] { return raw(http::ConnectError("refused")); }, "Mem0UnavailableError", "ConnectError"},
    {"read_error", [] { return raw(http::ReadError("reset")); }, "Mem0UnavailableError", "ReadError"},
    {"protocol_error", [] { return raw(http::ProtocolError("bad")); }, "Mem0UnavailableError", "ProtocolError"},
    {"status_401", [] { return status(401); }, "Mem0AuthError", "HTTPStatusError"},
    {"status_403", [] { return status(403); }, "Mem0AuthError", "HTTPStatusError"},
    {"status_429", [] { return status(429); }, "Mem0RateLimitError", "HTTPStatusError"},
    {"status_500", [] { return status(500); }, "Mem0UnavailableError", "HTTPStatusError"},
    {"status_502", [] { return status(502); }, "Mem0UnavailableError", "HTTPStatusError"},
    {"status_503", [] { return status(503); }, "Mem0UnavailableError", "HTTPStatusError"},
    {"status_599", [] { return status(599); }, "Mem0UnavailableError", "HTTPStatusError"},
    {"status_600", [] { return status(600); }, "Mem0UnavailableError", "HTTPStatusError"},
    {"status_400", [] { return status(400); }, "Mem0ResponseError", "HTTPStatusError"},
    {"status_404", [] { return status(404); }, "Mem0ResponseError", "HTTPStatusError"},
    {"status_408_is_no_timeout", [] { return status(408); }, "Mem0ResponseError", "HTTPStatusError"},
    {"status_422", [] { return status(422); }, "Mem0ResponseError", "HTTPStatusError"},
    {"status_499", [] { return status(499); }, "Mem0ResponseError", "HTTPStatusError"},
    {"status_302", [] { return status(302); }, "Mem0OperationError", "HTTPStatusError"},
    {"status_200", [] { return status(200); }, "Mem0OperationError", "HTTPStatusError"},
    {"too_many_redirects", [] { return raw(http::TooManyRedirects("")); }, "Mem0OperationError", "TooManyRedirects"},
    {"undecodable_body", [] { return raw(http::DecodingError("")); }, "Mem0OperationError", "DecodingError"},
    // The in-process engine meets its Elasticsearch store's failures where the HTTP client
    // meets the service's: they map the same way.
    {"es_connection_timeout", [] { return raw(elasticsearch::ConnectionTimeout("")); }, "Mem0TimeoutError",
     "ConnectionTimeout"},
    {"es_connection_error", [] { return raw(elasticsearch::ConnectionError("")); }, "Mem0UnavailableError",
     "ConnectionError"},
    {"es_undecodable_answer", [] { return raw(elasticsearch::SerializationError("")); }, "Mem0OperationError",
     "SerializationError"},
    {"es_status_400", [] { return raw(elasticsearch::BadRequestError("")); }, "Mem0ResponseError", "BadRequestError"},
    {"es_status_401", [] { return raw(elasticsearch::AuthenticationException("")); }, "Mem0AuthError",
     "AuthenticationException"},
    {"es_status_404", [] { return raw(elasticsearch::NotFoundError("")); }, "Mem0ResponseError", "NotFoundError"},
    {"es_status_429", [] { return raw(elasticsearch::ApiError("", 429)); }, "Mem0RateLimitError", "ApiError"},
    {"es_status_503", [] { return raw(elasticsearch::ApiError("", 503)); }, "Mem0UnavailableError", "ApiError"},
    {"es_no_status", [] { return raw(elasticsearch::ApiError("", std::nullopt)); }, "Mem0OperationError", "ApiError"},
    {"provider_value_error", [] { return raw(host::ValueError("bad id secret")); }, "Mem0OperationError", "ValueError"},
    {"provider_key_error", [] { return raw(host::KeyError("'k'")); }, "Mem0OperationError", "KeyError"},
    {"host_timeout_is_not_http", [] { return raw(host::TimeoutError("")); }, "Mem0OperationError", "TimeoutError"},
    {"no_error_at_all", [] { return std::exception_ptr(); }, "Mem0OperationError", "NoneType"},
    {"foreign_exception", [] { return raw(std::runtime_error("x")); }, "Mem0OperationError", "Exception"},
};

INSTANTIATE_TEST_SUITE_P(Table, ResolveMem0Error, ::testing::ValuesIn(MAPPING_CASES),
                         [](const auto& info) { return info.param.label; });

TEST(ResolveMem0Error, EachClassCarriesItsCodeAndRecoveryRecord) {
  struct Case {
    std::exception_ptr error;
    std::string code;
    bool retryable;
    std::optional<std::string> escalate_when;
  };
  const std::vector<Case> cases = {
      {raw(http::ReadTimeout("")), "VESK-MEM-MEM0-TIMEOUT", true, std::nullopt},
      {status(503), "VESK-MEM-MEM0-UNAVAILABLE", true, std::nullopt},
      {status(401), "VESK-MEM-MEM0-AUTH", false, "verified credentials still fail"},
      {status(429), "VESK-MEM-MEM0-RATE-LIMIT", true, std::nullopt},
      {status(404), "VESK-MEM-MEM0-RESPONSE", false, std::nullopt},
      {raw(host::ValueError("")), "VESK-MEM-MEM0-OPERATION-FAILED", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::exception_ptr resolved = resolve_mem0_error(c.error, "memory.search");
    const BaseMem0Error& error = mem0_error(resolved);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.recovery(),
              (RecoveryInfo{.retryable = c.retryable, .escalate_when = c.escalate_when}));
  }
}

TEST(ResolveMem0Error, TheResultIsThrowableAsItsConcreteClass) {
  const std::exception_ptr resolved = resolve_mem0_error(status(404), "memory.list");
  try {
    std::rethrow_exception(resolved);
  } catch (const Mem0ResponseError& e) {
    EXPECT_EQ(e.debug_info()["operation"], "memory.list");
    return;
  } catch (...) {
  }
  ADD_FAILURE() << "expected Mem0ResponseError";
}

// A write of unknown outcome becomes MemoryWriteUnconfirmedError, outside the provider family,
// naming the ids it carries (at most WRITE_UNCONFIRMED_IDS_NAMED of each kind, the counts whole)
// and nothing of the raw failure's words; every other failure is none of its business.
TEST(WriteUnconfirmed, NamesTheWritesAndNothingOfTheRawFailure) {
  std::vector<std::string> many;
  for (std::size_t i = 0; i < WRITE_UNCONFIRMED_IDS_NAMED + 5; ++i) many.push_back("m" + std::to_string(i));
  mem0::WriteOutcomeUnknownError raw_unknown("the store said 'secret-token'", {.applied = {"a1"}, .unconfirmed = many});
  raw_unknown.set_cause(status(503));
  const std::exception_ptr built = mem0_unconfirmed_write_of(std::make_exception_ptr(raw_unknown), "memory.add");
  const auto* error = dynamic_cast<const MemoryWriteUnconfirmedError*>(host::as_base_exception(built));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(dynamic_cast<const BaseMemoryProviderError*>(error), nullptr);
  const Json& info = error->debug_info();
  EXPECT_EQ(info["class_name"], "MemoryWriteUnconfirmedError");
  EXPECT_EQ(info["operation"], "memory.add");
  EXPECT_EQ(info["cause"], "answer_lost");
  EXPECT_EQ(info["applied"], Json::array({"a1"}));
  EXPECT_EQ(info["unconfirmed"].size(), WRITE_UNCONFIRMED_IDS_NAMED);
  EXPECT_EQ(info["unconfirmed_count"], many.size());
  EXPECT_EQ(info["applied_count"], 1);
  EXPECT_FALSE(error->cause());
  EXPECT_EQ(error->message().find("secret-token"), std::string::npos) << error->message();
  EXPECT_NE(error->message().find("may have been applied"), std::string::npos) << error->message();

  for (const std::exception_ptr& other : {status(503), raw(host::ValueError("")), std::exception_ptr()})
    EXPECT_FALSE(mem0_unconfirmed_write_of(other, "memory.add"));
}

struct RetryAfterCase {
  std::string label;
  std::optional<std::string> header;  // nothing: no header at all
  std::optional<int> expected_seconds;
};

void PrintTo(const RetryAfterCase& c, std::ostream* os) { *os << c.label; }

class RetryAfter : public ::testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfter, OnlyAnIntegerValueGivesADelay) {
  const RetryAfterCase& c = GetParam();
  http::Headers headers;
  if (c.header) headers.add("retry-after", *c.header);  // any spelling of the name
  const std::exception_ptr resolved =
      resolve_mem0_error(status(429, std::move(headers)), "memory.update");
  const BaseMem0Error& error = mem0_error(resolved);

  ASSERT_EQ(error.class_name(), "Mem0RateLimitError");
  EXPECT_EQ(error.recovery(),
            (RecoveryInfo{.retryable = true, .retry_after_seconds = c.expected_seconds}));
  // The delay never shows in the diagnostic record.
  EXPECT_EQ(error.debug_info().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetryAfter,
    ::testing::ValuesIn(std::vector<RetryAfterCase>{
        {"plain", "30", 30},
        {"surrounding_spaces", "  30\t", 30},
        {"plus_sign", "+7", 7},
        {"negative_reads_as_zero", "-5", 0},
        {"zero_is_kept", "0", 0},
        {"beyond_int_is_clamped", "99999999999", INT_MAX},
        {"beyond_64_bits_is_clamped", "123456789012345678901234567890", INT_MAX},
        {"negative_beyond_64_bits", "-123456789012345678901234567890", 0},
        {"fraction", "1.5", std::nullopt},
        {"exponent", "1e3", std::nullopt},
        {"http_date", "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"empty", "", std::nullopt},
        {"inf", "inf", std::nullopt},
        {"two_signs", "--5", std::nullopt},
        {"no_header", std::nullopt, std::nullopt},
    }),
    [](const auto& info) { return info.param.label; });

TEST(RetryAfter, IsIgnoredOnEveryOtherStatus) {
  for (int code : {503, 401, 404}) {
    SCOPED_TRACE(code);
    const std::exception_ptr resolved =
        resolve_mem0_error(status(code, {{"Retry-After", "30"}}), "memory.add");
    const BaseMem0Error& error = mem0_error(resolved);
    EXPECT_EQ(error.recovery().retry_after_seconds, std::nullopt);
  }
}

TEST(RetryAfter, AnElasticsearchRateLimitAnswerGivesItsDelayToo) {
  const std::exception_ptr resolved =
      resolve_mem0_error(raw(elasticsearch::ApiError("", 429, nullptr, {{"Retry-After", "7"}})), "memory.search");
  EXPECT_EQ(mem0_error(resolved).recovery().retry_after_seconds, 7);
}

TEST(RetryAfter, ADelayNeverReachesTheClassRecordOrLaterErrors) {
  const std::exception_ptr with_delay =
      resolve_mem0_error(status(429, {{"Retry-After", "30"}}), "memory.add");
  const std::exception_ptr without = resolve_mem0_error(status(429), "memory.add");

  EXPECT_EQ(mem0_error(with_delay).recovery().retry_after_seconds, 30);
  EXPECT_EQ(mem0_error(without).recovery().retry_after_seconds, std::nullopt);
  EXPECT_EQ(Mem0RateLimitError::class_recovery(), RecoveryInfo{.retryable = true});
}

TEST(ResolveMem0Error, ThePublicErrorHoldsNothingOfTheResponse) {
  const std::exception_ptr resolved = resolve_mem0_error(status(404), "memory.add");
  const BaseMem0Error& error = mem0_error(resolved);
  EXPECT_EQ(std::string(error.what()), std::string(Mem0ResponseError::DEFAULT_MESSAGE));
  EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
}

// ---- What a log line may tell of a failure -------------------------------------------------

TEST(FailureText, KeepsWhatHelpsAndMasksWhatCouldBeACredential) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
  };
  const Case cases[] = {
      {"a refused connection, whole", raw(http::ConnectError("Connection to 127.0.0.1:9 failed: Connection refused")),
       "Connection to 127.0.0.1:9 failed: Connection refused"},
      {"a URL's user information and query",
       raw(http::HTTPStatusError("Server error 502 Bad Gateway for GET http://ann:pw1@h:80/v1/memories?user_id=alice&k=v",
                                 502)),
       "Server error 502 Bad Gateway for GET http://***@h:80/v1/memories?..."},
      {"a key spoken of", raw(host::ValueError("bad api key sk-123")), "bad api key ***"},
      {"a key assigned", raw(host::ValueError("refused api_key=abc and password: hunter")),
       "refused api_key=*** and password: ***"},
      {"an authorisation header", raw(host::ValueError("sent Authorization: Bearer abc.def")),
       "sent Authorization: Bearer ***"},
      {"prose about keys stays", raw(host::ValueError("Unsupported key in the llm section")),
       "Unsupported key in the llm section"},
      {"lines joined", raw(host::ValueError("1 validation error\nfilters\n  must be a dict")),
       "1 validation error filters must be a dict"},
      {"a long text cut", raw(host::ValueError(std::string(1000, 'x'))), std::string(300, 'x') + "..."},
      {"cut before a character, not in it", raw(host::ValueError(std::string(299, 'x') + "\xc3\xa9 tail")),
       std::string(299, 'x') + "..."},
      {"nothing", nullptr, ""},
      {"a foreign exception", std::make_exception_ptr(std::runtime_error("api_key=abc")), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mem0_masked_message(c.error), c.text) << c.name;
  }
}

// A warning line carries a failure's cause as the library composed it (the path, the
// dimension, the operator), never its message: a server's, a driver's or the caller's words stay
// out (the class, status and endpoint tell), and a credential is masked wherever it stands.
TEST(FailureText, TheLibrarysCauseReachesTheWarningButNoMessageDoes) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string told;
  };
  const Case cases[] = {
      {"a refused connection", raw(http::ConnectError("Connection to 127.0.0.1:9 failed")), ""},
      {"an answer that is no JSON", raw(host::JSONDecodeError("Expecting value", "<html>", 0)), ""},
      {"an error answer", status(502), ""},
      {"the store's error answer", raw(elasticsearch::ApiError("no such index [alice-notes]", 404)), ""},
      {"a message of the library's, no cause given", raw(host::ValueError("Vector of PLUM")), ""},
      {"the engine's own words",
       raw(host::in_own_words(host::ValueError("Vector dimension mismatch: expected 128, got 256"))),
       "Vector dimension mismatch: expected 128, got 256"},
      {"a cause beside a message quoting the caller",
       raw(host::with_library_cause(host::ValueError("Invalid start_time format: 'PLUM'"), "Invalid start_time format")),
       "Invalid start_time format"},
      {"a long cause cut", raw(host::in_own_words(host::ValueError(std::string(1000, 'x')))),
       std::string(300, 'x') + "..."},
      {"nothing", nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mem0_failure_text(c.error), c.told) << c.name;
    EXPECT_EQ(failure_message_field(c.error), c.told.empty() ? "" : " cause=" + c.told) << c.name;
  }
  // The cause keeps its class through a rethrow: caught as what it is.
  try {
    std::rethrow_exception(raw(host::in_own_words(host::KeyError("'id'"))));
  } catch (const host::KeyError& e) {
    EXPECT_EQ(e.message(), "'id'");
    EXPECT_EQ(e.class_name(), "KeyError");
    EXPECT_EQ(host::library_cause(e), "'id'");
  }
  // The credentials a cause may quote never reach the line.
  const struct {
    const char* said;
    const char* secret;
  } secrets[] = {
      {"Connection to http://elastic:hunter22@es.local:9200 failed", "hunter22"},
      {"request refused: api_key=sk-live-123456 is not valid", "sk-live-123456"},
      {"header Authorization: Bearer tok-98765 rejected", "tok-98765"},
      {"login failed for password=Pa55word!", "Pa55word!"},
  };
  for (const auto& c : secrets) {
    const std::string told = mem0_failure_text(raw(host::in_own_words(host::ValueError(c.said))));
    EXPECT_FALSE(told.empty()) << c.said;
    EXPECT_EQ(told.find(c.secret), std::string::npos) << told;
  }
}

// The masking scans by hand; these regexes say what it masks, and the two agree on texts built
// from the pieces that decide a match: the credential words in both cases and as plurals, the
// schemes, blanks, separators, line breaks, digits and bytes beyond ASCII.
TEST(FailureText, MasksAsItsRegexesOnGeneratedTexts) {
  const std::regex line_breaks(R"([\r\n]+[ \t]*)");
  const std::regex assigned(
      R"(((?:key|token|password|passwd|secret|authorization)s?[ \t]*[:=][ \t]*(?:(?:bearer|token|basic)[ \t]+)?)([^\s&'",;)]+))",
      std::regex::icase);
  const std::regex spoken(R"(((?:key|token|password|passwd|secret)s?[ \t]+)(?=[^\s&'",;)]*[0-9])([^\s&'",;)]+))",
                          std::regex::icase);
  const std::vector<std::string> pieces = {
      "key",    "KEY",  "Keys", "token", "Tokens", "password", "PASSWD", "secret", "authorization", "Authorization",
      "bearer", "Basic", "s",   "S",     " ",      "  ",       "\t",     ":",      "=",             "&",
      "'",      "\"",   ",",   ";",     ")",      "\n",       "\r\n  ", "\v",     "\f",            "1",
      "sk-42",  "abc",  "x",   "_",     "-",      "\xc3\xa9",  "pass",   "monkey", "api_",          "(",
  };
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
    std::string expected = std::regex_replace(text, line_breaks, " ");
    expected = std::regex_replace(expected, assigned, "$1***");
    expected = std::regex_replace(expected, spoken, "$1***");
    ASSERT_EQ(mem0_masked_message(raw(host::ValueError(text))), expected) << host::Json(text).dump();
  }
}

TEST(FailureText, TheStatusIsAnAnswersOnly) {
  EXPECT_EQ(mem0_failure_status(status(503)), 503);
  EXPECT_EQ(mem0_failure_status(raw(elasticsearch::ApiError("ApiError(409)", 409))), 409);
  EXPECT_EQ(mem0_failure_status(raw(elasticsearch::ApiError("no answer", std::nullopt))), std::nullopt);
  EXPECT_EQ(mem0_failure_status(raw(http::ReadTimeout("read timed out"))), std::nullopt);
  EXPECT_EQ(mem0_failure_status(nullptr), std::nullopt);
}

TEST(EndpointText, NamesHostAndPortOnly) {
  struct Case {
    std::string address;
    std::optional<long long> port;
    std::string endpoint;
  };
  const Case cases[] = {
      {"http://ann:pw@es.local:9200/prefix?x=1", std::nullopt, "es.local:9200"},
      {"es.local", 9200, "es.local:9200"},
      {"es.local:9300", 9200, "es.local:9300"},  // the address's own port wins
      {"https://api.example.com", std::nullopt, "api.example.com:443"},
      {"http://memory.local/v1", std::nullopt, "memory.local:80"},
      {"http://[::1]:9200", std::nullopt, "[::1]:9200"},
      {"[::1]", 9200, "[::1]:9200"},
      {"", 9200, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mem0_endpoint_text(c.address, c.port), c.endpoint) << c.address;
  }
}

}  // namespace
}  // namespace vesk_memory::clients
