// Which maintenance targets a manager's configuration supports, their scheduler keys, and the
// configuration snapshot every run rebuilds its clients from.
#include "vesk_memory/memory_maintenance/runtime/support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/live_object.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history/entry.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using builder::MemoryConfigInput;
using builder::MemoryManagerConfig;

const std::string HISTORY_FILE = "/var/lib/agents/history.db";

// The provider goes in exactly as given, so padded and capitalized names reach the code under test
// unchanged.
host::Value store_section(const std::string& provider) {
  return host::Value::map(
      {{"provider", provider},
       {"config", host::Value::map({{"collection_name", "memories"}, {"host", "es.internal"}, {"port", 9200}})}});
}

// A plain payload with a memory store and, when given, a history path.
host::Value payload(const std::string& provider, std::optional<std::string> history_path = std::nullopt,
                    const std::string& section = "memory_store") {
  // The section name is a parameter so that the same store can also be placed under
  // "vector_store", the engine's own name for it.
  host::Value config = host::Value::map({{section, store_section(provider)}});
  // Without a path the key is absent altogether, which is a different input from a blank path; the
  // table below has both.
  if (history_path) config["history_db_path"] = *history_path;
  return config;
}

// value() throws when the configuration has no key, so this may be called only for cases that
// expect one. The expectation comes from the key builder itself: what is checked is that the
// support carries that key, not how the key is spelled.
std::string vector_key(const MemoryConfigInput& config) {
  return build_memory_maintenance_scheduler_key_from_manager_config(config).value();
}

