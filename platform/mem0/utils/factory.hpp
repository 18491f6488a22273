// The engine's factories: provider names resolved through replaceable registries to class
// paths, class paths resolved to classes through the class registry.
//
//   auto store = mem0::VectorStoreFactory::create("memory", options);
//   auto previous = mem0::VectorStoreFactory::provider_to_class().get("elasticsearch");  // read
//   mem0::VectorStoreFactory::provider_to_class().set("elasticsearch", "app.stores.EsStore");
//   mem0::register_class("app.stores.EsStore", mem0::VectorStoreClass(make_es_store));
//   ... put back: previous ? set("elasticsearch", *previous) : erase("elasticsearch")
//
// Registry entries: VectorStoreFactory and EmbedderFactory map a provider to a class path
// (text); LlmFactory maps a provider to a class path or to the pair [class path,
// configuration class (an LlmConfigClass object)]. Built in: vector store "memory"
// ("mem0.vector_stores.memory.MemoryVectorStore"), language model "openai"
// (["mem0.llms.openai.OpenAILLM", OpenAIConfig's class]) and embedder "openai"
// ("mem0.embeddings.openai.OpenAIEmbedding"). There is no built-in "elasticsearch" store.
//
// EmbedderFactory::create goes through a replaceable create function (get_create /
// set_create / default_create), which is how embedder construction can be taken over for one
// provider and handed back.
//
// Errors: host::ValueError "Unsupported VectorStore provider: <p>" / "Unsupported Llm
// provider: <p>" / "Unsupported Embedder provider: <p>" for a provider without an entry (or an
// empty one); host::ImportError "No class registered under '<path>'" from load_class;
// host::TypeError for a registry entry or a class of the wrong shape, and the configuration
// classes' own TypeError for unknown settings.
// NOTE: registries and hooks are process-wide and thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/value.hpp"
// The configurations are complete here, not only declared: forming an EngineClass checks
// whether a host::Value converts from a shared_ptr to each, and that check, made on a type
// only declared, stays false for the rest of the translation unit (a unity batch included).
#include "mem0/configs/embeddings.hpp"
#include "mem0/configs/llms.hpp"

namespace mem0 {

class VectorStoreBase;
class LLMBase;
class EmbeddingBase;

// A provider-name registry. get() tells an absent entry (nothing) from a present null one.
class ProviderRegistry {
 public:
  ProviderRegistry() = default;
  explicit ProviderRegistry(host::Value::Map entries);

  std::optional<host::Value> get(std::string_view provider) const;
  bool contains(std::string_view provider) const;
  void set(std::string provider, host::Value entry);
  // Removes the entry; returns whether it was present.
  bool erase(std::string_view provider);
  std::vector<std::string> providers() const;

 private:
  mutable std::mutex _mutex;
  host::Value::Map _entries;
};

// Classes the engine builds by path.
using VectorStoreClass = std::function<std::shared_ptr<VectorStoreBase>(const host::Value& options)>;
using LlmClass = std::function<std::shared_ptr<LLMBase>(std::shared_ptr<BaseLlmConfig> config)>;
using EmbedderClass = std::function<std::shared_ptr<EmbeddingBase>(std::shared_ptr<BaseEmbedderConfig> config)>;
using EngineClass = std::variant<VectorStoreClass, LlmClass, EmbedderClass>;

// Registers (or replaces) the class under a dotted path.
void register_class(std::string path, EngineClass cls);
// Removes it; returns whether it was registered.
bool unregister_class(std::string_view path);
// The class registered under `path`. Throws host::ImportError "No class registered under
// '<path>'".
EngineClass load_class(std::string_view path);

struct VectorStoreFactory {
  static ProviderRegistry& provider_to_class();
  // Builds the store of `provider_name` with `config` as its named options (a map or null).
  static std::shared_ptr<VectorStoreBase> create(std::string_view provider_name, const host::Value& config);
};

struct LlmFactory {
  static ProviderRegistry& provider_to_class();
  // Builds the language model of `provider_name`. `config` is a map of settings (given to the
  // entry's configuration class, BaseLlmConfig when the entry is a plain path), a
  // BaseLlmConfig object used as it is, or null for defaults. Calls _validate_config() on it.
  static std::shared_ptr<LLMBase> create(std::string_view provider_name, const host::Value& config);
};

struct EmbedderFactory {
  using CreateFn = std::function<std::shared_ptr<EmbeddingBase>(
      std::string_view provider_name, const host::Value& config, const host::Value& vector_config)>;

  static ProviderRegistry& provider_to_class();
  // Calls the create function in force.
  static std::shared_ptr<EmbeddingBase> create(std::string_view provider_name, const host::Value& config,
                                               const host::Value& vector_config = host::Value());
  static CreateFn get_create();
  static void set_create(CreateFn create);
  // The engine's own create: the entry's class built with a BaseEmbedderConfig made from
  // `config` (a map of its settings, or a BaseEmbedderConfig object used as it is); when the
  // settings give no embedding_dims, the vector store's "embedding_model_dims" fills it.
  static std::shared_ptr<EmbeddingBase> default_create(std::string_view provider_name, const host::Value& config,
                                                       const host::Value& vector_config);
};

}  // namespace mem0
