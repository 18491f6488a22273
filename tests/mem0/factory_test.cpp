/*
 * Checks how provider names become language models, embedders and vector stores, and how
 * configuration sections are validated. A factory looks the provider up in its registry, gets a
 * class path, and calls the builder registered under that path. Registries, registered classes,
 * the embedder create function and the section policy are shared by the whole process. Each test
 * that changes them therefore undoes the change at its end, or the check of the built-in provider
 * lists could depend on test order.
 */
#include "mem0/utils/factory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "mem0/configs/base.hpp"
#include "mem0/embeddings/base.hpp"
#include "mem0/llms/base.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace mem0 {
namespace {

// Counts validations instead of checking anything, so a test can tell whether the factory ran the
// validation step on the model it built.
class RecordingLLM : public LLMBase {
 public:
  explicit RecordingLLM(std::shared_ptr<BaseLlmConfig> config) : LLMBase(std::move(config)) {}
  std::string type_name() const override { return "RecordingLLM"; }
  std::string generate_response(host::Json, GenerateOptions) override { return "{}"; }
  void _validate_config() override { ++validations; }
  int validations = 0;
};

// Returns the same two-element vector for any text; the tests look only at how it is built and
// configured.
class FixedEmbedding : public EmbeddingBase {
 public:
  explicit FixedEmbedding(std::shared_ptr<BaseEmbedderConfig> config) : EmbeddingBase(std::move(config)) {}
  std::string type_name() const override { return "FixedEmbedding"; }
  std::vector<float> embed(const std::string&, const std::optional<std::string>&) override { return {1, 0}; }
};

// Carries no data: the tests compare pointers to it, to tell whether the very same object came
// through.
class Marker : public host::Object {
 public:
  std::string type_name() const override { return "Marker"; }
};

// A registry entry's state before a change must come back exactly after putting it back:
// absent stays absent, a present null stays a present null, a value stays that value.
struct RoundTripCase {
  const char* name;
  // An empty optional means no entry at all, while an optional holding a default value means an
  // entry that is null.
  std::optional<host::Value> before;
};

class ProviderRegistryRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ProviderRegistryRoundTrip, ReplaceAndPutBackRestoresExactly) {
  ProviderRegistry registry;
  // Tests whether the optional holds something, not what it holds, so the null case does create an
  // entry.
  if (GetParam().before) registry.set("p", *GetParam().before);

  const std::optional<host::Value> read = registry.get("p");
  registry.set("p", "replacement.Class");
  EXPECT_EQ(registry.get("p"), std::optional<host::Value>("replacement.Class"));
  if (read) {
    registry.set("p", *read);
  } else {
    // Absence can only be restored by erasing; setting a null here would leave contains("p") true
    // in the Absent case.
    registry.erase("p");
  }

