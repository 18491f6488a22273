// vesk_memory::clients (the in-process engine's inference bridge): Mem0VeskInferenceLLM and
// VeskInferenceLlmConfig, the engine's language model over the inference library, and
// Mem0VeskInferenceEmbedder and VeskInferenceEmbedderConfig, its embedder. Loaded on use:
// neither the root header nor the engine client's header includes it.
//
//   #include "vesk_memory/clients/mem0/sdk/inference/inference.hpp"
//   vesk_memory::clients::Mem0VeskInferenceEmbedder embedder(config);
#pragma once

#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"
