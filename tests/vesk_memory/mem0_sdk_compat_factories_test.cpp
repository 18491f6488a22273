// Factory provider overrides, the relaxed configuration policy and the embedder create
// override, each with its exact put-back.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/value.hpp"
#include "mem0/configs/embeddings.hpp"
#include "mem0/embeddings/base.hpp"
#include "mem0_sdk_compat_fixture.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/live_object.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_embedder_create.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_factories.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_memory_config.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"

namespace mem0_sdk_compat_factories_test {
namespace {

using namespace compat_test;
using host::Value;
using detail::EngineFactory;

// Exercises the single patches beneath the layer installs, with each install handing back a stash
// that the matching restore consumes. The registry tests use a provider name of their own, the
// policy tests run the relaxed validators alone and then inside a whole validation, and the last
// group drives the embedder create override with a recording function in place of the engine's.
// Since these patches are installed one by one, the tests put them back themselves before the
// fixture compares the engine with its pristine state.
constexpr const char* KEY = "compat-test-provider";

using Mem0SdkCompatFactories = CompatPatchesTest;

// One starting state of the registry key. The optional separates a missing key from a key that
// holds null.
struct EntryCase {
  const char* label;
  std::optional<Value> before;  // nothing: the key is absent
};

// The stash is a pair of "was present" and the former value: an absent key gives {false, null}, a
// present null {true, null} and "engine.Own" {true, "engine.Own"}. Without the flag the first two
// would look alike, and a restore could not tell whether to erase the key or write null.
TEST_F(Mem0SdkCompatFactories, OverrideAndRestorePutBackAbsentNullOrValueExactly) {
  const EntryCase cases[] = {{"absent", std::nullopt}, {"present null", Value()}, {"value", Value("engine.Own")}};
  auto& registry = mem0::VectorStoreFactory::provider_to_class();
  for (const EntryCase& c : cases) {
    if (c.before) registry.set(KEY, *c.before);
    const _FactoryProviderStash stash = _install_factory_provider_override(EngineFactory::vector_store, KEY, "ours.Store");
    EXPECT_EQ(stash, (_FactoryProviderStash{c.before.has_value(), c.before.value_or(Value())})) << c.label;
    EXPECT_EQ(registry.get(KEY), Value("ours.Store")) << c.label;

    _restore_mem0_factory_provider_entry(EngineFactory::vector_store, KEY, stash);
    // get returns an optional, so this one comparison covers the missing key as well as the null
    // and the text.
    EXPECT_EQ(registry.get(KEY), c.before) << c.label;
    // Lets the next row start without the key. The fixture's check looks at "elasticsearch" and
    // "vesk_inference" and would not notice a leftover under this name.
    registry.erase(KEY);
  }
}

// A restore goes by its stash and not by the present entry. With an "absent" stash it leaves the
// key missing even if it is already gone; with a stashed "engine.Own" it writes that back over
// "someone.Else".
TEST_F(Mem0SdkCompatFactories, RestoreIgnoresWhatStandsThereNow) {
  auto& registry = mem0::VectorStoreFactory::provider_to_class();
  const _FactoryProviderStash absent = _install_factory_provider_override(EngineFactory::vector_store, KEY, "ours");
  registry.erase(KEY);  // someone removed it meanwhile
  EXPECT_NO_THROW(_restore_mem0_factory_provider_entry(EngineFactory::vector_store, KEY, absent));
  EXPECT_FALSE(registry.contains(KEY));

  registry.set(KEY, "engine.Own");
  const _FactoryProviderStash own = _install_factory_provider_override(EngineFactory::vector_store, KEY, "ours");
  registry.set(KEY, "someone.Else");
  _restore_mem0_factory_provider_entry(EngineFactory::vector_store, KEY, own);
  EXPECT_EQ(registry.get(KEY), Value("engine.Own"));
  registry.erase(KEY);
}

TEST_F(Mem0SdkCompatFactories, InferenceLayerRestoreTouchesOnlyTheFieldsSet) {
  // No field is set, so nothing is restored, and an engine without patches must come through
  // unchanged.
  _restore_vesk_inference_patches({});
  EXPECT_EQ(engine_differences(), std::vector<std::string>{});

  // Adds the provider entries for the llm and the embedder and returns their stashes in that
  // order.
  auto [llm, embedder] = _install_vesk_inference_factory_patches();
  EXPECT_EQ(mem0::EmbedderFactory::provider_to_class().get("vesk_inference"), Value(VESK_INFERENCE_EMBEDDER_CLASS_PATH));
  const _MemoryConfigPatchStash policy = _install_vesk_inference_memory_config_patch();
  // Names two of the patches and leaves the policy field unset. The policy installed just above
  // must therefore survive, which the next check sees as the one remaining difference.
  _restore_vesk_inference_patches({.llm_provider = llm, .embedder_provider = embedder});
  EXPECT_EQ(engine_differences(), std::vector<std::string>{"section policy"});
  // Gives the policy back through its own stash, which the call above left alone.
  _restore_memory_config_references(policy);
}

struct PolicyCase {
  const char* label;
  const char* section;
  std::optional<std::string> provider;
  const char* refusal;  // nullptr: accepted
};

// The two sections have separate allow lists: huggingface passes as an embedder and is refused as
// an llm, and anthropic the other way round. A missing provider is refused too and appears as None
// in the message.
TEST_F(Mem0SdkCompatFactories, RelaxedPolicyAcceptsTheAllowListsAndKeepsPayloadsAsGiven) {
  const mem0::MemoryConfigSectionPolicy policy = _build_vesk_inference_memory_config_policy();
  const PolicyCase cases[] = {
      {"llm vesk_inference", "llm", "vesk_inference", nullptr},
      {"llm anthropic", "llm", "anthropic", nullptr},
      {"llm huggingface", "llm", "huggingface", "Unsupported LLM provider: huggingface"},
      {"llm without provider", "llm", std::nullopt, "Unsupported LLM provider: None"},
      {"embedder vesk_inference", "embedder", "vesk_inference", nullptr},
      {"embedder huggingface", "embedder", "huggingface", nullptr},
      {"embedder anthropic", "embedder", "anthropic", "Unsupported embedding provider: anthropic"},
      {"embedder without provider", "embedder", std::nullopt, "Unsupported embedding provider: None"},
  };
  auto invoker = std::make_shared<test_support::LiveObject>();
  // The same payload serves both sections. The validators return its live object as it is, even
  // under a key that an embedder would not use.
  const Value payload = Value::map({{"lm_invoker", Value(invoker)}});
  for (const PolicyCase& c : cases) {
    const auto& validator = std::string(c.section) == "llm" ? policy.llm : policy.embedder;
    try {
      const Value kept = validator(c.provider, payload);
      // Reached when the validator accepted the row, so a row that expects a refusal fails here.
      EXPECT_EQ(c.refusal, nullptr) << c.label;
      EXPECT_EQ(kept.at("lm_invoker").as_object(), invoker) << c.label;
    } catch (const host::ValueError& error) {
      // Reached when the validator refused. For a row that should pass, the placeholder text makes
      // the comparison fail and shows the message that came instead.
      EXPECT_EQ(error.message(), c.refusal ? c.refusal : "<accepted>") << c.label;
    }
  }
}

TEST_F(Mem0SdkCompatFactories, RelaxedPolicyValidatesAWholeConfigurationWithInvokers) {
  auto lm = std::make_shared<test_support::LiveObject>();
  auto em = std::make_shared<test_support::LiveObject>();
  const Value native = Value::map(
      {{"llm", Value::map({{"provider", "vesk_inference"}, {"config", Value::map({{"lm_invoker", Value(lm)}})}})},
       {"embedder", Value::map({{"provider", "vesk_inference"}, {"config", Value::map({{"em_invoker", Value(em)}})}})}});
  // Shows that the engine's own policy refuses this configuration, so the success below is due to
  // the patch.
  EXPECT_THROW(mem0::MemoryConfig::validate(native, mem0::engine_surface_2x()), host::ValueError);

  const _MemoryConfigPatchStash stash = _install_vesk_inference_memory_config_patch();
  const mem0::MemoryConfig config = mem0::MemoryConfig::validate(native, mem0::engine_surface_2x());
  // Pointer comparison: validation must hand on the caller's object and not a copy.
  EXPECT_EQ(config.llm.config.at("lm_invoker").as_object(), lm);
  EXPECT_EQ(config.embedder.config.at("em_invoker").as_object(), em);
  // A section left out takes its default and is accepted.
  EXPECT_EQ(mem0::MemoryConfig::validate(Value::map({{"llm", native.at("llm")}}), mem0::engine_surface_2x()).embedder.provider,
            "openai");
  // Needed before the test ends, since the fixture's TearDown reports a relaxed policy as a
  // difference.
  _restore_memory_config_references(stash);
}

// The embedder create override, over a recording stand-in for the engine's own create.
class Mem0SdkCompatEmbedderCreate : public CompatPatchesTest {
 protected:
  // The override looks up the "vesk_inference" class in the embedder registry, so the provider
  // entries have to be there before a create call can succeed.
  void SetUp() override {
    entries = _install_vesk_inference_factory_patches();
    // Records its arguments and returns no embedder. A call that wrongly lands here therefore
    // shows up both in calls and as a null result.
    original = [this](std::string_view provider, const Value& config, const Value& vector_config) {
      calls.push_back({std::string(provider), config, vector_config});
      return std::shared_ptr<mem0::EmbeddingBase>();
    };
  }