  EXPECT_EQ(registry.contains("p"), GetParam().before.has_value());
  EXPECT_EQ(registry.get("p"), GetParam().before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderRegistryRoundTrip,
                         ::testing::Values(RoundTripCase{"Absent", std::nullopt},
                                           RoundTripCase{"PresentNull", host::Value()},
                                           RoundTripCase{"PresentValue", host::Value("engine.Own")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineFactories, BuiltInProvidersAndNoElasticsearch) {
  EXPECT_EQ(VectorStoreFactory::provider_to_class().providers(), std::vector<std::string>{"memory"});
  EXPECT_EQ(EmbedderFactory::provider_to_class().providers(), std::vector<std::string>{"openai"});
  // The entry for a language model can be a list, with the class path as its first element; the
  // registries below also take a plain path string.
  const host::Value llm_entry = *LlmFactory::provider_to_class().get("openai");
  EXPECT_EQ(llm_entry.at(0), host::Value("mem0.llms.openai.OpenAILLM"));
  try {
    VectorStoreFactory::create("elasticsearch", host::Value());
    FAIL() << "no error";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Unsupported VectorStore provider: elasticsearch");
  }
  auto store = VectorStoreFactory::create("memory", host::Value::map({{"embedding_model_dims", 2}}));
  EXPECT_NE(std::dynamic_pointer_cast<MemoryVectorStore>(store), nullptr);
}

// Follows both lookups, from "custom" to the path and from the path to the builder, and checks
// that the options reach the builder unchanged.
TEST(EngineFactories, RegisteredClassIsBuiltThroughItsPath) {
  VectorStoreFactory::provider_to_class().set("custom", "tests.CustomStore");
  host::Value seen;
  // The builder holds a reference to the local `seen`, so it must be unregistered before the test
  // returns.
  register_class("tests.CustomStore", VectorStoreClass([&](const host::Value& options) {
                   seen = options;
                   return std::static_pointer_cast<VectorStoreBase>(MemoryVectorStore::from_options(host::Value()));
                 }));
  VectorStoreFactory::create("custom", host::Value::map({{"k", 1}}));
  EXPECT_EQ(seen, host::Value::map({{"k", 1}}));

  // Only the class goes; the provider entry stays. The next create therefore gets past the
  // provider lookup and fails on the path with ImportError, not with the ValueError of an unknown
  // provider.
  unregister_class("tests.CustomStore");
  try {
    VectorStoreFactory::create("custom", host::Value());
    FAIL() << "no error";
  } catch (const host::ImportError& error) {
    EXPECT_EQ(error.message(), "No class registered under 'tests.CustomStore'");
  }
  VectorStoreFactory::provider_to_class().erase("custom");
}

TEST(EngineFactories, LlmEntryPairNamesTheConfigurationClassAndValidationRuns) {
  std::shared_ptr<RecordingLLM> built;
  // Keeps a second pointer to the model in `built`, since the factory's result is discarded and
  // the checks need the concrete type.
  register_class("tests.RecordingLLM", LlmClass([&](std::shared_ptr<BaseLlmConfig> config) {
                   built = std::make_shared<RecordingLLM>(std::move(config));
                   return std::static_pointer_cast<LLMBase>(built);
                 }));
  LlmFactory::provider_to_class().set("plain", "tests.RecordingLLM");

  LlmFactory::create("plain", host::Value::map({{"model", "m"}, {"temperature", 0.5}}));
  EXPECT_EQ(built->validations, 1);
  EXPECT_EQ(built->config()->model, host::Value("m"));
  EXPECT_EQ(built->config()->temperature, 0.5);
  // A map is turned into the standard configuration, which has no place for "lm_invoker", so the
  // key is refused and not silently dropped.
  EXPECT_THROW(LlmFactory::create("plain", host::Value::map({{"lm_invoker", std::make_shared<Marker>()}})),
               host::TypeError);

  // A configuration object is used as it is.
  auto config = std::make_shared<BaseLlmConfig>();
  LlmFactory::create("plain", host::Value(config));
  // Compares pointers, so an equal copy would fail.
  EXPECT_EQ(built->config(), config);

  LlmFactory::provider_to_class().erase("plain");
  unregister_class("tests.RecordingLLM");
}

TEST(EngineFactories, EmbedderCreateReplacementIsUsedAndPutBackExactly) {
  register_class("tests.FixedEmbedding", EmbedderClass([](std::shared_ptr<BaseEmbedderConfig> config) {
                   return std::static_pointer_cast<EmbeddingBase>(std::make_shared<FixedEmbedding>(std::move(config)));
                 }));
  EmbedderFactory::provider_to_class().set("adapter", "tests.FixedEmbedding");
  const auto invoker = std::make_shared<Marker>();
  const host::Value config = host::Value::map({{"em_invoker", invoker}});

  // The engine's own create accepts only its standard settings: an invoker does not survive.
  EXPECT_THROW(EmbedderFactory::create("adapter", config), host::TypeError);

  const EmbedderFactory::CreateFn original = EmbedderFactory::get_create();
  host::Value received;
  // Handles only "adapter" and passes other providers to the original, captured by value so the
  // call does not come back to this function. It bypasses the standard configuration, which is why
  // the invoker arrives here.
  EmbedderFactory::set_create([&, original](std::string_view provider, const host::Value& cfg, const host::Value& vc) {
    if (provider != "adapter") return original(provider, cfg, vc);
    received = cfg;
    return std::static_pointer_cast<EmbeddingBase>(std::make_shared<FixedEmbedding>(nullptr));
  });
  EmbedderFactory::create("adapter", config);
  EXPECT_EQ(received.at("em_invoker").as_object(), invoker);  // the same live object

  EmbedderFactory::set_create(original);
  // The same refusal as before the replacement shows that the original create is back.
  EXPECT_THROW(EmbedderFactory::create("adapter", config), host::TypeError);
  // The vector store's width fills a missing embedding width.
  auto embedder = EmbedderFactory::create("adapter", host::Value(), host::Value::map({{"embedding_model_dims", 7}}));
  EXPECT_EQ(embedder->config()->embedding_dims, 7);

  EmbedderFactory::provider_to_class().erase("adapter");
  unregister_class("tests.FixedEmbedding");
}

// The same section is refused, accepted under a relaxed policy, then refused again once the
// original policy is restored.
TEST(MemoryConfigSectionPolicy, EngineRefusesOtherProvidersAndReplacementPutsBackExactly) {
  const host::Value native = host::Value::map(
      {{"llm", host::Value::map({{"provider", "adapter"},
                                 {"config", host::Value::map({{"lm_invoker", std::make_shared<Marker>()}})}})}});
  try {
    MemoryConfig::validate(native, engine_surface_2x());
    FAIL() << "no error";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Unsupported LLM provider: adapter");
  }

  const MemoryConfigSectionPolicy original = MemoryConfig::get_section_policy();
  // Starts from a copy so that only the language model rule changes and the other sections keep
  // theirs.
  MemoryConfigSectionPolicy relaxed = original;
  // Ignores the provider name and returns the section's configuration as given, so neither the
  // name nor the invoker is refused.
  relaxed.llm = [](const std::optional<std::string>&, const host::Value& config) { return config; };
  MemoryConfig::set_section_policy(relaxed);
  const MemoryConfig accepted = MemoryConfig::validate(native, engine_surface_2x());
  EXPECT_EQ(accepted.llm.provider, "adapter");
  // Pointer equality again: validation must carry the live object through, not rebuild it.
  EXPECT_EQ(accepted.llm.config.at("lm_invoker").as_object(), native.at("llm").at("config").at("lm_invoker").as_object());

  MemoryConfig::set_section_policy(original);
  EXPECT_THROW(MemoryConfig::validate(native, engine_surface_2x()), host::ValueError);
}

}  // namespace
}  // namespace mem0
