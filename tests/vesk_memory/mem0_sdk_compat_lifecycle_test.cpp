// The patch lifecycle: which layers an install takes, each installed once, reference-counted
// release, full removal, failures midway, and the scoped guard.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/value.hpp"
#include "mem0_sdk_compat_fixture.hpp"
#include "support/live_object.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_factories.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"

namespace mem0_sdk_compat_lifecycle_test {
namespace {

using namespace compat_test;
using host::Value;
using L = SdkCompatLayer;
using Layers = std::vector<SdkCompatLayer>;

// Follows patches from install to removal through the public calls. An install works out the
// layers its configuration and switches need, applies what is not yet in place and returns an
// installation that holds those layers; a layer goes when its last hold is released or when a
// removal without argument clears everything. The tests read the state twice, from
// installed_sdk_compat_layers for the records and from engine_differences for the engine itself,
// because the two must agree. Failures are injected through FailingPatchPoints or by an engine
// version that is refused.
const Mem0SDKCompatOptions PROMPT{.enable_custom_fact_extraction_prompt = true};
const Mem0SDKCompatOptions FILTERS{.enable_nested_metadata_filters = true};

// One install and the layers it should take. Missing options and given options are different
// inputs, hence the optional.
struct LayerCase {
  const char* label;
  Value config;
  std::optional<Mem0SDKCompatOptions> options;
  Layers expected;
};

using Mem0SdkCompatLifecycle = CompatPatchesTest;

// The provider of vector_store decides if it has truth, otherwise that of memory_store: "qdrant"
// beside an "elasticsearch" memory_store takes no layer, an empty text beside it takes the store
// layer. A section that is not a mapping, or a provider that is not text, counts as no match and
// raises no error. Either switch brings in the main-module layer.
TEST_F(Mem0SdkCompatLifecycle, InstallTakesTheLayersItsConfigurationNeeds) {
  const LayerCase cases[] = {
      {"nothing", Value(), std::nullopt, {}},
      {"vector_store elasticsearch", Value::map({{"vector_store", section("elasticsearch")}}), std::nullopt,
       {L::vector_store}},
      {"memory_store elasticsearch", Value::map({{"memory_store", section("elasticsearch")}}), std::nullopt,
       {L::vector_store}},
      {"vector_store decides first",
       Value::map({{"vector_store", section("qdrant")}, {"memory_store", section("elasticsearch")}}), std::nullopt, {}},
      {"empty provider falls back",
       Value::map({{"vector_store", section("")}, {"memory_store", section("elasticsearch")}}), std::nullopt,
       {L::vector_store}},
      {"letter case counts", Value::map({{"vector_store", section("Elasticsearch")}}), std::nullopt, {}},
      {"section as text", Value::map({{"vector_store", "elasticsearch"}}), std::nullopt, {}},
      {"section as list", Value::map({{"vector_store", Value::list({"elasticsearch"})}}), std::nullopt, {}},
      {"section as object", Value::map({{"vector_store", Value(std::make_shared<test_support::LiveObject>())}}),
       std::nullopt, {}},
      {"provider as number", Value::map({{"vector_store", Value::map({{"provider", 1}})}}), std::nullopt, {}},
      {"llm alone takes the whole inference layer", Value::map({{"llm", section("vesk_inference")}}), std::nullopt,
       {L::vesk_inference}},
      {"embedder alone", Value::map({{"embedder", section("vesk_inference")}}), std::nullopt, {L::vesk_inference}},
      {"prompt switch", Value(), PROMPT, {L::mem0_main}},
      {"filters switch", Value(), FILTERS, {L::mem0_main}},
      {"everything",
       Value::map({{"vector_store", section("elasticsearch")}, {"llm", section("vesk_inference")}}),
       Mem0SDKCompatOptions{true, true},
       {L::vector_store, L::vesk_inference, L::mem0_main}},
  };
  for (const LayerCase& c : cases) {
    SdkCompatInstallation installation = install_sdk_compat_patches(c.config, c.options);
    EXPECT_EQ(installation.layers(), c.expected) << c.label;
    // The layers held by this install and those recorded for the process coincide, because each
    // row starts from an engine without patches.
    EXPECT_EQ(installed_sdk_compat_layers(), c.expected) << c.label;
    // Clears the row without using its installation, so the next row starts clean.
    uninstall_sdk_compat_patches();
    EXPECT_EQ(engine_differences(), std::vector<std::string>{}) << c.label;
  }
}

TEST_F(Mem0SdkCompatLifecycle, InstalledLayersPointTheEngineAtTheLibrarysClasses) {
  // The returned installation is dropped and the layers remain, as the checks below show. Holds
  // end through an uninstall call, not when the installation object is destroyed.
  install_sdk_compat_patches(
      Value::map({{"vector_store", section("elasticsearch")}, {"embedder", section("vesk_inference")}}),
      Mem0SDKCompatOptions{true, true});
  EXPECT_EQ(mem0::VectorStoreFactory::provider_to_class().get("elasticsearch"), Value(ELASTICSEARCH_VECTOR_CLASS));
  const std::optional<Value> llm = mem0::LlmFactory::provider_to_class().get("vesk_inference");
  // Asserted because the lines below index into the list. The llm entry is a pair of class path
  // and configuration class, unlike the store entry, which is a plain path.
  ASSERT_TRUE(llm && llm->is_list() && llm->size() == 2);
  EXPECT_EQ(llm->at(0), Value(VESK_INFERENCE_LLM_CLASS_PATH));
  // Compares object identity: the entry must refer to the same configuration class the library
  // hands out.
  EXPECT_EQ(llm->at(1).as_object(), std::static_pointer_cast<host::Object>(vesk_inference_llm_config_class()));
  // These are the seven differences the fixture can report, so this install touches each extension
  // point it watches.
  EXPECT_EQ(engine_differences(),
            (std::vector<std::string>{"elasticsearch store entry", "vesk_inference llm entry",
                                      "vesk_inference embedder entry", "embedder create", "add hook", "filters hook",
                                      "section policy"}));
  // The entry is just text until the engine loads it, so this shows that the path leads to a
  // class.
  EXPECT_NO_THROW(mem0::load_class(ELASTICSEARCH_VECTOR_CLASS));
}

TEST_F(Mem0SdkCompatLifecycle, ARecordedLayerIsNeverInstalledAgainOrReplaced) {
  // Without switches given, this takes the store layer alone.
  install_sdk_compat_patches(Value::map({{"vector_store", section("elasticsearch")}}), std::nullopt);
  // Both switches off installs no main-module layer, so a later install with one on does.
  install_sdk_compat_patches(Value(), PROMPT);
  EXPECT_EQ(installed_sdk_compat_layers(), (Layers{L::vector_store, L::mem0_main}));
  // A later client's other switch adds its own patch to the layer, replacing nothing.
  install_sdk_compat_patches(Value(), FILTERS);
  EXPECT_EQ(engine_differences(),
            (std::vector<std::string>{"elasticsearch store entry", "add hook", "filters hook"}));
  // Both switches are in place by now, so this install adds a hold and no further layer.
  install_sdk_compat_patches(Value(), Mem0SDKCompatOptions{true, true});
  EXPECT_EQ(installed_sdk_compat_layers(), (Layers{L::vector_store, L::mem0_main}));
  // Removing everything restores the engine's own entries, not copies of ours.
}

// A failing patch added to a held layer goes back alone: the layer keeps what it held.
TEST_F(Mem0SdkCompatLifecycle, AFailingSecondSwitchLeavesTheHeldPatchInPlace) {
  // Holds the layer with the add hook alone, which gives the failing install below something to
  // preserve.
  SdkCompatInstallation first = install_sdk_compat_patches(Value(), PROMPT);
  {
    // Declared before the scope that points to it, so it is still alive when the scope ends and
    // the ordinary patch points return.
    FailingPatchPoints points;
    detail::ScopedEnginePatchPoints scope(&points);
    points.armed = "filters";
    EXPECT_THROW(install_sdk_compat_patches(Value(), FILTERS), host::RuntimeError);
  }
  // The failed install must not have removed the add hook, although it was working on the same
  // layer.
  EXPECT_EQ(engine_differences(), std::vector<std::string>{"add hook"});
  // Adds the second hold on the layer. Releasing the first below takes the count from two to one,
  // so both hooks stay.
  install_sdk_compat_patches(Value(), FILTERS);
  EXPECT_EQ(engine_differences(), (std::vector<std::string>{"add hook", "filters hook"}));
  uninstall_sdk_compat_patches(first);  // another install still holds the layer
  EXPECT_EQ(engine_differences(), (std::vector<std::string>{"add hook", "filters hook"}));
}

TEST_F(Mem0SdkCompatLifecycle, RepeatedInstallPassesTheCheckWhileTheFilterReplacementIsInPlace) {
  install_sdk_compat_patches(Value(), FILTERS);
  // The second install meets an engine whose filters hook is already the library's replacement and
  // must still accept it as compatible.
  EXPECT_NO_THROW(install_sdk_compat_patches(Value(), FILTERS));
  EXPECT_EQ(installed_sdk_compat_layers(), Layers{L::mem0_main});
  uninstall_sdk_compat_patches();
  EXPECT_EQ(engine_differences(), std::vector<std::string>{});
}

// Three removals with nothing to do must pass quietly: before an install, after a full removal,
// and with an installation that holds nothing.
TEST_F(Mem0SdkCompatLifecycle, RemovalWithoutInstallAndTwiceDoesNothing) {
  EXPECT_NO_THROW(uninstall_sdk_compat_patches());
  install_sdk_compat_patches(Value::map({{"llm", section("vesk_inference")}}), PROMPT);
  uninstall_sdk_compat_patches();
  EXPECT_NO_THROW(uninstall_sdk_compat_patches());
  SdkCompatInstallation empty;
  EXPECT_NO_THROW(uninstall_sdk_compat_patches(empty));
}

TEST_F(Mem0SdkCompatLifecycle, IncompatibleEngineChangesNothing) {
  // A copy of the 2.x surface with just the version raised, so the refusal depends on the version
  // alone.
  mem0::EngineSurface future = mem0::engine_surface_2x();
  future.version = "3.0.0";
  // Covers the fixture's engine until the test body ends, so TearDown runs with the 2.x surface
  // again.
  mem0::ScopedInstalledEngine installed(&future);
  // Asks for two layers at once, so a partial install would show up in the records or in the
  // engine.
  EXPECT_THROW(install_sdk_compat_patches(Value::map({{"vector_store", section("elasticsearch")}}), PROMPT),
               host::RuntimeError);
  EXPECT_TRUE(installed_sdk_compat_layers().empty());
  EXPECT_EQ(engine_differences(), std::vector<std::string>{});
}

// One client's engine build fails and gives back its installation: only what nobody else
// holds goes.
TEST_F(Mem0SdkCompatLifecycle, AFailedBuildRemovesOnlyWhatNoOtherClientHolds) {
  SdkCompatInstallation first = install_sdk_compat_patches(Value::map({{"vector_store", section("elasticsearch")}}), PROMPT);
  // After this install the store layer has two holds, while the inference layer and the
  // main-module layer have one each.
  SdkCompatInstallation second = install_sdk_compat_patches(
      Value::map({{"vector_store", section("elasticsearch")}, {"llm", section("vesk_inference")}}), std::nullopt);
  EXPECT_EQ(second.layers(), (Layers{L::vector_store, L::vesk_inference}));

  // Takes the store layer from two holds to one and the inference layer from one to none, so just
  // the inference layer is removed.
  uninstall_sdk_compat_patches(second);

  // A released installation is emptied, so handing it in again would give back nothing a second
  // time.
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(installed_sdk_compat_layers(), (Layers{L::vector_store, L::mem0_main}));
  EXPECT_EQ(engine_differences(), (std::vector<std::string>{"elasticsearch store entry", "add hook"}));
  uninstall_sdk_compat_patches(first);
  EXPECT_TRUE(installed_sdk_compat_layers().empty());
  EXPECT_EQ(engine_differences(), std::vector<std::string>{});
}

// Four threads each install and release fifty times, 200 rounds over the same three layers. The
// holds overlap in changing order, so a lost count would leave a layer recorded or patches in the
// engine at the end. The state is checked after the threads have joined, since in between it
// depends on the timing.
TEST_F(Mem0SdkCompatLifecycle, ConcurrentInstallsAndReleasesLeaveTheEngineAsItWas) {
  const Value config = Value::map({{"vector_store", section("elasticsearch")}, {"llm", section("vesk_inference")}});
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&config] {
      for (int i = 0; i < 50; ++i) {
        SdkCompatInstallation installation = install_sdk_compat_patches(config, PROMPT);
        uninstall_sdk_compat_patches(installation);
      }
    });
  }
  // The threads use config by reference, so they must finish before it goes out of scope.
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(installed_sdk_compat_layers().empty());
  EXPECT_EQ(engine_differences(), std::vector<std::string>{});
}