  // Calls the override directly, without installing it in the factory. The result is null if the
  // override returned nothing or an embedder of another class.
  std::shared_ptr<Mem0VeskInferenceEmbedder> create(const Value& config, const Value& vector_config = Value()) {
    auto built = _vesk_inference_embedder_create(original, "vesk_inference", config, vector_config);
    return std::dynamic_pointer_cast<Mem0VeskInferenceEmbedder>(built);
  }

  // The entries go back before the base TearDown runs, because that one compares the engine with
  // its pristine state. A test may have erased the embedder entry by then.
  void TearDown() override {
    _restore_vesk_inference_llm_factory(entries.first);
    _restore_vesk_inference_embedder_factory(entries.second);
    CompatPatchesTest::TearDown();
  }

  // One recorded call. The provider arrives as a string view and is kept as a string, so the
  // record does not depend on the caller's buffer.
  struct Call {
    std::string provider;
    Value config;
    Value vector_config;
  };
  // The llm stash comes first and the embedder stash second, the order in which the install
  // returns them and TearDown uses them.
  std::pair<_FactoryProviderStash, _FactoryProviderStash> entries;
  std::vector<Call> calls;
  mem0::EmbedderFactory::CreateFn original;
  std::shared_ptr<test_support::FakeEMInvoker> invoker = std::make_shared<test_support::FakeEMInvoker>();
};

// The provider name must match exactly. "Vesk_Inference" differs in case and " vesk_inference" has
// a leading space, so both go to the former create, with name, configuration and vector
// configuration passed on as given.
TEST_F(Mem0SdkCompatEmbedderCreate, OtherProvidersGoToTheFormerCreateUnchanged) {
  for (const char* provider : {"openai", "Vesk_Inference", " vesk_inference"}) {
    calls.clear();
    const Value config = Value::map({{"model", "m"}});
    const Value vector_config = Value::map({{"embedding_model_dims", 8}});
    _vesk_inference_embedder_create(original, provider, config, vector_config);
    ASSERT_EQ(calls.size(), 1u) << provider;
    EXPECT_EQ(calls[0].provider, provider);
    EXPECT_EQ(calls[0].config, config);
    EXPECT_EQ(calls[0].vector_config, vector_config);
  }
}

// Three shapes lead to the same embedder: a mapping, a ready configuration object and a list of
// key and value pairs. The ready object must be used as the embedder's configuration rather than
// rebuilt, while the other two shapes are checked by the identity of the invoker.
TEST_F(Mem0SdkCompatEmbedderCreate, VeskInferenceKeepsTheInvokerWhateverTheConfigurationsKind) {
  auto own = VeskInferenceEmbedderConfig::from_kwargs(Value::map({{"em_invoker", Value(invoker)}}).as_map());
  auto standard = mem0::BaseEmbedderConfig::from_kwargs(Value::map({{"model", "std-model"}}).as_map());

  auto from_map = create(Value::map({{"em_invoker", Value(invoker)}}), Value::map({{"embedding_model_dims", 8}}));
  ASSERT_TRUE(from_map);
  EXPECT_EQ(from_map->em_invoker().as_object(), invoker);

  auto from_object = create(Value(own));
  ASSERT_TRUE(from_object);
  EXPECT_EQ(from_object->config(), own);

  auto from_pairs = create(Value::list({Value::list({"em_invoker", Value(invoker)})}));
  ASSERT_TRUE(from_pairs);
  EXPECT_EQ(from_pairs->em_invoker().as_object(), invoker);

  // Another configuration gives its standard settings; this one has no invoker to give.
  EXPECT_THROW(create(Value(standard)), host::ValueError);
  // Covers the refused build as well: the override must not fall back on the former create when
  // its own configuration is unusable.
  EXPECT_TRUE(calls.empty());
}

// A null or plain text configuration is a TypeError, while a missing registry entry is a
// ValueError with a fixed message. The override thus depends on the registry entry even for its
// own provider.
TEST_F(Mem0SdkCompatEmbedderCreate, VeskInferenceRefusals) {
  EXPECT_THROW(create(Value()), host::TypeError);
  EXPECT_THROW(create(Value("text")), host::TypeError);
  mem0::EmbedderFactory::provider_to_class().erase("vesk_inference");
  try {
    create(Value::map({{"em_invoker", Value(invoker)}}));
    FAIL() << "no error without a factory entry";
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Unsupported Embedder provider: vesk_inference");
  }
}

TEST_F(Mem0SdkCompatEmbedderCreate, InstalledOverrideServesTheFactoryUntilRestored) {
  // Returns the create function that was in force; this is needed to put it back below.
  const mem0::EmbedderFactory::CreateFn former = _install_vesk_inference_embedder_factory_create_patch();
  // Goes through the factory's public entry point, which must now reach the override.
  auto built = mem0::EmbedderFactory::create("vesk_inference", Value::map({{"em_invoker", Value(invoker)}}));
  EXPECT_NE(std::dynamic_pointer_cast<Mem0VeskInferenceEmbedder>(built), nullptr);
  // Leaves the provider entry in place, so the refusal that follows comes from the create function
  // and not from an unknown provider.
  _restore_embedder_factory_create(former);
  // The engine's own create coerces the payload into its standard configuration again.
  EXPECT_THROW(mem0::EmbedderFactory::create("vesk_inference", Value::map({{"em_invoker", Value(invoker)}})),
               host::TypeError);
}

}  // namespace
}  // namespace mem0_sdk_compat_factories_test
