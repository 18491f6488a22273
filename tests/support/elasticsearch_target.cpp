#include "support/elasticsearch_target.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "host/uuid.hpp"

namespace test_support {
namespace {

constexpr const char* URL_VARIABLE = "VESK_TEST_ELASTICSEARCH_URL";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct LiveCredentials {
  std::string api_key;
  std::string user;
  std::string password;
  bool verify_certs = true;

  // An API key wins over a user and password, as in the client.
  bool basic() const { return api_key.empty() && !user.empty() && !password.empty(); }
};

LiveCredentials live_credentials() {
  const std::string verify = environment("VESK_TEST_ELASTICSEARCH_VERIFY_CERTS");
  return {.api_key = environment("VESK_TEST_ELASTICSEARCH_API_KEY"),
          .user = environment("VESK_TEST_ELASTICSEARCH_USER"),
          .password = environment("VESK_TEST_ELASTICSEARCH_PASSWORD"),
          .verify_certs = verify != "false" && verify != "0"};
}

// A prefix no other run shares: index names are lower case, so the random part is hex.
std::string fresh_prefix() {
  std::string random;
  for (char c : host::uuid4()) {
    if (c != '-') random += c;
  }
  return "vesk-test-" + random.substr(0, 12) + "-";
}

}  // namespace

const char* road_name(ElasticsearchRoad road) {
  return road == ElasticsearchRoad::live ? "LiveElasticsearch" : "StandIn";
}

ElasticsearchTarget::ElasticsearchTarget(ElasticsearchServer& stand_in, ElasticsearchRoad road)
    : _stand_in(stand_in), _road(road) {
  if (!live()) {
    _url = stand_in.base_url();
    return;
  }
  _url = environment(URL_VARIABLE);
  if (_url.empty()) return;
  _prefix = fresh_prefix();
  const LiveCredentials credentials = live_credentials();
  elasticsearch::ClientOptions options{.hosts = {_url}, .verify_certs = credentials.verify_certs};
  if (!credentials.api_key.empty()) options.api_key = credentials.api_key;
  if (credentials.basic()) options.basic_auth = elasticsearch::BasicAuth{credentials.user, credentials.password};
  _client = std::make_unique<elasticsearch::Elasticsearch>(std::move(options));
}

ElasticsearchTarget::~ElasticsearchTarget() {
  if (!live() || !_client) return;
  try {
    delete_own_indexes();
  } catch (const std::exception& e) {
    std::cerr << "ElasticsearchTarget: the indexes under " << _prefix << " on " << _url
              << " could not be deleted: " << e.what() << "\n";
  }
}

std::optional<std::string> ElasticsearchTarget::unavailable() const {
  return live() && _url.empty() ? unavailable_on(_road) : std::nullopt;
}

std::optional<std::string> ElasticsearchTarget::unavailable_on(ElasticsearchRoad road) {
  if (road == ElasticsearchRoad::live && environment(URL_VARIABLE).empty()) {
    return std::string(URL_VARIABLE) + " is not set: no Elasticsearch cluster to run the live variant against";
  }
  return std::nullopt;
}

std::string ElasticsearchTarget::index(const std::string& name) const { return _prefix + name; }

host::Value::Map ElasticsearchTarget::store_options(const std::string& collection) const {
  host::Value::Map options{{"host", _url}, {"collection_name", index(collection)}};
  if (!live()) return options;
  const LiveCredentials credentials = live_credentials();
  // The store sends an API key of its own only beside a cloud id; with a host it takes one as a
  // header of every request.
  if (!credentials.api_key.empty()) {
    options.insert_or_assign("headers", host::Value::map({{"Authorization", "ApiKey " + credentials.api_key}}));
  }
  if (credentials.basic()) {
    options.insert_or_assign("user", credentials.user);
    options.insert_or_assign("password", credentials.password);
  }
  if (!credentials.verify_certs) options.insert_or_assign("verify_certs", false);
  return options;
}

ElasticsearchServer& ElasticsearchTarget::stand_in() const {
  if (live()) throw std::logic_error("a live Elasticsearch target has no stand-in");
  return _stand_in;
}

const elasticsearch::Elasticsearch& ElasticsearchTarget::client() const {
  if (const auto why = unavailable()) throw std::logic_error(*why);
  // The stand-in's on first use: most of its tests start no client of their own.
  if (!_client) _client = std::make_unique<elasticsearch::Elasticsearch>(elasticsearch::ClientOptions{.hosts = {_url}});
  return *_client;
}

// Every index under the prefix, hidden and closed ones too, then one delete naming them all
// (a cluster refuses wildcard deletes by default).
void ElasticsearchTarget::delete_own_indexes() const {
  const host::Json found =
      _client->perform("GET", "/" + _prefix + "*/_alias", host::Json{{"expand_wildcards", "all"}}).body;
  if (!found.is_object() || found.empty()) return;
  std::string names;
  for (const auto& [name, aliases] : found.items()) names += (names.empty() ? "" : ",") + name;
  try {
    _client->perform("DELETE", "/" + names, host::Json{{"ignore_unavailable", true}});
  } catch (const elasticsearch::NotFoundError&) {
    // Gone meanwhile.
  }
}

}  // namespace test_support