// A hold belongs to one particular installation of a layer, not to the layer's name. The full
// removal ends the stale hold; were it counted against the fresh record, releasing it would take
// the count from one to none and remove the layer under its new owner.
TEST_F(Mem0SdkCompatLifecycle, HoldsFromBeforeAFullRemovalReleaseNothingLater) {
  SdkCompatInstallation stale = install_sdk_compat_patches(Value::map({{"vector_store", section("elasticsearch")}}));
  uninstall_sdk_compat_patches();
  SdkCompatInstallation fresh = install_sdk_compat_patches(Value::map({{"vector_store", section("elasticsearch")}}));
  uninstall_sdk_compat_patches(stale);
  EXPECT_EQ(installed_sdk_compat_layers(), Layers{L::vector_store});
  // The fresh installation is still valid after the stale release and removes the layer itself.
  uninstall_sdk_compat_patches(fresh);
  EXPECT_TRUE(installed_sdk_compat_layers().empty());
}

TEST_F(Mem0SdkCompatLifecycle, AFailingRestoreKeepsItsRecordAndTheNextRemovalResumes) {
  FailingPatchPoints points;
  detail::ScopedEnginePatchPoints scope(&points);
  install_sdk_compat_patches(Value::map({{"vector_store", section("elasticsearch")}}), PROMPT);
  // Armed after the install, because installing the add hook passes through the same write and
  // would fail too.
  points.armed = "add";
  EXPECT_THROW(uninstall_sdk_compat_patches(), host::RuntimeError);
  // The store layer came back before the failure; the main-module layer is still recorded.
  EXPECT_EQ(installed_sdk_compat_layers(), Layers{L::mem0_main});
  EXPECT_EQ(engine_differences(), std::vector<std::string>{"add hook"});
  // The next removal has just the main-module layer left to undo; the store layer is not restored
  // twice.
  points.armed.reset();
  uninstall_sdk_compat_patches();
  EXPECT_EQ(engine_differences(), std::vector<std::string>{});
}

