/*
 * Checks how the builder's memory_store and embedding calls turn into sections of the built
 * config. Each test sets a section through the shared fixture builder, rebuilds the config and
 * compares one section with the expected provider, config keys and values. Because one builder is
 * reused inside a test, the checks also show that a later call leaves nothing behind from an
 * earlier one. Refused arguments are expected to throw with an exact message and to leave the
 * section set before them in place.
 */
#include "vesk_memory/configuration/sections/storage_builders.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "support/env.hpp"
#include "support/keys.hpp"
#include "support/openai_invokers.hpp"
#include "vesk_memory/configuration/builder.hpp"

namespace vesk_memory::builder {
namespace {

using host::Value;
using test_support::Keys;
using test_support::keys_of;
using test_support::em_invoker;

// A builder whose required sections are set by hand, so nothing comes from the environment.
class StorageSections : public ::testing::Test {
 protected:
  // Each call gives access to the next section, so the three required ones can be set in one
  // chain. Tests then overwrite only the section they are about, and build_config() has the others
  // available.
  StorageSections() {
    builder.memory_store.register_("unset-store")
        .embedding.openai()
        .llm.register_(test_support::lm_invoker("lm"));
  }

  // Builds the whole config afresh on each call, so a test sees the builder's current state and
  // needs all required sections set even when it reads just one.
  Value section(const std::string& key) { return builder.build_config().at(key); }

