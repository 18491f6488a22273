#include "vesk_inference/openai_em_invoker.hpp"

#include <utility>

namespace vesk_inference {

OpenAIEMInvoker::OpenAIEMInvoker(Options options) : _options(std::move(options)) {}

}  // namespace vesk_inference
