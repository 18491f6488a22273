// The engine built through the installed patches: its store is ElasticsearchDB over the
// stand-in, and its embedder the inference-library adapter holding the very invoker given.
#include <memory>
#include <string>

#include "host/value.hpp"
#include "mem0_sdk_compat_fixture.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/mem0_engine.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"

namespace mem0_sdk_compat_engine_test {
namespace {

using namespace compat_test;
using host::Value;

using Mem0SdkCompatEngine = CompatPatchesTest;

// Builds the engine from one configuration three times: before the patches, while they are
// installed and after their removal. The first and last builds must throw ValueError; the middle
// one must yield the library's store and an embedder that shares the caller's invoker.
TEST_F(Mem0SdkCompatEngine, EngineBuildsTheLibrarysStoreAndEmbedderThroughThePatches) {
  test_support::mem0_engine::EngineHarness h;
  // Declared before the engine built below, so it is destroyed after it and the store's host
  // outlives the store.
  test_support::ElasticsearchServer server;
  auto invoker = std::make_shared<test_support::FakeEMInvoker>();
  Value config = h.config();
  // Replaces two sections of the harness configuration and leaves the others as they come.
  config["vector_store"] = Value::map(
      {{"provider", "elasticsearch"},
       {"config", Value::map({{"host", server.base_url()}, {"collection_name", "memories"}, {"embedding_model_dims", 2}})}});
  config["embedder"] = Value::map({{"provider", "vesk_inference"}, {"config", Value::map({{"em_invoker", Value(invoker)}})}});

  // Unpatched, the engine knows neither provider.
  EXPECT_THROW(mem0::AsyncMemory::from_config(config), host::ValueError);

  SdkCompatInstallation installation = install_sdk_compat_patches(config, std::nullopt);
  auto memory = mem0::AsyncMemory::from_config(config);

  // The cast gives null for a store of another class, so this checks the concrete type.
  EXPECT_NE(std::dynamic_pointer_cast<ElasticsearchDB>(memory->vector_store()), nullptr);
  auto embedder = std::dynamic_pointer_cast<Mem0VeskInferenceEmbedder>(memory->embedding_model());
  // Stops here on null, because the next line dereferences the embedder.
  ASSERT_NE(embedder, nullptr);
  EXPECT_EQ(embedder->em_invoker().as_object(), invoker);

  // The engine built above is still alive; the check that follows concerns new builds.
  uninstall_sdk_compat_patches(installation);
  EXPECT_THROW(mem0::AsyncMemory::from_config(config), host::ValueError);
}

}  // namespace
}  // namespace mem0_sdk_compat_engine_test
