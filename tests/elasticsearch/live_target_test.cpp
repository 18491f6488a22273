// ElasticsearchTarget, the switch that sends the Elasticsearch tests to a real cluster: without
// VESK_TEST_ELASTICSEARCH_URL the live road is unavailable with a one-line reason; with it, a
// target names its indexes under a prefix of its own, passes the credentials the store takes
// and deletes every index under its prefix, and no other, when it goes away. A stand-in plays
// the cluster here.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/indices.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/elasticsearch_target.hpp"
#include "support/env.hpp"

namespace test_support {
namespace live_target_test {
namespace {

using host::Value;

TEST(ElasticsearchLiveTarget, WithoutTheUrlTheLiveRoadIsUnavailableAndTheStandInUnchanged) {
  ScopedEnv env{{"VESK_TEST_ELASTICSEARCH_URL", std::nullopt}};
  ElasticsearchServer server;

  const ElasticsearchTarget live(server, ElasticsearchRoad::live);
  ASSERT_TRUE(live.unavailable().has_value());
  EXPECT_EQ(*live.unavailable(),
            "VESK_TEST_ELASTICSEARCH_URL is not set: no Elasticsearch cluster to run the live variant against");
  EXPECT_EQ(live.unavailable()->find('\n'), std::string::npos);

  const ElasticsearchTarget stand_in(server, ElasticsearchRoad::stand_in);
  EXPECT_FALSE(stand_in.unavailable().has_value());
  EXPECT_EQ(&stand_in.stand_in(), &server);
  EXPECT_EQ(stand_in.index("memories"), "memories");
  EXPECT_EQ(stand_in.store_options("memories"),
            (Value::Map{{"host", server.base_url()}, {"collection_name", "memories"}}));
  EXPECT_TRUE(server.requests().empty());
}

// Which credentials a store on the live road is given: with a host the store authenticates by
// basic authentication, with both parts set, or by the headers it is given; an API key wins.
TEST(ElasticsearchLiveTarget, StoreOptionsCarryTheCredentialsTheStoreTakes) {
  struct Case {
    std::optional<std::string> api_key, user, password, verify;
    Value::Map expected_extra;
  };
  const Value api_key_header = Value::map({{"Authorization", "ApiKey a2V5"}});
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
      {std::nullopt, "elastic", std::nullopt, std::nullopt, {}},
      {std::nullopt, "elastic", "secret", std::nullopt, {{"user", "elastic"}, {"password", "secret"}}},
      {"a2V5", std::nullopt, std::nullopt, std::nullopt, {{"headers", api_key_header}}},
      {"a2V5", "elastic", "secret", std::nullopt, {{"headers", api_key_header}}},
      {std::nullopt, std::nullopt, std::nullopt, "false", {{"verify_certs", false}}},
      {std::nullopt, std::nullopt, std::nullopt, "0", {{"verify_certs", false}}},
      {std::nullopt, std::nullopt, std::nullopt, "true", {}},
  };
  ElasticsearchServer cluster;
  for (const Case& c : cases) {
    ScopedEnv env{{"VESK_TEST_ELASTICSEARCH_URL", cluster.base_url()},
                  {"VESK_TEST_ELASTICSEARCH_API_KEY", c.api_key},
                  {"VESK_TEST_ELASTICSEARCH_USER", c.user},
                  {"VESK_TEST_ELASTICSEARCH_PASSWORD", c.password},
                  {"VESK_TEST_ELASTICSEARCH_VERIFY_CERTS", c.verify}};
    const ElasticsearchTarget target(cluster, ElasticsearchRoad::live);
    Value::Map expected{{"host", cluster.base_url()}, {"collection_name", target.index("roads")}};
    for (const auto& [key, value] : c.expected_extra) expected.insert_or_assign(key, value);
    EXPECT_EQ(target.store_options("roads"), expected)
        << "api key " << c.api_key.value_or("-") << ", user " << c.user.value_or("-") << ", password "
        << c.password.value_or("-") << ", verify " << c.verify.value_or("-");
  }
}

// The target's own requests (laying out, cleaning up) carry the credentials; an API key wins.
TEST(ElasticsearchLiveTarget, TheTargetsOwnRequestsCarryTheCredentials) {
  const std::string basic = "Basic ZWxhc3RpYzpzZWNyZXQ=";  // elastic:secret
  struct Case {
    std::optional<std::string> api_key;
    std::string authorization;
  };
  for (const Case& c : {Case{std::nullopt, basic}, Case{"a2V5", "ApiKey a2V5"}}) {
    ElasticsearchServer cluster;
    ScopedEnv env{{"VESK_TEST_ELASTICSEARCH_URL", cluster.base_url()},
                  {"VESK_TEST_ELASTICSEARCH_API_KEY", c.api_key},
                  {"VESK_TEST_ELASTICSEARCH_USER", "elastic"},
                  {"VESK_TEST_ELASTICSEARCH_PASSWORD", "secret"}};
    {
      const ElasticsearchTarget target(cluster, ElasticsearchRoad::live);
      target.client().indices().create({.index = target.index("memories")});
    }
    const auto requests = cluster.requests();
    ASSERT_EQ(requests.size(), 3u);  // the create, and the clean-up's listing and delete
    for (const auto& request : requests) {
      EXPECT_EQ(request.headers.get("Authorization").value_or(""), c.authorization) << request.api;
    }
  }
}

TEST(ElasticsearchLiveTarget, EachTargetDeletesTheIndexesUnderItsOwnPrefixAndNoOther) {
  ElasticsearchServer cluster;
  ScopedEnv env{{"VESK_TEST_ELASTICSEARCH_URL", cluster.base_url()},
                {"VESK_TEST_ELASTICSEARCH_USER", std::nullopt},
                {"VESK_TEST_ELASTICSEARCH_PASSWORD", std::nullopt}};
  std::vector<std::string> first_names;
  std::string second_name;
  {
    const ElasticsearchTarget first(cluster, ElasticsearchRoad::live);
    const ElasticsearchTarget second(cluster, ElasticsearchRoad::live);
    EXPECT_FALSE(first.unavailable().has_value());
    EXPECT_EQ(first.url(), cluster.base_url());
    const std::string name = first.index("memories");
    EXPECT_EQ(name.rfind("vesk-test-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - std::string("-memories").size()), "-memories") << name;
    EXPECT_NE(second.index("memories"), name);
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;

    // The memory index, one a store derives from its name, one more, and the other target's.
    first_names = {name, name + "-vesk-memory-maintenance-lock", first.index("other")};
    second_name = second.index("memories");
    for (const std::string& index : first_names) first.client().indices().create({.index = index});
    second.client().indices().create({.index = second_name});
    // Another run's, and one of no test.
    cluster.create_index("vesk-test-0123456789ab-memories");
    cluster.create_index("memories");
  }
  for (const std::string& index : first_names) EXPECT_FALSE(cluster.index_exists(index)) << index;
  EXPECT_FALSE(cluster.index_exists(second_name));
  EXPECT_TRUE(cluster.index_exists("vesk-test-0123456789ab-memories"));
  EXPECT_TRUE(cluster.index_exists("memories"));
}

// A cluster gone by teardown leaves a line on stderr, never an exception out of a destructor.
TEST(ElasticsearchLiveTarget, AClusterGoneByTeardownIsReportedNotThrown) {
  std::string url;
  {
    ElasticsearchServer gone;
    url = gone.base_url();
  }
  ScopedEnv env{{"VESK_TEST_ELASTICSEARCH_URL", url}};
  ElasticsearchServer unused;
  ::testing::internal::CaptureStderr();
  { const ElasticsearchTarget target(unused, ElasticsearchRoad::live); }
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("could not be deleted"), std::string::npos) << written;
}

}  // namespace
}  // namespace live_target_test
}  // namespace test_support
