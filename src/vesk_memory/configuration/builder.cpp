/*
 * Collects the sections and backend options of a memory configuration in two working maps and
 * turns them into an independent configuration object. The section builders refer back to their
 * root and write through its setters, which clone a value before storing it. build() goes through
 * build_config(), which checks section names, fills gaps from the environment and then tests
 * completeness; that order decides which error a host sees first. The filling writes into the
 * working payload itself, so a section taken from the environment counts as set in later builds.
 */
#include "vesk_memory/configuration/builder.hpp"

#include <utility>

#include "host/errors.hpp"
#include "vesk_memory/configuration/shared.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::builder {

// The section builders are declared before the payload members and so are constructed first: their
// constructors may keep the reference to this root but must not write through it yet.
MemoryManagerConfigBuilder::MemoryManagerConfigBuilder()
    : memory_store(*this),
      embedding(*this),
      llm(*this),
      reranker(*this),
      guardrail(*this),
      knowledge_graph(*this),
      _config(host::Value::Map{}),
      _backend_key(str(MemoryProviderType::MEM0)),
      _backend_options(default_resolver::build_default_backend_options()) {}

// Each section builder is bound afresh to the new object; one moved over from `other` would go on
// writing into the old root.
MemoryManagerConfigBuilder::MemoryManagerConfigBuilder(MemoryManagerConfigBuilder&& other) noexcept
    : memory_store(*this),
      embedding(*this),
      llm(*this),
      reranker(*this),
      guardrail(*this),
      knowledge_graph(*this),
      _config(std::move(other._config)),
      _backend_key(std::move(other._backend_key)),
      _backend_options(std::move(other._backend_options)) {}

// The section builders need no assignment, as they already refer to this object. The self-check
// matters because moving a map or string onto itself may lose its content.
MemoryManagerConfigBuilder& MemoryManagerConfigBuilder::operator=(MemoryManagerConfigBuilder&& other) noexcept {
  if (this == &other) return *this;
  _config = std::move(other._config);
  _backend_key = std::move(other._backend_key);
  _backend_options = std::move(other._backend_options);
  return *this;
}

MemoryManagerConfigBuilder& MemoryManagerConfigBuilder::conversation_store_path(
    std::string_view conversation_store_path) {
  std::string path = validate_conversation_store_path(host::Value(conversation_store_path));
  _backend_options.as_map().insert_or_assign(
      std::string(default_resolver::CONVERSATION_STORE_PATH_BACKEND_OPTION_KEY), std::move(path));
  return *this;
}

host::Value MemoryManagerConfigBuilder::build_config() {
  // Before the environment is read: a misspelt section leaves the one meant unset, and the
  // variable that section would need is not what the host should be told about.
  refuse_unknown_section_names(_config);
  _apply_default_sections_from_env();
  std::string missing;
  // Every gap is collected before throwing, so one message can name several, as in "embedding,
  // llm".
  for (const std::string& section : CONFIG_KEYS.required_sections()) {
    if (_config.contains(section)) continue;
    if (!missing.empty()) missing += ", ";
    missing += section;
  }
  if (!missing.empty()) {
    throw host::ValueError("Missing required memory config sections: " + missing);
  }
  return clone_memory_config_payload(_config);
}

MemoryManagerConfig MemoryManagerConfigBuilder::build() {
  host::Value config = build_config();
  // The constructor clones both maps it is given, so later changes to `_backend_options` here do
  // not reach the result.
  return MemoryManagerConfig(config, _backend_key, _backend_options);
}

MemoryManagerConfigBuilder& MemoryManagerConfigBuilder::set_provider_config(
    std::string_view section, std::string_view provider, host::Value config) {
  host::Value entry = host::Value::map({{"provider", provider}, {"config", std::move(config)}});
  // Stored last, so a failing clone leaves the earlier section in place.
  _config.as_map().insert_or_assign(std::string(section),
                                    clone_memory_config_section(section, std::move(entry)));
  return *this;
}

MemoryManagerConfigBuilder& MemoryManagerConfigBuilder::set_backend_option(std::string_view key,
                                                                           host::Value value) {
  // The clone is finished before the map is touched, so a throw while cloning keeps the old
  // option.
  _backend_options.as_map().insert_or_assign(std::string(key),
                                             clone_memory_config_section(key, std::move(value)));
  return *this;
}

MemoryManagerConfigBuilder& MemoryManagerConfigBuilder::merge_backend_option(
    std::string_view key, const host::Value& value) {
  // An earlier value that is not a map is dropped, not merged into.
  const host::Value* current = _backend_options.find(key);
  // An absent option is still merged into an empty map rather than stored directly, so that a
  // `value` that is not a map is refused in both cases.
  host::Value merged = current != nullptr && current->is_map()
                           ? deep_merge_dicts(*current, value)
                           : deep_merge_dicts(host::Value(host::Value::Map{}), value);
  _backend_options.as_map().insert_or_assign(std::string(key),
                                             clone_memory_config_section(key, std::move(merged)));
  return *this;
}

void MemoryManagerConfigBuilder::_apply_default_sections_from_env() {
  struct DefaultSection {
    const std::string& key;
    const std::string& provider;
    // Held as a function pointer so that the environment is read only once the section is found
    // unset.
    host::Value (*read_settings)();
    const char* ways_without;  // how a host sets the section instead
  };
  // Row order decides which failure is reported: with nothing set, the memory store's settings are
  // read before the embedding's.
  const DefaultSection defaults[] = {
      {CONFIG_KEYS.memory_store, PROVIDERS.elasticsearch, &build_default_elasticsearch_config,
       "builder.memory_store.register_(...) (the embedded \"memory\" store needs no variable) or "
       "builder.memory_store.elasticsearch(...)"},
      {CONFIG_KEYS.embedding, PROVIDERS.vesk_inference, &build_default_openai_embedding_config,
       "builder.embedding.register_(invoker, {.embedding_dims = ...}), for instance with a "
       "vesk_inference::HashingEMInvoker that needs no service"},
      {CONFIG_KEYS.llm, PROVIDERS.vesk_inference, &build_default_openai_llm_config,
       "builder.llm.no_model() to go without a language model (adds then pass .infer = false), or "
       "builder.llm.register_(invoker)"},
  };
  for (const DefaultSection& section : defaults) {
    // Presence alone counts: any entry under the key, whatever it holds, is a set section.
    if (_config.contains(section.key)) continue;
    host::Value settings;
    // Only the reader runs inside the try, so an error from storing the section is not reported as
    // an environment problem.
    try {
      settings = section.read_settings();
    } catch (const host::ValueError& error) {
      // The variable's reader says which variable; the host also needs to know which section
      // wanted it and how to set that section without the environment.
      throw host::ValueError("the " + section.key + " section is not set, so it is read from the environment: " +
                             error.message() + "; set it with " + section.ways_without);
    }
    // If the store is filled here and the embedding then fails, the next build skips the store and
    // resumes at the embedding.
    set_provider_config(section.key, section.provider, std::move(settings));
  }
}

}  // namespace vesk_memory::builder
