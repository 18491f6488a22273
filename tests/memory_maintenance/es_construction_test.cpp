// Construction of the Elasticsearch maintenance store: configuration checks, the client it
// builds, and the store's shared reading and writing rules.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "es_store_fixture.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/time.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace {

using namespace std::chrono;

// Passes the section alone, with no client, so the scanner has to build one from the
// configuration.
ElasticsearchMemoryMaintenanceScanner make(const Value& section) {
  return ElasticsearchMemoryMaintenanceScanner({.vector_store = section});
}

// Gives the text of the refusal, or an empty string when construction succeeds. Only
// host::ValueError is caught, so an error of another type escapes and fails the calling test
// instead of passing as a refusal.
std::string construction_error(const Value& section) {
  try {
    make(section);
  } catch (const host::ValueError& error) {
    return error.message();
  }
  return "";
}

struct ConstructionCase {
  const char* name;
  Value section;
  std::string message;
};

// The order of checks is config mapping, collection_name, use_ssl, verify_certs, host. Cases with
// several faults expect the earliest one: an empty collection_name beside use_ssl "maybe" reports
// the collection, and a bad verify_certs without a host reports verify_certs.
TEST(EsStoreConstruction, RefusesBadConfigurationsFirstFailureFirst) {
  const std::string config_mapping = "Elasticsearch memory-maintenance scan requires a config mapping.";
  const std::string collection = "Elasticsearch memory-maintenance scan requires collection_name.";
  const std::string use_ssl = "use_ssl must be a boolean value";
  const std::string verify = "verify_certs must be a boolean value";
  const std::string host = "Elasticsearch memory-maintenance scan requires a non-empty host.";
  const ConstructionCase cases[] = {
      {"no config", Value::map({{"provider", "elasticsearch"}}), config_mapping},
      {"null config", Value::map({{"config", nullptr}}), config_mapping},
      {"list config", Value::map({{"config", Value::list({1})}}), config_mapping},
      {"config before everything", Value::map({{"config", "x"}}), config_mapping},
      {"no collection", Value::map({{"config", Value::map({{"host", "h"}})}}), collection},
      {"collection 42", Value::map({{"config", Value::map({{"collection_name", 42}, {"host", "h"}})}}), collection},
      {"blank collection", Value::map({{"config", Value::map({{"collection_name", "  "}})}}), collection},
      {"collection before use_ssl", Value::map({{"config", Value::map({{"collection_name", ""}, {"use_ssl", "maybe"}})}}),
       collection},
      {"use_ssl maybe with cloud", Value::map({{"config", Value::map({{"collection_name", "m"}, {"cloud_id", "c:eA=="}, {"use_ssl", "maybe"}})}}),
       use_ssl},
      {"use_ssl before verify_certs",
       Value::map({{"config", Value::map({{"collection_name", "m"}, {"use_ssl", 2}, {"verify_certs", 2}})}}), use_ssl},
      {"verify_certs before host", Value::map({{"config", Value::map({{"collection_name", "m"}, {"verify_certs", 1.0}})}}),
       verify},
      {"no host", Value::map({{"config", Value::map({{"collection_name", "m"}})}}), host},
      {"blank cloud id means host form", Value::map({{"config", Value::map({{"collection_name", "m"}, {"cloud_id", "  "}})}}),
       host},
      {"host not text", Value::map({{"config", Value::map({{"collection_name", "m"}, {"host", 9200}})}}), host},
  };
  // The case name is printed on failure, since several cases share one message.
  for (const auto& c : cases) EXPECT_EQ(construction_error(c.section), c.message) << c.name;
}

struct BooleanCase {
  Value value;
  std::optional<bool> expected;  // absent: refused
};

