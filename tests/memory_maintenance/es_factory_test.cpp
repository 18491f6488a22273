// The scheduler key of a vector store and the maintenance store factory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "elasticsearch/client.hpp"
#include "es_store_fixture.hpp"
#include "host/errors.hpp"
#include "host/hash.hpp"
#include "support/live_object.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"
#include "vesk_memory/memory_maintenance/store/identity.hpp"

namespace vesk_memory::memory_maintenance::testing {
namespace {

using builder::MemoryConfigInput;
using builder::MemoryManagerConfig;

// An absent key means that the section names no usable store.
std::optional<std::string> key_of(const Value& section) {
  return build_memory_maintenance_scheduler_key_from_vector_store_config(section);
}

// This is the text that gets hashed. Comparing it as well shows which field differs when a key is
// wrong.
std::optional<std::string> text_of(const Value& section) { return build_scheduler_key_canonical_text(section); }

Value section(const char* provider, Value config) {
  return Value::map({{"provider", provider}, {"config", std::move(config)}});
}

// The name loses its blanks and the host its trailing slash, while the port stays a number. User,
// password and verify_certs are left out, so changing a password does not change the key.
TEST(EsSchedulerKey, WorkedExampleElasticsearch) {
  const Value es = section("elasticsearch", Value::map({{"collection_name", " team_memories "},
                                                        {"host", "quarrynode:9200/"},
                                                        {"port", 9200},
                                                        {"user", "elastic"},
                                                        {"password", "secret"},
                                                        {"verify_certs", false}}));
  EXPECT_EQ(text_of(es),
            R"({"identity":{"collection_name":"team_memories","host":"quarrynode:9200","port":9200},"provider":"elasticsearch"})");
  // The digest is written out instead of computed, so a change to the text format or the hashing
  // shows up here.
  EXPECT_EQ(key_of(es), "memory-maintenance:e3cb0f0fa484ed2efade3c5e5b4b6d96cd9d710c6db09cec7994487a1ba3eae9");
}

// For a provider other than Elasticsearch, unknown settings are kept, so options.timeout is part
// of the identity. The API key, the nested headers and the live client object are removed.
TEST(EsSchedulerKey, WorkedExampleOtherProvider) {
  const Value other = section("tessera", Value::map({{"collection_name", "team_memories"},
                                                     {"host", "quarrynode/"},
                                                     {"api_key", "k"},
                                                     {"options", Value::map({{"timeout", 30}, {"headers", Value::map({{"a", "b"}})}})},
                                                     {"client", std::make_shared<test_support::LiveObject>()}}));
  EXPECT_EQ(text_of(other),
            R"({"identity":{"collection_name":"team_memories","host":"quarrynode","options":{"timeout":30}},"provider":"tessera"})");
  EXPECT_EQ(key_of(other), "memory-maintenance:a41277f4342b6d9ebef74597cbf22b3ef854a995d557f2136e38bdc4d16b63c1");
}

struct TextCase {
  const char* name;
  Value section;
  std::optional<std::string> text;
};

// A section without a text provider has no identity, but a missing or malformed config only gives
// an empty one. The Elasticsearch field list applies whatever the provider's case: "Elasticsearch"
// drops the field extra, yet keeps its spelling in the text and so gets a different key.
// Characters outside ASCII are escaped, those beyond 16 bits as two surrogates.
TEST(EsSchedulerKey, SanitisesTheIdentity) {
  const TextCase cases[] = {
      {"null section", Value(), std::nullopt},
      {"list section", Value::list({}), std::nullopt},
      {"text section", Value("elasticsearch"), std::nullopt},
      {"no provider", Value::map({{"config", Value::map({})}}), std::nullopt},
      {"numeric provider", Value::map({{"provider", 5}}), std::nullopt},
      {"blank provider", Value::map({{"provider", "  "}}), std::nullopt},
      {"no config", Value::map({{"provider", " elasticsearch "}}), R"({"identity":{},"provider":"elasticsearch"})"},
      {"config not a map", section("elasticsearch", Value::list({1})), R"({"identity":{},"provider":"elasticsearch"})"},
      {"upper-case provider keeps its case", section("Elasticsearch", Value::map({{"host", "h"}, {"extra", 1}})),
       R"({"identity":{"host":"h"},"provider":"Elasticsearch"})"},
      {"slashes only", section("elasticsearch", Value::map({{"host", "///"}})),
       R"({"identity":{"host":""},"provider":"elasticsearch"})"},
      {"host list keeps its slashes", section("elasticsearch", Value::map({{"host", Value::list({" a/ ", nullptr, ""})}})),
       R"({"identity":{"host":["a/"]},"provider":"elasticsearch"})"},
      {"cloud id and null port", section("elasticsearch", Value::map({{"cloud_id", "c"}, {"port", nullptr}})),
       R"({"identity":{"cloud_id":"c"},"provider":"elasticsearch"})"},
      {"port as text", section("elasticsearch", Value::map({{"port", "9200"}})),
       R"({"identity":{"port":"9200"},"provider":"elasticsearch"})"},
      {"port as float", section("elasticsearch", Value::map({{"port", 9200.0}})),
       R"({"identity":{"port":9200.0},"provider":"elasticsearch"})"},
      {"excluded keys at depth", section("tessera", Value::map({{"a", Value::map({{"b", Value::map({{"token", "t"}, {"host", "x//"}})}})}})),
       R"({"identity":{"a":{"b":{"host":"x"}}},"provider":"tessera"})"},
      {"empty nested map stays", section("tessera", Value::map({{"a", Value::map({{"password", "p"}})}, {"b", Value::list({})}})),
       R"({"identity":{"a":{},"b":[]},"provider":"tessera"})"},
      {"booleans and floats", section("tessera", Value::map({{"t", true}, {"f", 1e16}, {"s", 1e-5}, {"n", -0.0}})),
       R"({"identity":{"f":1e+16,"n":-0.0,"s":1e-05,"t":true},"provider":"tessera"})"},
      {"non-finite floats", section("tessera", Value::map({{"x", std::numeric_limits<double>::infinity()}, {"y", std::nan("")}})),
       R"({"identity":{"x":Infinity,"y":NaN},"provider":"tessera"})"},
      {"non-ascii", section("elasticsearch", Value::map({{"collection_name", "mémoire\U0001F600"}})),
       R"({"identity":{"collection_name":"m\u00e9moire\ud83d\ude00"},"provider":"elasticsearch"})"},
      {"keys sorted by code point", section("tessera", Value::map({{"b", 1}, {"B", 2}, {"a", 3}})),
       R"({"identity":{"B":2,"a":3,"b":1},"provider":"tessera"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.section), c.text) << c.name;
    // The key is a fixed prefix and the SHA-256 of the canonical text, recomputed here for each
    // case that has one.
    if (c.text) EXPECT_EQ(key_of(c.section), "memory-maintenance:" + host::sha256_hex(*c.text)) << c.name;
  }
}

// Two configurations of one store must meet on one key, even if their fields come in another
// order, carry stray blanks or differ in credentials.
TEST(EsSchedulerKey, IgnoresOrderCredentialsAndBlanks) {
  const auto base = key_of(section("elasticsearch", Value::map({{"collection_name", "m"}, {"host", "h"}, {"port", 9200}})));
  EXPECT_EQ(key_of(section(" elasticsearch ",
                           Value::map({{"port", 9200}, {"host", " h/ "}, {"collection_name", "m "}, {"api_key", "k"}, {"headers", Value::map({})}}))),
            base);
  // Types are part of the identity: 9200 is written bare and "9200" with quotes, so the two texts
  // and their keys differ.
  EXPECT_NE(key_of(section("elasticsearch", Value::map({{"collection_name", "m"}, {"host", "h"}, {"port", "9200"}}))), base);
  EXPECT_NE(key_of(section("elasticsearch", Value::map({{"collection_name", "M"}, {"host", "h"}, {"port", 9200}}))), base);
  // The boolean is written as true and the number as 1, so they are not treated as equal.
  EXPECT_NE(key_of(section("tessera", Value::map({{"flag", true}}))), key_of(section("tessera", Value::map({{"flag", 1}}))));
}

// ---- Factory ---------------------------------------------------------------------------------

Value es_config_section() {
  return section("elasticsearch", Value::map({{"collection_name", "memories"}, {"host", "quarrynode"}, {"port", 9200}}));
}

struct FactoryCase {
  const char* name;
  MemoryConfigInput config;
  // The expected key is computed from this section, which ties the factory's choice to key_of.
  std::optional<Value> section;  // the section that decides, or nothing
  bool supported;
};

// The memory_store entry wins when it is a mapping; text or null there falls back to vector_store.
// Support ignores the case and blanks of the provider, so " ElasticSearch " qualifies.
TEST(EsStoreFactory, ResolvesTheVectorStoreSection) {
  const Value es = es_config_section();
  const Value other = section("tessera", Value::map({{"host", "h"}}));
  const FactoryCase cases[] = {
      {"nothing", std::monostate{}, std::nullopt, false},
      {"a list", Value::list({}), std::nullopt, false},
      {"a text", Value("memory_store"), std::nullopt, false},
      {"no section", Value::map({{"llm", Value::map({})}}), std::nullopt, false},
      {"public shape", Value::map({{"memory_store", es}}), es, true},
      {"native shape", Value::map({{"vector_store", es}}), es, true},
      {"public wins", Value::map({{"vector_store", other}, {"memory_store", es}}), es, true},
      {"text falls back", Value::map({{"memory_store", "x"}, {"vector_store", es}}), es, true},
      {"null falls back", Value::map({{"memory_store", nullptr}, {"vector_store", other}}), other, false},
      {"configuration object", MemoryManagerConfig(Value::map({{"memory_store", es}})), es, true},
      {"provider case and blanks", Value::map({{"memory_store", section(" ElasticSearch ", Value::map({}))}}),
       section(" ElasticSearch ", Value::map({})), true},
      {"provider not text", Value::map({{"memory_store", Value::map({{"provider", 1}})}}), Value::map({{"provider", 1}}), false},
  };
  for (const auto& c : cases) {
    // A key does not depend on support: the tessera section reached through the null entry has a
    // key although no scanner can be built for it.
    EXPECT_EQ(build_memory_maintenance_scheduler_key_from_manager_config(c.config),
              c.section ? key_of(*c.section) : std::nullopt)
        << c.name;
    EXPECT_EQ(supports_memory_maintenance_store_scanner_from_manager_config(c.config), c.supported) << c.name;
    // An unsupported configuration gives a null pointer, not an exception, so callers have to test
    // the result.
    if (!c.supported) EXPECT_EQ(build_memory_maintenance_store_scanner_from_manager_config(c.config), nullptr) << c.name;
  }
}

TEST(EsStoreFactory, BuildsAScannerFromAPrivateCopy) {
  Value config = Value::map({{"memory_store", es_config_section()}, {"llm", Value::map({{"provider", "openai"}})}});
  // Kept for comparison, to show that building leaves the caller's configuration as it was.
  const Value before = config;
  auto scanner = build_memory_maintenance_store_scanner_from_manager_config(config);
  EXPECT_EQ(config, before);
  // The raw pointer is only a view for the checks; the scanner variable keeps the object alive.
  auto* es = dynamic_cast<ElasticsearchMemoryMaintenanceScanner*>(scanner.get());
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es->collection_name(), "memories");
  EXPECT_EQ(es->client()->hosts(), std::vector<std::string>{"http://quarrynode:9200"});
  // The later change must not reach the scanner, which works from its own copy of the section.
  config["memory_store"]["config"]["collection_name"] = "changed";
  EXPECT_EQ(es->collection_name(), "memories");
  // Every capability the maintenance runtime looks for.
  EXPECT_NE(dynamic_cast<RetentionCandidateDeleter*>(scanner.get()), nullptr);
  // The factory returns the base type, so each capability is found by a cast; losing one of these
  // bases would still compile but make the cast null.
  EXPECT_NE(dynamic_cast<MaintenanceLeaseFactory*>(scanner.get()), nullptr);
  EXPECT_NE(dynamic_cast<MemoryMaintenanceMutationRetryStore*>(scanner.get()), nullptr);
  EXPECT_NE(dynamic_cast<AsyncClosable*>(scanner.get()), nullptr);
}

// A caller may hold the configuration object or its plain map. If they gave different keys, one
// store would be known under two.
TEST(EsStoreFactory, ConfigurationObjectAndItsPayloadGiveOneKey) {
  const MemoryManagerConfig object(Value::map({{"memory_store", es_config_section()}}));
  EXPECT_EQ(build_memory_maintenance_scheduler_key_from_manager_config(object),
            build_memory_maintenance_scheduler_key_from_manager_config(object.to_dict()));
  // The native section name leads to the same key, since only the contents of the section are
  // hashed.
  EXPECT_EQ(build_memory_maintenance_scheduler_key_from_manager_config(object),
            build_memory_maintenance_scheduler_key_from_manager_config(Value::map({{"vector_store", es_config_section()}})));
}

// Key and support are worked out from the provider alone here, so both succeed and the missing
// config shows only when the scanner is constructed.
TEST(EsStoreFactory, SupportedSectionWithoutConfigFailsOnlyWhenBuilt) {
  const Value config = Value::map({{"memory_store", Value::map({{"provider", "elasticsearch"}})}});
  EXPECT_EQ(build_memory_maintenance_scheduler_key_from_manager_config(config),
            key_of(Value::map({{"provider", "elasticsearch"}})));
  EXPECT_TRUE(supports_memory_maintenance_store_scanner_from_manager_config(config));
  // The constructor's own ValueError has to pass through the factory unchanged.
  try {
    build_memory_maintenance_store_scanner_from_manager_config(config);
    ADD_FAILURE() << "built";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Elasticsearch memory-maintenance scan requires a config mapping.");
  }
}

TEST(EsStoreFactory, WithoutTheAdapterOnlyBuildingFails) {
  // An empty builder takes the adapter away for the whole process, not only for this test, so it
  // has to be registered again before the test ends.
  register_elasticsearch_maintenance_scanner_builder({});
  const Value config = Value::map({{"memory_store", es_config_section()}});
  EXPECT_TRUE(build_memory_maintenance_scheduler_key_from_manager_config(config).has_value());
  EXPECT_TRUE(supports_memory_maintenance_store_scanner_from_manager_config(config));
  // The section is supported, so the absent adapter is reported as an ImportError instead of the
  // null pointer given for an unsupported provider.
  EXPECT_THROW(build_memory_maintenance_store_scanner_from_manager_config(config), host::ImportError);
  // Restores a working builder for tests that run later in the same process. The checks above are
  // EXPECT, not ASSERT, so a failed one does not return before this line.
  register_elasticsearch_maintenance_scanner_builder([](Value vector_store) -> std::shared_ptr<BaseMemoryMaintenanceStoreScanner> {
    return std::make_shared<ElasticsearchMemoryMaintenanceScanner>(
        ElasticsearchMemoryMaintenanceScanner::Options{.vector_store = std::move(vector_store)});
  });
  // Confirms that the builder just registered is the one in use.
  EXPECT_NE(build_memory_maintenance_store_scanner_from_manager_config(config), nullptr);
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance::testing
