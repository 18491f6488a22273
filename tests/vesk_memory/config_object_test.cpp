/*
 * Checks the configuration value objects and the lookup that picks a backend adapter for them. The
 * first tests cover section names, provider name trimming and the engine's default options. The
 * next ones build MemoryManagerConfig objects and change what went in and what came out, to show
 * that plain data is copied while live invokers stay shared. The resolver tests pass
 * configurations to the built-in registry or to lists of FakeAdapter objects, which write what
 * they were asked and given into a Recorded owned by the test. That shows the search order, how
 * errors travel and which arguments reach the chosen adapter.
 */
#include "vesk_memory/configuration/config.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/keys.hpp"
#include "support/live_object.hpp"
#include "vesk_memory/backends/resolver.hpp"
#include "vesk_memory/configuration/mem0_defaults.hpp"
#include "vesk_memory/configuration/shared.hpp"

namespace vesk_memory::builder {
namespace {

using host::Value;
using test_support::Keys;
using test_support::keys_of;
using Live = test_support::LiveObject;

// ---- Vocabulary --------------------------------------------------------------------------

TEST(ConfigVocabulary, RequiredSectionsFollowTheRecordsOwnValues) {
  EXPECT_EQ(CONFIG_KEYS.required_sections(), (std::array<std::string, 3>{"memory_store", "embedding", "llm"}));
  // Only llm is named, so the other two sections keep their default names; the list is built from
  // the record's current values, and its last entry changes with the field.
  const ConfigKeys renamed{.llm = "language_model"};
  EXPECT_EQ(renamed.required_sections()[2], "language_model");
  EXPECT_NE(renamed, CONFIG_KEYS);
}

// The defaults themselves are seen at work where the sections are written (the store's flags,
// the embedding model, the knowledge graph's flags and pool size); here only that nobody can
// change them.
static_assert(std::is_const_v<decltype(DEFAULTS)>);
static_assert(std::is_const_v<decltype(CONFIG_KEYS)>);
static_assert(std::is_const_v<decltype(PROVIDERS)>);

TEST(NormalizeProviderName, TrimsAndKeepsEverythingElse) {
  struct Case {
    Value provider;
    const char* expected;
  };
  // The third case loses its outer tab and newline but keeps both inner spaces, and "OpenAI" keeps
  // its capitals: trimming is the whole normalization.
  const Case cases[] = {{"  openai  ", "openai"},
                        {"OpenAI", "OpenAI"},
                        {"\tmy  store\n", "my  store"},
                        {"not-a-known-provider", "not-a-known-provider"}};
  for (const Case& c : cases) EXPECT_EQ(normalize_provider_name(c.provider, "memory store"), c.expected);
}

TEST(NormalizeProviderName, RefusesBlankAndNonText) {
  // Blank text, null, a number and a boolean all get the same ValueError, whose message opens with
  // the label passed as the second argument.
  for (const Value& provider : {Value("   "), Value(""), Value(), Value(3), Value(true)}) {
    try {
      normalize_provider_name(provider, "reranker");
      FAIL() << "expected ValueError for " << provider.type_name();
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "reranker provider must be provided");
    }
  }
}

// ---- Engine backend defaults -------------------------------------------------------------

TEST(Mem0BackendDefaults, RecordsGiveTheirOwnOptions) {
  const backends::Mem0BackendDefaults versioned{.version = "v2"};
  EXPECT_EQ(versioned.to_backend_options(),
            Value::map({{"version", "v2"}, {"history_db_path", ":memory:"}, {"disable_graph", true}}));
  // Positional initialization ties this line to the order in which the record declares its fields:
  // version, history path, graph flag.
  const backends::Mem0BackendDefaults file_backed{"v1.1", "/var/lib/h.db", false};
  EXPECT_EQ(keys_of(file_backed.to_backend_options()), (Keys{"version", "history_db_path", "disable_graph"}));
  EXPECT_EQ(file_backed.to_backend_options().at("history_db_path"), Value("/var/lib/h.db"));
  EXPECT_EQ(file_backed.to_backend_options().at("disable_graph"), Value(false));
}

// ---- MemoryManagerConfig -----------------------------------------------------------------

Value llm_section(const std::shared_ptr<Live>& invoker) {
  // The live object sits two maps deep beside a plain string, so a copy of the section has to
  // treat the two differently.
  return Value::map({{"provider", "vesk_inference"},
                     {"config", Value::map({{"lm_invoker", invoker}, {"model", "m"}})}});
}

TEST(MemoryManagerConfig, EmptyPayloadIsAValidConfiguration) {
  // With the payload alone, the key falls back to "mem0" and the options to an empty map.
  const MemoryManagerConfig config(Value(Value::Map{}));
  EXPECT_EQ(config.to_dict(), Value(Value::Map{}));
  EXPECT_EQ(config.get_backend_options(), Value(Value::Map{}));
  EXPECT_EQ(config.get_backend_key(), "mem0");
}

TEST(MemoryManagerConfig, AbsentOrEmptyBackendOptionsBecomeAnEmptyMap) {
  // Null options are accepted and read back as a map, so callers can look up keys without checking
  // for null first; a null payload, by contrast, is a TypeError.
  for (const Value& options : {Value(), Value(Value::Map{})}) {
    const MemoryManagerConfig config(Value(Value::Map{}), "mem0", options);
    EXPECT_TRUE(config.get_backend_options().is_map());
    EXPECT_EQ(config.get_backend_options().size(), 0u);
  }
}

// Both directions are tested with nested edits, because a copy of the outer map alone would still
// share the inner ones.
TEST(MemoryManagerConfig, InputAndOutputsNeverAliasTheStoredPayloadButInvokersAreShared) {
  auto invoker = std::make_shared<Live>();
  auto kg_invoker = std::make_shared<Live>();
  Value payload = Value::map({{"llm", llm_section(invoker)}});
  Value options = Value::map(
      {{"version", "v1.1"},
       {"knowledge_graph", Value::map({{"text_to_graph", Value::map({{"lm_invoker", kg_invoker}})}})}});
  const MemoryManagerConfig config(payload, "mem0", options);

  // Changing what was passed in leaves the object unchanged.
  payload["llm"]["config"].as_map().insert_or_assign("model", "changed");
  options.as_map().insert_or_assign("version", "changed");
  EXPECT_EQ(config.to_dict().at("llm").at("config").at("model"), Value("m"));
  EXPECT_EQ(config.get_backend_options().at("version"), Value("v1.1"));

  // Changing what comes out leaves it unchanged too; two reads are equal and distinct.
  Value first = config.to_dict();
  // One edit lies inside "config" and the next removes a whole section; a later read must show
  // neither.
  first["llm"]["config"].as_map().insert_or_assign("model", "changed");
  first.erase("llm");
  Value first_options = config.get_backend_options();
  first_options["knowledge_graph"]["text_to_graph"].as_map().insert_or_assign("strict_mode", true);
  const Value second = config.to_dict();
  EXPECT_EQ(second.at("llm").at("config").at("model"), Value("m"));
  EXPECT_FALSE(config.get_backend_options().at("knowledge_graph").at("text_to_graph").contains("strict_mode"));

  // The live objects are the very ones passed in, in every copy.
  EXPECT_EQ(second.at("llm").at("config").at("lm_invoker").as_object(), invoker);
  // This compares object identity, not content: the invoker taken from the copied options must be
  // the same instance as kg_invoker.
  EXPECT_EQ(config.get_backend_options().at("knowledge_graph").at("text_to_graph").at("lm_invoker").as_object(),
            kg_invoker);
  EXPECT_EQ(keys_of(second.at("llm").at("config")), (Keys{"model", "lm_invoker"}));
}

TEST(MemoryManagerConfig, ReadsPassedBackGiveAnIndependentEqualConfiguration) {
  auto invoker = std::make_shared<Live>();
  const MemoryManagerConfig original(Value::map({{"llm", llm_section(invoker)}}), "custom",
                                     Value::map({{"disable_graph", false}}));
  // The three getters supply exactly what the constructor takes, so a configuration can be rebuilt
  // from its own reads without losing its key or options.
  const MemoryManagerConfig snapshot(original.to_dict(), original.get_backend_key(),
                                     original.get_backend_options());
  EXPECT_EQ(snapshot.to_dict(), original.to_dict());
  EXPECT_EQ(snapshot.get_backend_options(), original.get_backend_options());
  EXPECT_EQ(snapshot.get_backend_key(), "custom");
  EXPECT_EQ(snapshot.to_dict().at("llm").at("config").at("lm_invoker").as_object(), invoker);
}

TEST(MemoryManagerConfig, NonMapInputsAreTypeErrors) {
  // The braces matter: with parentheses this statement would declare a function named Value, no
  // constructor would run and nothing would be thrown.
  EXPECT_THROW(MemoryManagerConfig{Value()}, host::TypeError);
  EXPECT_THROW(MemoryManagerConfig(Value::list({})), host::TypeError);
  EXPECT_THROW(MemoryManagerConfig(Value(Value::Map{}), "mem0", Value::list({1})), host::TypeError);
}

// ---- Backend resolution ------------------------------------------------------------------

struct Recorded {
  // Counts the calls to can_handle_config, including those that end in a refusal or an exception.
  int asked = 0;
  // Empty until an adapter is asked to build; each further build overwrites it.
  std::optional<backends::ConfiguredClientArgs> built;
};

// Accepts configurations whose backend key (for objects) or "backend" entry (for maps) is its
// own key; records what it is given.
class FakeAdapter : public backends::BaseMemoryBackendAdapter {
 public:
  // The Recorded is borrowed, not owned, so it has to outlive the adapter; the tests declare it
  // before the adapter list.
  FakeAdapter(std::string key, Recorded* recorded) : _key(std::move(key)), _recorded(recorded) {}
  std::string_view backend_key() const noexcept override { return _key; }
  bool can_handle_config(const MemoryConfigInput& config) const override {
    // Counted before a decision is made, so a throwing call counts too. The method is const, but
    // the counter lives behind a pointer and can still change.
    ++_recorded->asked;
    if (const auto* object = std::get_if<MemoryManagerConfig>(&config)) return object->get_backend_key() == _key;
    if (const auto* map = std::get_if<Value>(&config)) {
      // A map with a "throw" key stands for an adapter that fails while deciding, as opposed to
      // one that declines.
      if (map->is_map() && map->contains("throw")) throw host::RuntimeError("adapter failed");
      return map->is_map() && map->contains("backend") && map->at("backend") == Value(_key);
    }
    // Reached when the input holds neither a configuration object nor a Value, as with
    // std::monostate.
    return false;
  }
  // No client is made: the arguments are kept and a null pointer is returned, so tests look at the
  // Recorded and not at the result.
  std::unique_ptr<clients::BaseMemoryClient> build_configured_client(
      backends::ConfiguredClientArgs args) const override {
    _recorded->built = std::move(args);
    return nullptr;
  }

