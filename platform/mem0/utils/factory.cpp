/*
 * Turns a provider name and a configuration into a vector store, language model or embedder. Two
 * lookups lead there: the factory's own registry maps the provider to an entry holding a class
 * path, and a shared class registry maps that path to a typed constructor function. Both tables
 * can change at run time, each behind its own lock, and instances are constructed after those
 * locks are released. Embedder creation first goes through a replaceable function, whose default
 * performs the same two lookups.
 */
#include "mem0/utils/factory.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "host/errors.hpp"
#include "mem0/embeddings/openai.hpp"
#include "mem0/llms/openai.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace mem0 {
namespace {

constexpr std::string_view MEMORY_STORE_PATH = "mem0.vector_stores.memory.MemoryVectorStore";
constexpr std::string_view OPENAI_LLM_PATH = "mem0.llms.openai.OpenAILLM";
constexpr std::string_view OPENAI_EMBEDDER_PATH = "mem0.embeddings.openai.OpenAIEmbedding";

struct ClassRegistry {
  std::mutex mutex;
  // The transparent comparator lets a string_view be looked up without building a std::string.
  std::map<std::string, EngineClass, std::less<>> classes;
};

ClassRegistry& class_registry() {
  // The initialiser runs once even when first callers race, so the built-in classes are in place
  // before register_class can reach the map, and a registration under one of their paths replaces
  // the built-in.
  static ClassRegistry* registry = [] {
    auto* built = new ClassRegistry;  // never destroyed: factories may run during exit
    built->classes.emplace(std::string(MEMORY_STORE_PATH), VectorStoreClass([](const host::Value& options) {
                             return std::static_pointer_cast<VectorStoreBase>(
                                 MemoryVectorStore::from_options(options));
                           }));
    built->classes.emplace(std::string(OPENAI_LLM_PATH), LlmClass([](std::shared_ptr<BaseLlmConfig> config) {
                             return std::static_pointer_cast<LLMBase>(
                                 std::make_shared<OpenAILLM>(std::move(config)));
                           }));
    built->classes.emplace(std::string(OPENAI_EMBEDDER_PATH),
                           EmbedderClass([](std::shared_ptr<BaseEmbedderConfig> config) {
                             return std::static_pointer_cast<EmbeddingBase>(
                                 std::make_shared<OpenAIEmbedding>(std::move(config)));
                           }));
    return built;
  }();
  return *registry;
}

// The non-empty entry of `provider`, or ValueError "Unsupported <kind> provider: <p>".
host::Value entry_of(const ProviderRegistry& registry, std::string_view kind, std::string_view provider) {
  std::optional<host::Value> entry = registry.get(provider);
  // Null and empty-text entries count as unsupported, so set() can switch a provider off without
  // erasing it; contains() and providers() still report the name.
  const bool empty = !entry || entry->is_null() || (entry->is_string() && entry->as_string().empty());
  if (empty) throw host::ValueError("Unsupported " + std::string(kind) + " provider: " + std::string(provider));
  return *entry;
}

// Narrows a registered class to the kind the caller needs. An unregistered path raises ImportError
// from load_class(), while a path registered for another kind, such as OPENAI_LLM_PATH in a vector
// store entry, raises TypeError.
template <class Class>
Class load_as(const host::Value& path, std::string_view what) {
  if (!path.is_string()) throw host::TypeError(std::string(what) + " entries must be class paths");
  EngineClass cls = load_class(path.as_string());
  if (auto* typed = std::get_if<Class>(&cls)) return *typed;
  throw host::TypeError("'" + path.as_string() + "' is not a " + std::string(what) + " class");
}

// Null means no settings and yields the shared empty map. The result is a reference, so use it
// only while `config` is alive.
const host::Value::Map& settings_of(const host::Value& config, std::string_view what) {
  static const host::Value::Map empty;
  if (config.is_null()) return empty;
  if (!config.is_map()) throw host::TypeError(std::string(what) + " config must be a mapping or a configuration");
  return config.as_map();
}

std::mutex& create_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold create_mutex() while touching the slot, and take the function out before calling it.
EmbedderFactory::CreateFn& create_slot() {
  static EmbedderFactory::CreateFn create = &EmbedderFactory::default_create;
  return create;
}

}  // namespace

ProviderRegistry::ProviderRegistry(host::Value::Map entries) : _entries(std::move(entries)) {}

std::optional<host::Value> ProviderRegistry::get(std::string_view provider) const {
  std::lock_guard lock(_mutex);
  const host::Value* entry = _entries.find(provider);
  if (entry == nullptr) return std::nullopt;
  // Copied while still locked, because the pointer from find() could dangle once another thread
  // changes the map.
  return *entry;
}

bool ProviderRegistry::contains(std::string_view provider) const {
  std::lock_guard lock(_mutex);
  return _entries.contains(provider);
}

void ProviderRegistry::set(std::string provider, host::Value entry) {
  std::lock_guard lock(_mutex);
  _entries.insert_or_assign(std::move(provider), std::move(entry));
}

bool ProviderRegistry::erase(std::string_view provider) {
  std::lock_guard lock(_mutex);
  return _entries.erase(provider);
}

std::vector<std::string> ProviderRegistry::providers() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> names;
  for (const auto& [name, entry] : _entries) names.push_back(name);
  return names;
}

