#include "vesk_inference/base_lm_invoker.hpp"

#include <utility>

#include "vesk_inference/detail/mapping.hpp"

namespace vesk_inference {

host::Task<LMOutput> BaseLMInvoker::invoke(std::string prompt, LMInvokeOptions options) {
  std::vector<Message> messages;
  messages.push_back(Message::user(std::move(prompt)));
  co_return co_await invoke(std::move(messages), std::move(options));
}

host::Task<LMOutput> BaseLMInvoker::invoke(std::vector<Message> messages, LMInvokeOptions options) {
  options.hyperparameters =
      detail::checked_mapping(std::move(options.hyperparameters), "hyperparameters");
  options.response_format =
      detail::checked_mapping(std::move(options.response_format), "response_format");
  co_return co_await _invoke(std::move(messages), std::move(options));
}

}  // namespace vesk_inference