// Texts are matched without regard to case or surrounding blanks, so " Yes " is true. Of the
// numbers only the integers 0 and 1 are accepted: 2 and the float 1.0 are refused, and so is empty
// text, which does not count as unset.
TEST(EsStoreConstruction, ReadsBooleanOptions) {
  const BooleanCase cases[] = {
      {Value(" Yes "), true}, {Value("Y"), true},     {Value("ON"), true},  {Value("true"), true},
      {Value("1"), true},     {Value("off"), false},  {Value("n"), false},  {Value("FALSE"), false},
      {Value("0"), false},    {Value(1), true},       {Value(0), false},    {Value(true), true},
      {Value(false), false},  {Value(2), std::nullopt}, {Value(1.0), std::nullopt}, {Value(""), std::nullopt},
      {Value("maybe"), std::nullopt}, {Value::list({}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host::py_repr(c.value));
    if (c.expected) {
      // The default passed in is the opposite of the expected answer. For "off" the default is
      // true, so code that fell back to the default would return true and fail.
      EXPECT_EQ(resolve_elasticsearch_boolean_config(c.value, !*c.expected, "use_ssl"), *c.expected);
    } else {
      try {
        resolve_elasticsearch_boolean_config(c.value, false, "use_ssl");
        // Reached only when the call returned without throwing.
        ADD_FAILURE() << "accepted";
      } catch (const host::ValueError& error) {
        EXPECT_EQ(error.message(), "use_ssl must be a boolean value");
      }
    }
  }
  // Null is the default, whatever it is.
  EXPECT_TRUE(resolve_elasticsearch_boolean_config(Value(), true, "verify_certs"));
  // Asked with both defaults, so a fixed answer for null could not pass.
  EXPECT_FALSE(resolve_elasticsearch_boolean_config(Value(), false, "verify_certs"));
}

struct HostCase {
  const char* name;
  // Holds only the host settings; the loop adds the collection name.
  Value::Map config;
  std::string node;
};

TEST(EsStoreConstruction, BuildsTheHostUrlTheClientUses) {
  const HostCase cases[] = {
      {"http by default", {{"host", "quarrynode"}, {"port", 9200}}, "http://quarrynode:9200"},
      {"use_ssl false", {{"host", "quarrynode"}, {"port", 9200}, {"use_ssl", false}}, "http://quarrynode:9200"},
      {"use_ssl true", {{"host", "quarrynode"}, {"port", 9200}, {"use_ssl", true}}, "https://quarrynode:9200"},
      {"port as text", {{"host", "quarrynode"}, {"port", "9200"}}, "http://quarrynode:9200"},
      {"no port", {{"host", "quarrynode"}, {"port", nullptr}}, "http://quarrynode"},
      {"port in the host and beside it, once", {{"host", "quarrynode:9200"}, {"port", 9200}}, "http://quarrynode:9200"},
      {"path kept, port before it", {{"host", "http://proxy/es/"}, {"port", 9200}}, "http://proxy:9200/es"},
      {"blanks and slashes", {{"host", "  quarrynode// "}, {"port", 9200}}, "http://quarrynode:9200"},
      {"own scheme kept", {{"host", "https://quarrynode/"}, {"use_ssl", false}}, "https://quarrynode"},
  };
  for (const auto& c : cases) {
    // The table is const, so each case works on its own copy. Without a collection name
    // construction would be refused before the host is looked at.
    Value::Map config = c.config;
    config.insert_or_assign("collection_name", "memories");
    auto scanner = make(Value::map({{"config", Value(config)}}));
    EXPECT_EQ(scanner.client()->hosts(), std::vector<std::string>{c.node}) << c.name;
  }
}

// The host is null and the port is 1, so any use of the host form would either fail or show in the
// node address.
TEST(EsStoreConstruction, CloudFormIgnoresTheHostSettings) {
  auto scanner = make(Value::map({{"config", Value::map({{"collection_name", " memories "},
                                                         {"cloud_id", "team:Y2xvdWQuZXhhbXBsZS5jb206OTI0MyRlc3V1aWQka2J1dWlk"},
                                                         {"api_key", "k"},
                                                         {"host", nullptr},
                                                         {"port", 1},
                                                         {"user", "u"},
                                                         {"password", "p"}})}}));
  // The node comes from the cloud id alone, with https although use_ssl is not set.
  EXPECT_EQ(scanner.client()->hosts(), std::vector<std::string>{"https://esuuid.cloud.example.com:9243"});
  // The name is used with its blanks.
  EXPECT_EQ(scanner.collection_name(), " memories ");
}

class EsStoreClientTest : public EsStoreTest {};

TEST_F(EsStoreClientTest, SendsCopiedHeadersAndBasicAuthentication) {
  // The section is kept in a variable so that it can be altered once the scanner exists.
  Value section = vector_store_section(server.base_url(), {{"headers", Value::map({{"X-Team", "memories"}})},
                                                           {"user", "elastic"},
                                                           {"password", "pw"}});
  auto scanner = make(section);
  // Changed after construction but before the first request, so the header sent shows whether the
  // scanner kept its own copy.
  section["config"]["headers"]["X-Team"] = "changed";
  run_task(scanner.scan_page({.page = 1, .page_size = 10}));
  // Reading a page opens a point in time, and that request carries the client's headers and
  // credentials. The at(0) call throws if no such request was recorded.
  const auto request = server.requests("open_point_in_time").at(0);
  EXPECT_EQ(request.headers.get("x-team"), "memories");
  EXPECT_EQ(request.headers.get("authorization"), "Basic ZWxhc3RpYzpwdw==");
}

// A user with a null password must not lead to half-filled credentials, and headers given as a
// list are ignored instead of refused.
TEST_F(EsStoreClientTest, NoAuthenticationWithoutBothCredentialsAndNoHeadersFromAList) {
  auto scanner = make(vector_store_section(server.base_url(), {{"headers", Value::list({"X-Team"})},
                                                               {"user", "elastic"},
                                                               {"password", nullptr}}));
  run_task(scanner.scan_page({.page = 1, .page_size = 10}));
  const auto request = server.requests("open_point_in_time").at(0);
  EXPECT_FALSE(request.headers.contains("authorization"));
  EXPECT_FALSE(request.headers.contains("x-team"));
}

// The collection name is read back after the caller's section has changed; a scanner that still
// looked into that section would answer "other".
TEST(EsStoreConstruction, ConfigChangesAfterConstructionDoNotReachTheScanner) {
  Value section = Value::map({{"config", Value::map({{"collection_name", "memories"}, {"host", "quarrynode"}})}});
  auto scanner = make(section);
  section["config"]["collection_name"] = "other";
  EXPECT_EQ(scanner.collection_name(), "memories");
}

struct TimestampCase {
  const char* text;  // a time as written with its offset
  std::string expected;
};

// Output is UTC with a Z. The fraction is left out when it is zero and otherwise has six digits:
// 12:00:00.5 at +02:00 becomes 10:00:00.500000Z, while .000000 disappears.
TEST(EsStoreHelpers, FormatsTimestampsInOneUtcForm) {
  const TimestampCase cases[] = {
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00Z"},             // no zone: taken as UTC
      {"2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.500000Z"},
      {"2024-05-01T22:30:00-05:00", "2024-05-02T03:30:00Z"},       // across midnight
      {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
      {"2024-05-01T10:00:00.000000+00:00", "2024-05-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto parsed = host::parse_iso8601(c.text);
    ASSERT_TRUE(parsed) << c.text;
    // A time with an offset is converted; one without has its wall time read as UTC, whatever the
    // zone of the machine.
    const host::UtcTime instant = parsed->aware() ? parsed->to_utc() : parsed->wall_as_utc();
    EXPECT_EQ(format_elasticsearch_utc_timestamp(instant), c.expected) << c.text;
  }
}

// An error without an HTTP status gives no value instead of throwing, whether it is an API error
// that lacks one or an error of another kind.
TEST(EsStoreHelpers, ReadsStatusesAndBodiesLeniently) {
  EXPECT_EQ(elasticsearch_status_code(elasticsearch::NotFoundError("gone")), 404);
  EXPECT_EQ(elasticsearch_status_code(elasticsearch::ApiError("no status", std::nullopt)), std::nullopt);
  EXPECT_EQ(elasticsearch_status_code(host::ValueError("other")), std::nullopt);
  const Json body{{"a", 1}};
  // Addresses are compared: an object body comes back by reference, not as a copy, so the result
  // is valid only as long as the body. A list or null gives an empty object instead.
  EXPECT_EQ(&response_as_dict(body), &body);
  EXPECT_EQ(response_as_dict(Json::array({1})), Json::object());
  EXPECT_EQ(response_as_dict(Json()), Json::object());
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance::testing
