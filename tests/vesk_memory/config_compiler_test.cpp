/*
 * Checks the translation of a public config payload plus backend options into the root config
 * handed to mem0. Root settings come first, from the options or from defaults, followed by the
 * payload's sections under their native names in a fixed order. Sections are copied but live
 * objects in them stay shared, and the inputs are left unchanged. The last test covers the
 * separate check that tells, from root keys alone, whether a config is already in native form.
 */
#include "vesk_memory/configuration/mem0_config_compiler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/keys.hpp"
#include "support/live_object.hpp"

namespace vesk_memory::backends {
namespace {

using host::Value;
using test_support::Keys;
using test_support::keys_of;
using Live = test_support::LiveObject;

// The default config is an explicit empty map, so a section named by provider alone still has both
// keys.
Value section(std::string provider, Value config = Value(Value::Map{})) {
  return Value::map({{"provider", std::move(provider)}, {"config", std::move(config)}});
}

// Puts the raw value under disable_graph with an empty payload, so a result or an error can come
// just from how that switch is read.
Value compile_with_switch(const Value& raw) {
  return compile_public_payload_to_mem0_config(Value(Value::Map{}),
                                               Value::map({{"disable_graph", raw}}));
}

TEST(CompilePublicPayload, RootDefaultsWithoutBackendOptions) {
  // The nested-filter switch is always on: the engine client's reads filter with nested trees.
  const Value expected = Value::map({{"version", "v1.1"},
                                     {"history_db_path", ":memory:"},
                                     {"vesk_disable_mem0_graph", true},
                                     {"vesk_memory_sdk", Value::map({{"enable_nested_metadata_filters", true}})}});
  // Null options and an empty map must give the same defaults, in the same key order.
  for (const Value& options : {Value(), Value(Value::Map{})}) {
    const Value native = compile_public_payload_to_mem0_config(Value(Value::Map{}), options);
    EXPECT_EQ(native, expected);
    EXPECT_EQ(keys_of(native), (Keys{"version", "history_db_path", "vesk_disable_mem0_graph", "vesk_memory_sdk"}));
  }
}

TEST(CompilePublicPayload, DisableGraphReadsBooleansIntegersAndWords) {
  struct Case {
    Value raw;
    bool expected;
  };
  // Words are read without regard to case or surrounding white space: " NO " gives false and
  // "\tTRUE\n" gives true. The integers 0 and 1 and their text forms are accepted too.
  const Case cases[] = {{false, false}, {0, false},    {"0", false},  {"Off", false}, {" NO ", false},
                        {"false", false}, {true, true}, {1, true},     {"1", true},    {"on", true},
                        {"Yes", true},   {"\tTRUE\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(host::Value(c.raw).type_name());
    EXPECT_EQ(compile_with_switch(c.raw).at("vesk_disable_mem0_graph"), Value(c.expected));
  }
}

TEST(CompilePublicPayload, DisableGraphRefusesEverythingElse) {
  // The accepted set is narrow: the integer 1 is valid but 1.0 is not, and neither are 2 or the
  // short form "y". A null given explicitly is refused, although leaving the key out falls back to
  // true.
  const Value refused[] = {"y", "n", "", "2", 2, -1, 1.0, 0.0, Value::list({}), Value(),
                           Value(std::make_shared<Live>())};
  for (const Value& raw : refused) {
    try {
      compile_with_switch(raw);
      FAIL() << "expected ValueError for " << raw.type_name();
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "disable_graph must be a boolean value");
    }
  }
}

// For these two options a key that is present wins even when its value is null, so the defaults
// "v1.1" and ":memory:" apply just when the key is absent.
TEST(CompilePublicPayload, ExplicitNullOptionsAreTakenOver) {
  const Value native = compile_public_payload_to_mem0_config(
      Value(Value::Map{}),
      Value::map({{"history_db_path", Value()}, {"version", Value()}, {"disable_graph", "off"}}));
  EXPECT_TRUE(native.at("version").is_null());
  EXPECT_TRUE(native.at("history_db_path").is_null());
  EXPECT_EQ(native.at("vesk_disable_mem0_graph"), Value(false));
  EXPECT_EQ(keys_of(native), (Keys{"version", "history_db_path", "vesk_disable_mem0_graph", "vesk_memory_sdk"}));
}

TEST(CompilePublicPayload, SectionsAreRenamedOrderedAndOtherKeysDropped) {
  // The payload lists its sections in nearly the reverse of the expected order, so the output
  // order cannot come from the input.
  const Value payload = Value::map({{"reranker", section("llm_reranker")},
                                    {"extra", 1},
                                    {"llm", section("vesk_inference")},
                                    {"embedding", section("openai", Value::map({{"model", "e"}}))},
                                    {"memory_store", section("elasticsearch", Value::map({{"host", "h"}}))}});
  const Value options = Value::map({{"knowledge_graph", Value::map({})},
                                    {"memory_input_guardrail", Value::map({})},
                                    {"history_db_path", "/data/h.db"},
                                    {"other", true}});
  const Value native = compile_public_payload_to_mem0_config(payload, options);
  // memory_store becomes vector_store and embedding becomes embedder, while llm and reranker keep
  // their names. The payload's extra key and the options knowledge_graph, memory_input_guardrail
  // and other do not reach the native config.
  EXPECT_EQ(keys_of(native), (Keys{"version", "history_db_path", "vesk_disable_mem0_graph", "vesk_memory_sdk",
                                   "vector_store", "embedder", "llm", "reranker"}));
  EXPECT_EQ(native.at("history_db_path"), Value("/data/h.db"));
  EXPECT_EQ(native.at("vector_store"), payload.at("memory_store"));
  EXPECT_EQ(native.at("embedder"), payload.at("embedding"));
  EXPECT_EQ(native.at("reranker"), section("llm_reranker"));
}

// A reranker is held back just when it is a map whose provider is exactly
// vesk_retrieval_similarity. Other case, padding, a missing provider or the same text in place of
// a map are all passed on unchanged, including null.
TEST(CompilePublicPayload, RerankerForwardingRule) {
  struct Case {
    const char* name;
    Value reranker;
    bool forwarded;
  };
  const Case cases[] = {
      {"similarity", section("vesk_retrieval_similarity"), false},
      {"llm reranker", section("llm_reranker"), true},
      {"other case", section("VESK_RETRIEVAL_SIMILARITY"), true},
      {"padded", section(" vesk_retrieval_similarity"), true},
      {"no provider", Value::map({{"config", Value::map({})}}), true},
      {"not a map", Value("vesk_retrieval_similarity"), true},
      {"null", Value(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value native =
        compile_public_payload_to_mem0_config(Value::map({{"reranker", c.reranker}}));
    EXPECT_EQ(native.contains("reranker"), c.forwarded);
    // The section is read only when it is expected, since there is no value to compare for a
    // reranker that was held back.
    if (c.forwarded) {
      EXPECT_EQ(native.at("reranker"), c.reranker);
    }
  }
  // A payload without a reranker must not gain one, which differs from the null case above, where
  // the key is kept.
  EXPECT_FALSE(compile_public_payload_to_mem0_config(Value(Value::Map{})).contains("reranker"));
}

TEST(CompilePublicPayload, NullSectionStaysNull) {
  const Value native = compile_public_payload_to_mem0_config(Value::map({{"embedding", Value()}}));
  // Presence is asserted first because a null section and a dropped section mean different things
  // here.
  ASSERT_TRUE(native.contains("embedder"));
  EXPECT_TRUE(native.at("embedder").is_null());
}

TEST(CompilePublicPayload, SectionsAreCopiesThatKeepLiveObjectsShared) {
  auto lm = std::make_shared<Live>();
  auto em = std::make_shared<Live>();
  const Value payload = Value::map(
      {{"llm", section("vesk_inference", Value::map({{"lm_invoker", lm}, {"model", "m"}}))},
       {"embedding", section("vesk_inference", Value::map({{"em_invoker", em}, {"model", "e"}}))}});
  const Value options = Value::map({{"version", "v1.1"}});
  Value native = compile_public_payload_to_mem0_config(payload, options);

  EXPECT_EQ(native.at("llm").at("config").at("lm_invoker").as_object(), lm);
  EXPECT_EQ(native.at("embedder").at("config").at("em_invoker").as_object(), em);
  // Cloned under the public name, so the embedding invoker is recognised and moves last.
  EXPECT_EQ(keys_of(native.at("embedder").at("config")), (Keys{"model", "em_invoker"}));
  EXPECT_EQ(keys_of(native.at("llm").at("config")), (Keys{"model", "lm_invoker"}));

  // Writes into the compiled config, then checks that the public payload still has its old model
  // and its old key order, with the invoker first.
  native["llm"]["config"].as_map().insert_or_assign("model", "changed");
  EXPECT_EQ(payload.at("llm").at("config").at("model"), Value("m"));
  EXPECT_EQ(keys_of(payload.at("llm").at("config")), (Keys{"lm_invoker", "model"}));
  // The defaults filled in during compilation must not be written back into the caller's options.
  EXPECT_EQ(options, Value::map({{"version", "v1.1"}}));
}

// One native root key is enough, whatever its value, so a null reranker counts. The names llm and
// reranker are shared by both forms, so a public payload with an llm section is also reported as
// native. Lists and plain text do not count, even when they contain a native key name.
TEST(LooksLikeMem0NativeConfig, AnyNativeRootKeyCounts) {
  struct Case {
    Value config;
    bool native;
  };
  const Case cases[] = {
      {Value(Value::Map{}), false},
      {Value::map({{"memory_store", 1}, {"embedding", 2}}), false},
      {Value::map({{"graph_store", 1}}), true},
      {Value::map({{"vesk_disable_mem0_graph", 1}}), true},
      {Value::map({{"llm", 1}}), true},
      {Value::map({{"memory_store", 1}, {"embedding", 2}, {"llm", 3}}), true},
      {Value::map({{"reranker", Value()}}), true},
      {Value::map({{"version", "v1.1"}}), true},
      {Value::list({"vector_store"}), false},
      {Value("vector_store"), false},
      {Value(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_mem0_native_config(c.config), c.native);
}

}  // namespace
}  // namespace vesk_memory::backends