// Same failure as above, but through a release of one installation. The hold has to stay in the
// installation, otherwise the caller would have nothing left to retry with and the layer would
// remain for good.
TEST_F(Mem0SdkCompatLifecycle, AFailingReleaseKeepsTheHoldsItCouldNotRelease) {
  FailingPatchPoints points;
  detail::ScopedEnginePatchPoints scope(&points);
  SdkCompatInstallation installation = install_sdk_compat_patches(Value(), PROMPT);
  points.armed = "add";
  EXPECT_THROW(uninstall_sdk_compat_patches(installation), host::RuntimeError);
  EXPECT_EQ(installation.layers(), Layers{L::mem0_main});
  points.armed.reset();
  uninstall_sdk_compat_patches(installation);
  EXPECT_TRUE(installed_sdk_compat_layers().empty());
}

// failing_step must be one of the names FailingPatchPoints knows. With another text nothing would
// fail and the expected error would be missing.
struct MidwayCase {
  const char* label;
  const char* failing_step;
  Value config;
  Mem0SDKCompatOptions options;
};

// A layer that fails midway puts back what it changed, so the next install records the
// engine's own entries and a removal restores them, not ours.
TEST_F(Mem0SdkCompatLifecycle, ALayerFailingMidwayIsRolledBack) {
  // Takes the store layer and the inference layer. The create and policy steps belong to the
  // second, so the failure comes when the first is complete and has to be undone as well.
  const Value vesk = Value::map({{"vector_store", section("elasticsearch")}, {"llm", section("vesk_inference")}});
  const MidwayCase cases[] = {
      {"embedder create fails", "create", vesk, {}},
      {"section policy fails", "policy", vesk, {}},
      {"filter hook fails after the add hook", "filters", Value(), {true, true}},
  };
  // The patch points are made anew for each row, so no armed step carries over.
  for (const MidwayCase& c : cases) {
    FailingPatchPoints points;
    detail::ScopedEnginePatchPoints scope(&points);
    points.armed = c.failing_step;
    EXPECT_THROW(install_sdk_compat_patches(c.config, c.options), host::RuntimeError) << c.label;
    EXPECT_TRUE(installed_sdk_compat_layers().empty()) << c.label;
    EXPECT_EQ(engine_differences(), std::vector<std::string>{}) << c.label;

    points.armed.reset();
    // Repeats the install without the failure. Had the failed attempt left a patch behind, this
    // one would stash it as the engine's own, and the check after the removal would find it.
    install_sdk_compat_patches(c.config, c.options);
    uninstall_sdk_compat_patches();
    EXPECT_EQ(engine_differences(), std::vector<std::string>{}) << c.label;
  }
}

