/*
 * Builds the read-only catalogue of engine patches that get_mem0_sdk_patch_manifest hands out. The
 * records are written out by hand in build_manifest, and _compatibility_note gives each the same
 * version statement followed by its own requirement. The list is made on the first request and
 * shared by all later ones. Nothing here looks at the engine, so the texts have to be kept in step
 * with the patches by hand.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_manifest.hpp"

#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_version.hpp"

namespace vesk_memory::clients {
namespace {

// The records are filled by position: patch_id, purpose, patched_surface, install_condition,
// compatibility, upstream_path. All six fields are strings, so two swapped texts would still
// compile and only show up to a reader.
std::vector<Mem0SDKPatchDocumentation> build_manifest() {
  // Shared by the factory and configuration records, which apply when either section names the
  // provider. The embedder creation record spells out its narrower condition itself.
  const std::string vesk_inference_condition = "llm.provider == 'vesk_inference' or embedder.provider == 'vesk_inference'";
  return {
      {"elasticsearch-vector-factory",
       "Route Mem0's Elasticsearch vector-store provider to the local adapter that matches vesk-memory filter, sorting, "
       "and read-after-write behavior.",
       "mem0.utils.factory.VectorStoreFactory.provider_to_class['elasticsearch']",
       "vector_store.provider == 'elasticsearch' or memory_store.provider == 'elasticsearch'",
       _compatibility_note("Requires VectorStoreFactory.provider_to_class to remain a mutable mapping."),
       "Candidate for upstreaming as provider-level extension hooks or configurable class registration in Mem0."},
      {"vesk-inference-factories",
       "Register local LLM and embedding adapters so Mem0 can instantiate vesk_inference-backed runtime objects.",
       "LlmFactory.provider_to_class['vesk_inference'] and EmbedderFactory.provider_to_class['vesk_inference']",
       vesk_inference_condition,
       _compatibility_note("Requires LlmFactory and EmbedderFactory provider_to_class mappings."),
       "Candidate for upstreaming as a public provider-registration API, avoiding direct factory mutation."},
      {"vesk-inference-memory-config",
       "Allow Mem0 MemoryConfig validation to accept provider='vesk_inference' and preserve non-standard invoker config "
       "objects.",
       "mem0.configs.base.MemoryConfig and mem0.memory.main.MemoryConfig", vesk_inference_condition,
       _compatibility_note("Requires MemoryConfig to expose llm and embedder model fields."),
       "Candidate for upstreaming as pluggable provider validation or a relaxed custom-provider config path."},
      {"vesk-inference-embedder-create",
       "Bypass Mem0's default embedder config coercion for vesk_inference so em_invoker objects survive creation.",
       "mem0.utils.factory.EmbedderFactory.create", "embedder.provider == 'vesk_inference'",
       _compatibility_note("Requires EmbedderFactory.create(provider_name, config, vector_config)."),
       "Candidate for upstreaming as provider-specific config construction in EmbedderFactory."},
      {"custom-fact-extraction-prompt",
       "Mirror the local edited-main behavior that stores a custom fact-extraction prompt before Memory.add runs.",
       "mem0.memory.main.Memory.add and mem0.memory.main.AsyncMemory.add",
       "Mem0SDKCompatOptions.enable_custom_fact_extraction_prompt is true",
       _compatibility_note("Requires current Memory.add and AsyncMemory.add keyword-only signatures."),
       "Candidate for upstreaming as first-class custom prompt support on Memory.add."},
      {"nested-metadata-filters",
       "Mirror the local edited-main behavior that flattens nested metadata filters and preserves AND/OR/NOT clauses.",
       "Memory._process_metadata_filters and AsyncMemory._process_metadata_filters",
       "Mem0SDKCompatOptions.enable_nested_metadata_filters is true",
       _compatibility_note("Requires _process_metadata_filters(self, metadata_filters) on sync and async Memory classes."),
       "Candidate for upstreaming as native nested metadata filter parsing in Mem0."},
  };
}

}  // namespace

// Takes the versions from the shared constants, so changing those updates the note of every record
// at once.
std::string _compatibility_note(const std::string& requirement) {
  // Starting from a std::string makes each + a string concatenation; two plain character pointers
  // could not be added.
  return std::string("Supported for mem0ai ") + SUPPORTED_MEM0AI_VERSION_RANGE + "; validated with " +
         VALIDATED_MEM0AI_VERSION + ". " + requirement;
}

const std::vector<Mem0SDKPatchDocumentation>& get_mem0_sdk_patch_manifest() {
  // A function-local static is initialised once even when several threads make the first call, and
  // the returned reference stays valid until the program shuts down. If building throws, the next
  // call tries again.
  static const std::vector<Mem0SDKPatchDocumentation> manifest = build_manifest();
  return manifest;
}

}  // namespace vesk_memory::clients
