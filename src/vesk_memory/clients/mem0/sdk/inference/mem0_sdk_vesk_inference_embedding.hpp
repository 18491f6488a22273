// Mem0VeskInferenceEmbedder: the memory engine's embedder over an embedding invoker of the
// maker's inference library. The engine calls embed() synchronously; the invoker's task runs on
// the shared background loop and its answer is reduced to one vector.
//
//   auto config = VeskInferenceEmbedderConfig::from_kwargs(
//       host::Value::map({{"em_invoker", host::Value(invoker)}, {"invoke_kwargs", host::Value::map({{"dimensions", 8}})}}).as_map());
//   Mem0VeskInferenceEmbedder embedder(config);
//   std::vector<float> v = embedder.embed("likes tea");
//
// Each embed() makes one invoke(content, per-call mapping) with the adapter's own copy of
// invoke_kwargs made at construction (none when empty). The engine awaits the call from its own
// loop instead (embed_on_loop), with the same call and the same reading of its answer: an
// invoker that computes locally (BaseEMInvoker::computes_locally) right there, any other on the
// background loop, holding no thread while it answers. Errors: host::ValueError
// "`em_invoker` parameter is required" at construction; "em_invoker must expose a callable
// 'invoke' method" at embed() for an object that is not an embedding invoker; the invoker's
// and the normaliser's errors unchanged.
// NOTE: no lock and no state changed after construction: safe from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/configs/embeddings.hpp"
#include "mem0/embeddings/base.hpp"

namespace vesk_memory::clients {

inline constexpr const char* VESK_INFERENCE_EMBEDDER_CLASS_PATH =
    "vesk_memory.clients.mem0.sdk.mem0_sdk_vesk_inference_embedding.Mem0VeskInferenceEmbedder";
inline constexpr const char* DEFAULT_EMBEDDING_PROVIDER = "vesk_inference";
inline constexpr const char* DEFAULT_EMBEDDING_MODEL_NAME = "vesk_inference";

// The embedder provider names the relaxed engine configuration accepts (12, "vesk_inference"
// last). (VeskInferenceAwareEmbedderConfig.SUPPORTED_PROVIDERS)
const std::vector<std::string>& vesk_inference_aware_embedder_providers();

class VeskInferenceEmbedderConfig : public mem0::BaseEmbedderConfig {
 public:
  struct Options {
    host::Value em_invoker;  // held by reference, never validated here
    std::optional<std::string> model;
    std::optional<std::string> api_key;
    std::optional<std::int64_t> embedding_dims;
    std::optional<host::Json> invoke_kwargs;
    std::optional<std::string> openai_base_url;  // the engine's further embedder setting
  };

  // model: the given one when not empty, else the invoker's model name when not empty, else
  // DEFAULT_EMBEDDING_MODEL_NAME. invoke_kwargs: the config's own copy (empty for none).
  explicit VeskInferenceEmbedderConfig(Options options);
  std::string type_name() const override { return "VeskInferenceEmbedderConfig"; }
  // Throws host::TypeError for an unknown name or a value of the wrong kind.
  static std::shared_ptr<VeskInferenceEmbedderConfig> from_kwargs(const host::Value::Map& kwargs);

  host::Value em_invoker;
  host::Json invoke_kwargs = host::Json::object();
};

class Mem0VeskInferenceEmbedder : public mem0::EmbeddingBase {
 public:
  explicit Mem0VeskInferenceEmbedder(std::shared_ptr<mem0::BaseEmbedderConfig> config);
  std::string type_name() const override { return "Mem0VeskInferenceEmbedder"; }

  // `memory_action` is accepted for the engine's calling convention and ignored.
  std::vector<float> embed(const std::string& text,
                           const std::optional<std::string>& memory_action = std::nullopt) override;
  std::optional<host::Task<std::vector<float>>> embed_on_loop(std::string text,
                                                              std::optional<std::string> memory_action) override;
  void _validate_config() const;
  // The invoker's endpoint; the model is the configuration's (the invoker's unless the
  // configuration names another).
  std::string endpoint() const override;

  const host::Value& em_invoker() const noexcept { return _em_invoker; }
  const host::Json& invoke_kwargs() const noexcept { return _invoke_kwargs; }

 private:
  host::Value _em_invoker;
  host::Json _invoke_kwargs = host::Json::object();
};

// Registers the adapter's class under VESK_INFERENCE_EMBEDDER_CLASS_PATH (idempotent).
void register_vesk_inference_embedder_class();

// The invoker's answer to `content` (a list of numbers), resolved on the background loop.
host::Value _invoke_em_invoker(const host::Value& em_invoker, const std::string& content, const host::Json& invoke_kwargs);

}  // namespace vesk_memory::clients