void register_class(std::string path, EngineClass cls) {
  ClassRegistry& registry = class_registry();
  std::lock_guard lock(registry.mutex);
  registry.classes.insert_or_assign(std::move(path), std::move(cls));
}

bool unregister_class(std::string_view path) {
  ClassRegistry& registry = class_registry();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.classes.find(path);
  if (found == registry.classes.end()) return false;
  registry.classes.erase(found);
  return true;
}

// Returning by value lets the lock go before the caller constructs anything, so a constructor may
// itself register or load classes without deadlocking on this non-recursive mutex.
EngineClass load_class(std::string_view path) {
  ClassRegistry& registry = class_registry();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.classes.find(path);
  if (found == registry.classes.end()) {
    throw host::ImportError("No class registered under '" + std::string(path) + "'");
  }
  return found->second;
}

ProviderRegistry& VectorStoreFactory::provider_to_class() {
  // Held through a pointer that is never deleted, so the registry stays usable during process
  // exit.
  static ProviderRegistry* registry =
      new ProviderRegistry(host::Value::Map{{"memory", std::string(MEMORY_STORE_PATH)}});
  return *registry;
}

std::shared_ptr<VectorStoreBase> VectorStoreFactory::create(std::string_view provider_name,
                                                            const host::Value& config) {
  const host::Value entry = entry_of(provider_to_class(), "VectorStore", provider_name);
  // The class receives `config` as given; unlike the other two factories, nothing here checks that
  // it is a mapping.
  return load_as<VectorStoreClass>(entry, "vector store")(config);
}

ProviderRegistry& LlmFactory::provider_to_class() {
  static ProviderRegistry* registry = new ProviderRegistry(host::Value::Map{
      {"openai", host::Value::list({std::string(OPENAI_LLM_PATH), openai_config_class()})}});
  return *registry;
}

std::shared_ptr<LLMBase> LlmFactory::create(std::string_view provider_name, const host::Value& config) {
  const host::Value entry = entry_of(provider_to_class(), "Llm", provider_name);
  host::Value path = entry;
  // Used when the entry is a bare class path; a two-element entry brings its own configuration
  // class, as the built-in "openai" one does.
  std::shared_ptr<LlmConfigClass> config_class = base_llm_config_class();
  if (entry.is_list()) {
    // The size test comes first, so at(1) is reached only for a list of exactly two.
    if (entry.size() != 2 || !entry.at(1).as_object<LlmConfigClass>()) {
      throw host::TypeError("Llm entries must be a class path or [class path, configuration class]");
    }
    path = entry.at(0);
    config_class = entry.at(1).as_object<LlmConfigClass>();
  }
  std::shared_ptr<BaseLlmConfig> llm_config = config.as_object<BaseLlmConfig>();
  // A ready configuration object is used as it is, and the entry's configuration class then plays
  // no part.
  if (!llm_config) llm_config = config_class->create(settings_of(config, "Llm"));
  std::shared_ptr<LLMBase> llm = load_as<LlmClass>(path, "language model")(std::move(llm_config));
  // Runs before the instance is handed out: if validation throws, the caller gets no model and the
  // shared pointer releases it.
  llm->_validate_config();
  return llm;
}

ProviderRegistry& EmbedderFactory::provider_to_class() {
  static ProviderRegistry* registry =
      new ProviderRegistry(host::Value::Map{{"openai", std::string(OPENAI_EMBEDDER_PATH)}});
  return *registry;
}

std::shared_ptr<EmbeddingBase> EmbedderFactory::create(std::string_view provider_name, const host::Value& config,
                                                       const host::Value& vector_config) {
  // The function is called without create_mutex() held, so a replacement may call get_create() or
  // set_create() itself.
  const CreateFn create = get_create();
  return create(provider_name, config, vector_config);
}

EmbedderFactory::CreateFn EmbedderFactory::get_create() {
  std::lock_guard lock(create_mutex());
  return create_slot();
}

void EmbedderFactory::set_create(CreateFn create) {
  std::lock_guard lock(create_mutex());
  create_slot() = std::move(create);
}

// Goes straight to the registries and not through create(), so a replacement can delegate here
// without recursing into itself.
std::shared_ptr<EmbeddingBase> EmbedderFactory::default_create(std::string_view provider_name,
                                                               const host::Value& config,
                                                               const host::Value& vector_config) {
  const host::Value entry = entry_of(provider_to_class(), "Embedder", provider_name);
  std::shared_ptr<BaseEmbedderConfig> embedder_config = config.as_object<BaseEmbedderConfig>();
  if (!embedder_config) {
    embedder_config = BaseEmbedderConfig::from_kwargs(settings_of(config, "Embedder"));
    const host::Value* dims = vector_config.is_map() ? vector_config.find("embedding_model_dims") : nullptr;
    // The vector store's size only fills a gap: with 1536 there, an embedder without dimensions
    // gets 1536, while one configured with 256 keeps 256. A non-integer value is ignored, and a
    // ready configuration object never reaches this step.
    if (!embedder_config->embedding_dims && dims != nullptr && dims->is_int()) {
      embedder_config->embedding_dims = dims->as_int();
    }
  }
  return load_as<EmbedderClass>(entry, "embedder")(std::move(embedder_config));
}

}  // namespace mem0
