#include "vesk_inference/openai_lm_invoker.hpp"

#include <utility>

namespace vesk_inference {

OpenAILMInvoker::OpenAILMInvoker(Options options) : _options(std::move(options)) {}

}  // namespace vesk_inference