 private:
  std::string _key;
  Recorded* _recorded;
};

// Delegates to the contract's own bodies.
class DelegatingAdapter : public FakeAdapter {
 public:
  using FakeAdapter::FakeAdapter;
  // The qualified call skips FakeAdapter's override and runs the base body, which throws
  // NotImplementedError; the counter is therefore not touched.
  bool can_handle_config(const MemoryConfigInput& config) const override {
    return BaseMemoryBackendAdapter::can_handle_config(config);
  }
};

static_assert(std::is_abstract_v<backends::BaseMemoryBackendAdapter>);

void expect_no_adapter(const MemoryConfigInput& config, backends::detail::AdapterList adapters) {
  try {
    backends::detail::resolve_config_backend_adapter(config, adapters);
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    // The catch would also take a type derived from ValueError, so the class name is compared as
    // well.
    EXPECT_EQ(e.class_name(), "ValueError");
    EXPECT_EQ(e.message(), "No configured memory backend adapter can handle the provided config");
  }
}

TEST(BackendResolver, TheBuiltInRegistryHoldsOnlyTheEngineAdapter) {
  const backends::detail::AdapterList registry = backends::detail::config_backend_adapters();
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry[0]->backend_key(), "mem0");

  // The sections hold bare numbers and are still accepted: the adapter goes by which keys are
  // present, not by what they contain.
  const MemoryConfigInput accepted[] = {
      MemoryManagerConfig(Value(Value::Map{})),
      Value::map({{"memory_store", 1}, {"embedding", 2}, {"llm", 3}}),
      Value::map({{"vector_store", 1}}),
  };
  // Addresses are compared, so the lookup without a list must return the very adapter that the
  // registry holds.
  for (const auto& candidate : accepted)
    EXPECT_EQ(&backends::resolve_config_backend_adapter(candidate), registry[0].get());

