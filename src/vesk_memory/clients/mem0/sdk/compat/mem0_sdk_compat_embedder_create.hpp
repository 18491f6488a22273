// The embedder create override: for the provider "vesk_inference" the engine's embedder is
// built from a VeskInferenceEmbedderConfig made from the section's payload, so an embedding
// invoker in it reaches the adapter as the same object; every other provider goes to the
// create function that was in force before. Internal to the compatibility layer.
//
//   mem0::EmbedderFactory::CreateFn original = _install_vesk_inference_embedder_factory_create_patch();
//   auto embedder = mem0::EmbedderFactory::create("vesk_inference", payload);
//   _restore_embedder_factory_create(original);
//
// Errors of the "vesk_inference" road: host::ValueError "Unsupported Embedder provider:
// vesk_inference" without a factory entry; host::TypeError "Embedder config must be a mapping
// or a configuration" for a payload of another kind; the class registry's, the configuration's
// and the embedder's own errors unchanged. The vector configuration is not used on this road.
#pragma once

#include <memory>
#include <string_view>

#include "host/value.hpp"
#include "mem0/utils/factory.hpp"

namespace vesk_memory::clients {

// The provider name under which the engine's factories build this library's model adapters.
inline constexpr std::string_view VESK_INFERENCE_PROVIDER = "vesk_inference";

// Replaces the engine's create function and returns the one it replaced.
mem0::EmbedderFactory::CreateFn _install_vesk_inference_embedder_factory_create_patch();
void _restore_embedder_factory_create(mem0::EmbedderFactory::CreateFn original_create);

// The replacement's work, over `original_create` for the other providers.
std::shared_ptr<mem0::EmbeddingBase> _vesk_inference_embedder_create(const mem0::EmbedderFactory::CreateFn& original_create,
                                                                     std::string_view provider_name,
                                                                     const host::Value& config,
                                                                     const host::Value& vector_config);

}  // namespace vesk_memory::clients
