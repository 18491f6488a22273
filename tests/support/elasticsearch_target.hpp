// ElasticsearchTarget: the Elasticsearch a test's stores talk to, the in-process stand-in or a
// real cluster, so one test body runs on either.
//
//   test_support::ElasticsearchServer server;
//   test_support::ElasticsearchTarget target(server, GetParam());   // in a fixture
//   if (const auto why = target.unavailable()) GTEST_SKIP() << *why;  // its SetUp
//   ElasticsearchDB store(target.store_options("memories"));
//
// Live, the cluster is the one VESK_TEST_ELASTICSEARCH_URL names ("http://localhost:9200",
// "https://..."), reached with the API key VESK_TEST_ELASTICSEARCH_API_KEY (as the cluster
// encodes it; the store gets it as an "Authorization: ApiKey" header, since it sends a key of its
// own only beside a cloud id), else with basic authentication when VESK_TEST_ELASTICSEARCH_USER
// and VESK_TEST_ELASTICSEARCH_PASSWORD are both set (the store's own way with a host); without
// certificate checks when VESK_TEST_ELASTICSEARCH_VERIFY_CERTS is "false" or "0" (a local
// cluster's self-signed certificate). Every index name it hands out starts with a prefix of
// its own ("vesk-test-<random>-"), so runs never meet each other's documents, and every index
// under that prefix (those a store derives from its name too) is deleted when the target goes
// away, whatever the test's outcome. On the stand-in, names pass unchanged.
//
// NOTE: without VESK_TEST_ELASTICSEARCH_URL a live target is unavailable: a test asks
// unavailable() first and skips with its one-line reason. Not thread-safe: a target belongs to
// the test that made it (its client, once made, may be shared like any client).
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"

namespace elasticsearch {
class Elasticsearch;
}

namespace test_support {

enum class ElasticsearchRoad { stand_in, live };

// "StandIn" or "LiveElasticsearch": the suffix of a test's name, so "*LiveElasticsearch*" picks
// the live variants.
const char* road_name(ElasticsearchRoad road);
inline void PrintTo(ElasticsearchRoad road, std::ostream* os) { *os << road_name(road); }

inline constexpr ElasticsearchRoad ELASTICSEARCH_ROADS[] = {ElasticsearchRoad::stand_in, ElasticsearchRoad::live};

class ElasticsearchTarget {
 public:
  // `stand_in` on the stand-in road; the cluster of the environment on the live road.
  // REQUIRES: `stand_in` outlives this object.
  ElasticsearchTarget(ElasticsearchServer& stand_in, ElasticsearchRoad road);
  // Live: deletes every index under its prefix (a failure is written to stderr, never raised).
  ~ElasticsearchTarget();
  ElasticsearchTarget(const ElasticsearchTarget&) = delete;
  ElasticsearchTarget& operator=(const ElasticsearchTarget&) = delete;

  bool live() const noexcept { return _road == ElasticsearchRoad::live; }
  // Why this target cannot run, in one line; nothing when it can.
  std::optional<std::string> unavailable() const;
  // The same before any target is made: why a target on `road` could not run.
  static std::optional<std::string> unavailable_on(ElasticsearchRoad road);
  const std::string& url() const noexcept { return _url; }
  // `name` as an index of this target: unchanged on the stand-in, under the prefix live.
  std::string index(const std::string& name) const;
  // The connection options of a store on this target ("host" and, live, the credentials as
  // "headers" or "user" and "password", and the certificate check) with "collection_name"
  // index(collection).
  host::Value::Map store_options(const std::string& collection) const;
  // The stand-in. REQUIRES: !live().
  ElasticsearchServer& stand_in() const;
  // A client of this target, for a test's own requests.
  const elasticsearch::Elasticsearch& client() const;

 private:
  void delete_own_indexes() const;

  ElasticsearchServer& _stand_in;
  ElasticsearchRoad _road;
  std::string _url;
  std::string _prefix;
  mutable std::unique_ptr<elasticsearch::Elasticsearch> _client;
};

}  // namespace test_support