  // One input for each reason to refuse: another backend key, a missing "llm" section, an empty
  // map, a list, and no configuration at all.
  const MemoryConfigInput refused[] = {
      MemoryManagerConfig(Value(Value::Map{}), "elsewhere"),
      Value::map({{"memory_store", 1}, {"embedding", 2}}),
      Value(Value::Map{}),
      Value::list({}),
      std::monostate{},
  };
  for (const auto& candidate : refused) {
    expect_no_adapter(candidate, registry);
    try {
      backends::build_configured_memory_client({.config = candidate});
      FAIL() << "expected ValueError";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "No configured memory backend adapter can handle the provided config");
    }
  }
}

TEST(BackendResolver, FirstAcceptingAdapterWinsAndLaterOnesAreNotAsked) {
  Recorded first, second, third;
  const std::vector<std::shared_ptr<const backends::BaseMemoryBackendAdapter>> adapters{
      std::make_shared<FakeAdapter>("a", &first), std::make_shared<FakeAdapter>("b", &second),
      std::make_shared<FakeAdapter>("b", &third)};

  // The first adapter declines "b", the second accepts it, and the third has the same key but
  // comes too late. Two lookups therefore leave the counts at 2, 2 and 0.
  const MemoryConfigInput config = MemoryManagerConfig(Value(Value::Map{}), "b");
  const auto& resolved = backends::detail::resolve_config_backend_adapter(config, adapters);
  EXPECT_EQ(&resolved, adapters[1].get());
  EXPECT_EQ(&backends::detail::resolve_config_backend_adapter(config, adapters), &resolved);
  EXPECT_EQ(first.asked, 2);
  EXPECT_EQ(second.asked, 2);
  EXPECT_EQ(third.asked, 0);

  expect_no_adapter(Value::map({{"backend", "z"}}), adapters);
  expect_no_adapter(std::monostate{}, adapters);
}

