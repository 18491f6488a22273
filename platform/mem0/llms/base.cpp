#include "mem0/llms/base.hpp"

#include <utility>

#include "host/async.hpp"

namespace mem0 {

LLMBase::LLMBase(std::shared_ptr<BaseLlmConfig> config)
    : _config(config ? std::move(config) : std::make_shared<BaseLlmConfig>()) {}

std::optional<host::Task<std::string>> LLMBase::generate_response_on_loop(host::Json, GenerateOptions) {
  return std::nullopt;
}

host::Task<std::string> generate_text(std::shared_ptr<LLMBase> llm, host::Json messages, GenerateOptions options) {
  if (auto on_loop = llm->generate_response_on_loop(messages, options)) co_return co_await std::move(*on_loop);
  // The job holds the model: a cancelled caller returns while the call runs on.
  auto job = [llm, messages = std::move(messages), options = std::move(options)] {
    return llm->generate_response(messages, options);
  };
  co_return co_await host::to_thread(std::move(job));
}

}  // namespace mem0
