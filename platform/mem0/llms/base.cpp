#include "mem0/llms/base.hpp"

#include <utility>

namespace mem0 {

LLMBase::LLMBase(std::shared_ptr<BaseLlmConfig> config)
    : _config(config ? std::move(config) : std::make_shared<BaseLlmConfig>()) {}

}  // namespace mem0