TEST(BackendResolver, AnAdaptersErrorEndsTheSearch) {
  Recorded first, second;
  const std::vector<std::shared_ptr<const backends::BaseMemoryBackendAdapter>> adapters{
      std::make_shared<FakeAdapter>("a", &first), std::make_shared<FakeAdapter>("b", &second)};
  // The first adapter throws on this map; the error reaches the caller as it is, and is neither
  // taken as a refusal nor turned into the "No configured memory backend adapter" ValueError.
  EXPECT_THROW(backends::detail::resolve_config_backend_adapter(Value::map({{"throw", 1}}), adapters),
               host::RuntimeError);
  EXPECT_EQ(second.asked, 0);

  Recorded delegating;
  const std::vector<std::shared_ptr<const backends::BaseMemoryBackendAdapter>> base_bodies{
      std::make_shared<DelegatingAdapter>("a", &delegating)};
  EXPECT_THROW(backends::detail::resolve_config_backend_adapter(std::monostate{}, base_bodies),
               host::NotImplementedError);
}

TEST(BackendResolver, BuildHandsTheArgumentsOnUnchanged) {
  Recorded recorded;
  const std::vector<std::shared_ptr<const backends::BaseMemoryBackendAdapter>> adapters{
      std::make_shared<FakeAdapter>("b", &recorded)};
  // Only the config is given, so the recorded arguments show the defaults: no instruction and a
  // timeout of 30.
  backends::detail::build_configured_memory_client({.config = Value::map({{"backend", "b"}})}, adapters);
  ASSERT_TRUE(recorded.built.has_value());
  EXPECT_EQ(std::get<Value>(recorded.built->config), Value::map({{"backend", "b"}}));
  EXPECT_EQ(recorded.built->instruction, std::nullopt);
  EXPECT_EQ(recorded.built->timeout_sec, 30);

  // The second build replaces the recorded arguments, so the checks below see "be brief" and 45 in
  // place of the defaults.
  backends::detail::build_configured_memory_client(
      {.config = Value::map({{"backend", "b"}}), .instruction = "be brief", .timeout_sec = 45}, adapters);
  EXPECT_EQ(recorded.built->instruction, "be brief");
  EXPECT_EQ(recorded.built->timeout_sec, 45);
}

}  // namespace
}  // namespace vesk_memory::builder