TEST(MemoryMaintenanceRuntimeSupport, ResolvesTheTargetsAConfigurationSupports) {
  const std::string history_key = build_sqlite_history_scheduler_key(HISTORY_FILE);
  struct Case {
    std::string name;
    MemoryConfigInput config;
    // When false, no support is returned at all and the remaining columns are not looked at.
    bool supports_anything;
    bool vector_key;  // the store's own key is expected
    bool vector_supported;
    std::optional<std::string> sqlite_key;
  };
  // Support is returned when at least one of the two targets exists. Elasticsearch gives the
  // vector target, with its name trimmed and letter case ignored; a history path that is neither
  // blank nor ":memory:" gives the SQLite one. So "qdrant" with a file has only the history key,
  // and "qdrant" with ":memory:" has nothing.
  const Case cases[] = {
      {"no configuration", std::monostate{}, false, false, false, std::nullopt},
      {"null payload", host::Value(), false, false, false, std::nullopt},
      {"payload that is no mapping", host::Value("elasticsearch"), false, false, false, std::nullopt},
      {"Elasticsearch with a history file", payload("elasticsearch", HISTORY_FILE), true, true, true, history_key},
      {"Elasticsearch, history file in the options of a configuration object",
       MemoryManagerConfig(payload("elasticsearch"), "mem0", host::Value::map({{"history_db_path", HISTORY_FILE}})),
       true, true, true, history_key},
      {"Elasticsearch with an in-memory history", payload("elasticsearch", ":memory:"), true, true, true,
       std::nullopt},
      {"Elasticsearch without a history path", payload("elasticsearch"), true, true, true, std::nullopt},
      {"Elasticsearch, blank history path", payload("elasticsearch", "   "), true, true, true, std::nullopt},
      {"provider padded and in capitals", payload("  ElasticSearch "), true, true, true, std::nullopt},
      {"engine-shaped vector_store section", payload("elasticsearch", std::nullopt, "vector_store"), true, true,
       true, std::nullopt},
      {"another store with a history file", payload("qdrant", HISTORY_FILE), true, true, false, history_key},
      {"another store without a history file", payload("qdrant", ":memory:"), false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto support = _resolve_memory_maintenance_runtime_support(c.config);
    // An assertion, since going on after a mismatch could dereference an empty optional below.
    ASSERT_EQ(support.has_value(), c.supports_anything);
    if (!support) continue;
    // The conditional evaluates vector_key() only for rows that expect a key; for the "qdrant" row
    // with a history file its value() could throw.
    EXPECT_EQ(support->vector_scheduler_key,
              c.vector_key ? std::optional<std::string>(vector_key(c.config)) : std::nullopt);
    EXPECT_EQ(support->vector_maintenance_supported, c.vector_supported);
    EXPECT_EQ(support->sqlite_history_scheduler_key, c.sqlite_key);
    ASSERT_NE(support->config_snapshot, nullptr);
    EXPECT_EQ(support->config_snapshot->index(), c.config.index());  // a copy of the same kind
  }
}

TEST(MemoryMaintenanceRuntimeSupport, NormalizesSchedulerKeys) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> key;
  };
  // Surrounding white space, line breaks included, is removed first, and what is then empty counts
  // as no key. Both "" and " \t\n " therefore give nullopt, while inner characters are kept.
  const Case cases[] = {
      {"no key", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \t\n ", std::nullopt},
      {"padded", "  memory-maintenance:ab12 \n", "memory-maintenance:ab12"},
      {"clean", "sqlite-history:/h.db", "sqlite-history:/h.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(_normalize_scheduler_key(c.value), c.key) << c.name;
}

// A host's own configuration type; the snapshot keeps only what a configuration object holds.
class HostConfig : public MemoryManagerConfig {
 public:
  using MemoryManagerConfig::MemoryManagerConfig;
  // An extra member with no counterpart in MemoryManagerConfig, so it has no place in a snapshot
  // of that type.
  std::string label = "host";
};

TEST(MemoryMaintenanceRuntimeSupport, SnapshotsADerivedConfigurationAsAPlainOne) {
  auto invoker = std::make_shared<test_support::LiveObject>();
  host::Value sections = payload("elasticsearch");
  sections["llm"] = host::Value::map(
      {{"provider", "vesk_inference"}, {"config", host::Value::map({{"lm_invoker", invoker}})}});
  const host::Value options = host::Value::map({{"history_db_path", HISTORY_FILE}, {"disable_graph", true}});
  // The variant holds a MemoryManagerConfig and not a HostConfig, so this conversion keeps just
  // the base part and `label` is gone from here on.
  const MemoryConfigInput config = HostConfig(sections, "custom-backend", options);

  const auto support = _resolve_memory_maintenance_runtime_support(config);

  ASSERT_TRUE(support.has_value());
  // get_if gives null when the snapshot holds another kind of configuration, which the assertion
  // turns into a failure instead of a crash.
  const auto* snapshot = std::get_if<MemoryManagerConfig>(support->config_snapshot.get());
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->to_dict(), sections);
  EXPECT_EQ(snapshot->get_backend_key(), "custom-backend");
  EXPECT_EQ(snapshot->get_backend_options(), options);
  // The live invoker is carried over, not copied.
  EXPECT_EQ(snapshot->to_dict().at("llm").at("config").at("lm_invoker").as_object<test_support::LiveObject>(),
            invoker);
}

TEST(MemoryMaintenanceRuntimeSupport, LaterEditsOfTheCallersMappingNeverReachTheSnapshot) {
  auto invoker = std::make_shared<test_support::LiveObject>();
  host::Value config = payload("elasticsearch", HISTORY_FILE);
  config["llm"] = host::Value::map(
      {{"provider", "vesk_inference"}, {"config", host::Value::map({{"lm_invoker", invoker}})}});
  // Kept apart from `input`, so the edits below have an untouched value to be compared with.
  const host::Value before = config;
  MemoryConfigInput input = config;

  const auto support = _resolve_memory_maintenance_runtime_support(input);
  ASSERT_TRUE(support.has_value());
  // Edit the very object that was resolved.
  auto& callers = std::get<host::Value>(input);
  // The edits reach three places: a nested store option, a top-level key and the entry holding the
  // live object. A snapshot that shared any of these with the caller would no longer equal
  // `before`.
  callers["memory_store"]["config"]["host"] = "elsewhere";
  callers["history_db_path"] = ":memory:";
  // Clears only the caller's entry; the snapshot must still refer to the same invoker.
  callers["llm"]["config"]["lm_invoker"] = host::Value();

  const auto& snapshot = std::get<host::Value>(*support->config_snapshot);
  EXPECT_EQ(snapshot, before);
  EXPECT_EQ(snapshot.at("llm").at("config").at("lm_invoker").as_object<test_support::LiveObject>(), invoker);
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
