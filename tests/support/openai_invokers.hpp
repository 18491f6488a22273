// OpenAI-compatible invokers for tests that only pass them around: built with a model name
// and nothing else, so they open no connection unless invoked.
//
//   builder.embedding.register_(test_support::em_invoker()).llm.register_(test_support::lm_invoker());
//
// Header-only: include it only in test binaries that link vesk_inference.
#pragma once

#include <memory>
#include <string>

#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"

namespace test_support {

inline std::shared_ptr<vesk_inference::OpenAILMInvoker> lm_invoker(const std::string& model = "gpt-test") {
  return std::make_shared<vesk_inference::OpenAILMInvoker>(
      vesk_inference::OpenAILMInvoker::Options{.model_name = model});
}

inline std::shared_ptr<vesk_inference::OpenAIEMInvoker> em_invoker(const std::string& model = "embed-test") {
  return std::make_shared<vesk_inference::OpenAIEMInvoker>(
      vesk_inference::OpenAIEMInvoker::Options{.model_name = model});
}

}  // namespace test_support
