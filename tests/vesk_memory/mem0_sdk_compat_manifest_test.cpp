// The patch manifest: six fixed records in install order.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mem0/surface.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_manifest.hpp"

namespace {

using namespace vesk_memory::clients;

// Walks the manifest beside two parallel arrays, so index i must mean the same patch in ids,
// requirements and the manifest. Adding or moving a patch means changing both arrays and the
// expected size together.
TEST(Mem0SdkCompatManifest, SixEntriesInInstallOrderWithTheirNotes) {
  mem0::ScopedInstalledEngine none(nullptr);  // reading it needs no engine
  const auto& manifest = get_mem0_sdk_patch_manifest();
  const std::string ids[] = {"elasticsearch-vector-factory",   "vesk-inference-factories",
                             "vesk-inference-memory-config",   "vesk-inference-embedder-create",
                             "custom-fact-extraction-prompt",  "nested-metadata-filters"};
  const std::string requirements[] = {
      "Requires VectorStoreFactory.provider_to_class to remain a mutable mapping.",
      "Requires LlmFactory and EmbedderFactory provider_to_class mappings.",
      "Requires MemoryConfig to expose llm and embedder model fields.",
      "Requires EmbedderFactory.create(provider_name, config, vector_config).",
      "Requires current Memory.add and AsyncMemory.add keyword-only signatures.",
      "Requires _process_metadata_filters(self, metadata_filters) on sync and async Memory classes.",
  };
  // Must stop the test on a mismatch: the loop runs to manifest.size() and indexes arrays of six,
  // so a seventh record would read past their end.
  ASSERT_EQ(manifest.size(), 6u);
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    EXPECT_EQ(manifest[i].patch_id, ids[i]);
    // Each record repeats the same support sentence before its own requirement, so a new version
    // range has to reach all six.
    EXPECT_EQ(manifest[i].compatibility,
              "Supported for mem0ai >=0.1.117,<3.0.0; validated with 2.0.1. " + requirements[i]);
  }
  EXPECT_EQ(manifest[1].install_condition, "llm.provider == 'vesk_inference' or embedder.provider == 'vesk_inference'");
  EXPECT_EQ(manifest[2].install_condition, manifest[1].install_condition);
  EXPECT_EQ(manifest[0].install_condition,
            "vector_store.provider == 'elasticsearch' or memory_store.provider == 'elasticsearch'");
  EXPECT_EQ(manifest[3].patched_surface, "mem0.utils.factory.EmbedderFactory.create");
  EXPECT_EQ(manifest[5].upstream_path, "Candidate for upstreaming as native nested metadata filter parsing in Mem0.");
  // Compares addresses, not contents: a second call has to return the same object rather than a
  // rebuilt one.
  EXPECT_EQ(&get_mem0_sdk_patch_manifest(), &manifest);
}

}  // namespace
