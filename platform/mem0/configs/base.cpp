/*
 * Turns the engine's native mapping into a MemoryConfig and keeps the process-wide policy that
 * checks its "llm" and "embedder" sections. validate() refuses unsupported root keys first, then
 * splits each section into provider and payload, has the payload checked, and reads the remaining
 * fields. It works on its own copy of the policy, so a replacement made meanwhile does not touch a
 * validation already past that point. The first refused value throws, so the caller never gets a
 * partly filled configuration.
 */
#include "mem0/configs/base.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"

namespace mem0 {
namespace {

// A function-local static is built on first use, under the language's own lock, so the policy can
// be read even while other static objects are still being set up.
std::mutex& policy_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to the shared policy itself: hold policy_mutex() for as long as the
// reference is used.
MemoryConfigSectionPolicy& policy_slot() {
  static MemoryConfigSectionPolicy policy = MemoryConfig::default_section_policy();
  return policy;
}

host::Value config_mapping(std::string_view section, const host::Value& config) {
  if (config.is_null()) return host::Value::Map{};
  if (!config.is_map()) throw host::in_own_words(host::ValueError(std::string(section) + " config must be a mapping"));
  return config;
}

// The returned function owns both texts, so it stays valid after this call and in every copy of
// the policy. The provider is checked before the payload: "foo" gives "Unsupported LLM provider:
// foo" even when its config is malformed too, and an absent provider is shown as "None".
SectionConfigValidator engine_validator(std::string section, std::string message_prefix) {
  return [section = std::move(section), message_prefix = std::move(message_prefix)](
             const std::optional<std::string>& provider, const host::Value& config) {
    if (!provider || *provider != "openai") {
      throw host::in_own_words(host::ValueError(message_prefix + (provider ? *provider : std::string("None"))));
    }
    return config_mapping(section, config);
  };
}

// A missing key and an explicit null both come back as nothing, so {"history_db_path": null} keeps
// ":memory:". An empty text is still a text and is returned as one.
std::optional<std::string> optional_text(const host::Value::Map& root, std::string_view key) {
  const host::Value* value = root.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw host::in_own_words(host::TypeError(std::string(key) + " must be a text"));
  return value->as_string();
}

// A section mapping's provider and raw payload; the section is the default when absent.
std::pair<std::optional<std::string>, host::Value> read_section(const host::Value::Map& root,
                                                                std::string_view key,
                                                                const std::string& default_provider) {
  const host::Value* section = root.find(key);
  // No section means the default provider with a null payload, which config_mapping later turns
  // into an empty mapping. A section without "provider" keeps the default too, so the provider
  // returned here always holds a text and validate() may dereference it.
  if (section == nullptr || section->is_null()) return {default_provider, host::Value()};
  if (!section->is_map()) throw host::in_own_words(host::ValueError(std::string(key) + " must be a mapping with a provider"));
  std::optional<std::string> provider = default_provider;
  host::Value payload;
  for (const auto& [name, value] : section->as_map()) {
    if (name == "provider") {
      if (!value.is_string()) throw host::in_own_words(host::ValueError(std::string(key) + ".provider must be a text"));
      provider = value.as_string();
    } else if (name == "config") {
      payload = value;
    } else {
      throw host::in_own_words(host::ValueError("Unsupported key in the " + std::string(key) + " section: '" + name + "'"));
    }
  }
  return {provider, payload};
}

}  // namespace

MemoryConfigSectionPolicy MemoryConfig::default_section_policy() {
  return {engine_validator("llm", "Unsupported LLM provider: "),
          engine_validator("embedder", "Unsupported embedding provider: ")};
}

MemoryConfigSectionPolicy MemoryConfig::get_section_policy() {
  std::lock_guard lock(policy_mutex());
  return policy_slot();
}

void MemoryConfig::set_section_policy(MemoryConfigSectionPolicy policy) {
  std::lock_guard lock(policy_mutex());
  policy_slot() = std::move(policy);
}

MemoryConfig MemoryConfig::validate(const host::Value& config, const EngineSurface& surface) {
  MemoryConfig result;
  if (config.is_null()) return result;
  if (!config.is_map()) throw host::in_own_words(host::TypeError("The engine configuration must be a mapping"));
  const host::Value::Map& root = config.as_map();
  // Runs before the sections are read, so a misspelt key is reported ahead of errors inside them.
  for (const auto& [key, value] : root) {
    const auto& fields = surface.memory_config_fields;
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
      throw host::in_own_words(host::ValueError("Unsupported configuration key for engine " + surface.version + ": '" + key + "'"));
    }
  }

  // Copied under the lock and called after it is released: a validator may itself get or set the
  // policy without deadlocking on the non-recursive mutex.
  const MemoryConfigSectionPolicy policy = get_section_policy();
  auto [store_provider, store_payload] = read_section(root, "vector_store", result.vector_store.provider);
  // The store's provider does not go through the policy: any text is accepted here, and only the
  // shape of its config is checked.
  result.vector_store = {*store_provider, config_mapping("vector_store", store_payload)};
  auto [llm_provider, llm_payload] = read_section(root, "llm", result.llm.provider);
  result.llm = {*llm_provider, policy.llm(llm_provider, llm_payload)};
  auto [embedder_provider, embedder_payload] = read_section(root, "embedder", result.embedder.provider);
  result.embedder = {*embedder_provider, policy.embedder(embedder_provider, embedder_payload)};

  if (auto path = optional_text(root, "history_db_path")) result.history_db_path = *path;
  result.version = optional_text(root, "version");
  if (const host::Value* reranker = root.find("reranker")) result.reranker = *reranker;
  result.custom_instructions = optional_text(root, "custom_instructions");
  result.custom_fact_extraction_prompt = optional_text(root, "custom_fact_extraction_prompt");
  result.custom_update_memory_prompt = optional_text(root, "custom_update_memory_prompt");

  const host::Value* graph_store = root.find("graph_store");
  const host::Value* enable_graph = root.find("enable_graph");
  // Matters only for a profile that lists these keys, since the loop above has already refused
  // them for the others.
  if ((graph_store != nullptr && host::truthy(*graph_store)) ||
      (enable_graph != nullptr && host::truthy(*enable_graph))) {
    throw host::in_own_words(host::ValueError("This engine has no graph store: remove graph_store and enable_graph"));
  }
  return result;
}

}  // namespace mem0