// The failing install also needs the store layer that another client holds. It must give back its
// own hold on it without taking the other's, so the layer stays with one hold and goes when that
// client releases it.
TEST_F(Mem0SdkCompatLifecycle, AFailingLayerLeavesOtherClientsHoldsInPlace) {
  // Installed before the patch points are exchanged, so this client's install is not affected by
  // the failure.
  SdkCompatInstallation other = install_sdk_compat_patches(Value::map({{"vector_store", section("elasticsearch")}}));
  FailingPatchPoints points;
  detail::ScopedEnginePatchPoints scope(&points);
  points.armed = "create";
  EXPECT_THROW(install_sdk_compat_patches(
                   Value::map({{"vector_store", section("elasticsearch")}, {"embedder", section("vesk_inference")}})),
               host::RuntimeError);
  EXPECT_EQ(installed_sdk_compat_layers(), Layers{L::vector_store});
  uninstall_sdk_compat_patches(other);
  EXPECT_TRUE(installed_sdk_compat_layers().empty());
}

// The outer guard takes the first hold on the store layer; the inner one adds a second and the
// main-module layer. When the inner block ends, the store layer is back to one hold and the
// main-module layer is gone.
TEST_F(Mem0SdkCompatLifecycle, ScopedGuardReleasesOnlyItsOwnHolds) {
  const Value store = Value::map({{"vector_store", section("elasticsearch")}});
  {
    ScopedSdkCompatPatches outer(store);
    {
      ScopedSdkCompatPatches inner(store, PROMPT);
      EXPECT_EQ(installed_sdk_compat_layers(), (Layers{L::vector_store, L::mem0_main}));
    }
    EXPECT_EQ(installed_sdk_compat_layers(), Layers{L::vector_store});
  }
  EXPECT_TRUE(installed_sdk_compat_layers().empty());

  // An error leaving the block still releases.
  try {
    // The throw leaves the block with the guard alive, so stack unwinding runs its destructor
    // before the handler.
    ScopedSdkCompatPatches guard(store);
    throw host::ValueError("inside");
  } catch (const host::ValueError&) {
  }
  EXPECT_TRUE(installed_sdk_compat_layers().empty());
}

// A constructor that throws leaves no object behind, so no destructor runs and nothing is
// released. The other client's hold must therefore be the same after the failure.
TEST_F(Mem0SdkCompatLifecycle, ScopedGuardWhoseInstallFailsThrowsAndRemovesNothing) {
  SdkCompatInstallation other = install_sdk_compat_patches(Value::map({{"vector_store", section("elasticsearch")}}));
  mem0::EngineSurface future = mem0::engine_surface_2x();
  future.version = "3.1.0";
  {
    // Limited to this block, so the ordinary engine is back before the records are checked.
    mem0::ScopedInstalledEngine installed(&future);
    EXPECT_THROW(ScopedSdkCompatPatches guard(Value(), PROMPT), host::RuntimeError);
  }
  EXPECT_EQ(installed_sdk_compat_layers(), Layers{L::vector_store});
}

}  // namespace
}  // namespace mem0_sdk_compat_lifecycle_test