  // Declared before the builder on purpose: members are constructed in this order and destroyed in
  // reverse, so the builder lives entirely within the scope of these environment settings.
  test_support::ScopedEnv env{{"ELASTICSEARCH_HOST", std::nullopt}, {"OPENAI_API_KEY", std::nullopt}};
  MemoryManagerConfigBuilder builder;
};

TEST_F(StorageSections, ElasticsearchWritesItsKeysInOrderWithTheDefaults) {
  struct Case {
    const char* name;
    ElasticsearchOptions options;
    Keys optional_keys;
  };
  // The order of the cases matters because they share one builder. "user only" runs after
  // "password only", so a password kept from the previous call would show up as an extra key.
  const Case cases[] = {
      {"no credentials", {}, {}},
      {"password only", {.password = "pw"}, {"password"}},
      {"user only", {.user = "elastic"}, {"user"}},
      {"both", {.user = "elastic", .password = "pw"}, {"user", "password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder.memory_store.elasticsearch("es.local", 9200, "memories", 1536, c.options);
    const Value store = section("memory_store");
    EXPECT_EQ(store.at("provider"), Value("elasticsearch"));
    // These seven keys are expected even when no option is given; credentials come after them. For
    // "both" the full list has nine keys, ending in user, password.
    Keys expected{"host", "port", "collection_name", "embedding_model_dims",
                  "auto_create_index", "use_ssl", "verify_certs"};
    expected.insert(expected.end(), c.optional_keys.begin(), c.optional_keys.end());
    const Value& config = store.at("config");
    EXPECT_EQ(keys_of(config), expected);
    EXPECT_EQ(config.at("port"), Value(9200));
    EXPECT_EQ(config.at("embedding_model_dims"), Value(1536));
    EXPECT_EQ(config.at("auto_create_index"), Value(true));
    EXPECT_EQ(config.at("use_ssl"), Value(false));
    EXPECT_EQ(config.at("verify_certs"), Value(false));
  }

  // Turns each flag to the opposite of its default, so a flag that was ignored would still show
  // the value checked in the loop above.
  builder.memory_store.elasticsearch("h", 1, "c", 2,
                                     {.auto_create_index = false, .use_ssl = true, .verify_certs = true});
  const Value config = section("memory_store").at("config");
  EXPECT_EQ(config.at("auto_create_index"), Value(false));
  EXPECT_EQ(config.at("use_ssl"), Value(true));
  EXPECT_EQ(config.at("verify_certs"), Value(true));
}

// Surrounding spaces are cut from the provider but its letter case is kept: "  custom  " becomes
// "custom", while "Custom" stays as it is. With no config argument the section gets an empty map.
TEST_F(StorageSections, StoreRegisterTrimsTheProviderAndCopiesTheConfig) {
  builder.memory_store.register_("  custom  ");
  EXPECT_EQ(section("memory_store"), Value::map({{"provider", "custom"}, {"config", Value::map({})}}));
  builder.memory_store.register_("Custom");
  EXPECT_EQ(section("memory_store").at("provider"), Value("Custom"));

  Value settings = Value::map({{"url", "http://x"}});
  builder.memory_store.register_("elasticsearch", settings);
  settings["url"] = "changed";
  EXPECT_EQ(section("memory_store").at("config"), Value::map({{"url", "http://x"}}));

  EXPECT_THROW(builder.memory_store.register_("custom", Value::list({1})), host::TypeError);
}

TEST_F(StorageSections, StoreRegisterRefusesBlankOrNonTextProvidersAndKeepsTheSection) {
  builder.memory_store.elasticsearch("h", 1, "c", 2);
  // Null and the number 5 get the same ValueError and message as blank text, so a wrong type is
  // not reported as a TypeError here, unlike a config that is not a map.
  for (const Value& provider : {Value(""), Value("   "), Value(), Value(5)}) {
    try {
      builder.memory_store.register_(provider);
      FAIL() << "expected ValueError for " << provider.type_name();
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "memory store provider must be provided");
    }
  }
  EXPECT_EQ(section("memory_store").at("provider"), Value("elasticsearch"));
}

TEST_F(StorageSections, LaterStoreCallReplacesTheEarlierSectionWhole) {
  // The second register must not merge with the first: host, port and the other elasticsearch keys
  // disappear and just k remains.
  builder.memory_store.elasticsearch("h", 1, "c", 2).memory_store.register_("x", Value::map({{"k", 1}}));
  EXPECT_EQ(section("memory_store"), Value::map({{"provider", "x"}, {"config", Value::map({{"k", 1}})}}));
}

TEST_F(StorageSections, EmbeddingOpenAIWritesTheDefaultModel) {
  builder.embedding.openai();
  EXPECT_EQ(section("embedding"),
            Value::map({{"provider", "openai"}, {"config", Value::map({{"model", "text-embedding-3-small"}})}}));
  builder.embedding.openai({.model = "e-large", .api_key = "sk"});
  EXPECT_EQ(section("embedding").at("config"), Value::map({{"model", "e-large"}, {"api_key", "sk"}}));
}

TEST_F(StorageSections, EmbeddingRegisterReportsProblemsInPrecedenceOrder) {
  const std::string model_message =
      "`embedding.register(..., model=...)` is no longer supported. Configure the model on the "
      "EM invoker itself, then pass that invoker to `embedding.register(em_invoker, "
      "embedding_dims=..., invoke_kwargs=...)`.";
  struct Case {
    const char* name;
    bool with_invoker;
    Value::Map extra;
    bool value_error;
    std::string message;
  };
  // Each case combines problems so that the winner shows the precedence: a missing invoker, then
  // the retired model argument, then unknown names. In the last case zeta is passed before alpha,
  // yet the message lists alpha first.
  const Case cases[] = {
      {"no invoker beats model", false, {{"model", "m"}}, true, "em_invoker must be provided"},
      {"model beats other names", true, {{"zeta", 1}, {"model", "m"}}, false, model_message},
      {"others sorted", true, {{"zeta", 1}, {"alpha", 2}}, false,
       "Unexpected keyword argument(s) for `embedding.register`: alpha, zeta. Supported keywords "
       "are: `embedding_dims`, `invoke_kwargs`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&] {
      builder.embedding.register_(c.with_invoker ? em_invoker() : nullptr, {.extra = c.extra});
    };
    try {
      call();
      FAIL() << "expected an error";
    } catch (const host::ValueError& e) {
      // The two error types are told apart by which handler runs, so value_error is checked as
      // well as the text.
      EXPECT_TRUE(c.value_error);
      EXPECT_EQ(e.message(), c.message);
    } catch (const host::TypeError& e) {
      EXPECT_FALSE(c.value_error);
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(section("embedding").at("provider"), Value("openai"));  // unchanged
  }
}

TEST_F(StorageSections, EmbeddingRegisterWritesOnlyWhatWasGiven) {
  auto invoker = em_invoker();
  // A dimension of 0 counts as given and is written, whereas an empty invoke_kwargs map is left
  // out of the config.
  builder.embedding.register_(invoker, {.embedding_dims = 0, .invoke_kwargs = Value::map({})});
  Value embedding = section("embedding");
  EXPECT_EQ(embedding.at("provider"), Value("vesk_inference"));
  EXPECT_EQ(embedding.at("config"), Value::map({{"em_invoker", invoker}, {"embedding_dims", 0}}));

  Value kwargs = Value::map({{"dimensions", 256}});
  builder.embedding.register_(invoker, {.invoke_kwargs = kwargs});
  // The map is changed between register_ and build, so reading 256 afterwards proves that the
  // builder took its own copy at registration.
  kwargs["dimensions"] = 1;
  embedding = builder.build().to_dict().at("embedding");
  EXPECT_EQ(embedding.at("config").at("invoke_kwargs"), Value::map({{"dimensions", 256}}));
  // Compares object identity: the invoker must pass through build() and to_dict() as the very same
  // object, although the kwargs beside it are copied.
  EXPECT_EQ(embedding.at("config").at("em_invoker").as_object(), invoker);
  // The dimension 0 from the first register_ call must not carry over into the second, which gave
  // none.
  EXPECT_FALSE(embedding.at("config").contains("embedding_dims"));

  // A later openai() call keeps nothing of the invoker.
  builder.embedding.openai();
  EXPECT_FALSE(section("embedding").at("config").contains("em_invoker"));
}

}  // namespace
}  // namespace vesk_memory::builder
