#include "vesk_inference/base_lm_invoker.hpp"

#include <utility>

#include "host/errors.hpp"

namespace vesk_inference {
namespace {

// A null counts as not given; anything else must be a mapping.
void check_mapping(std::optional<host::Json>& value, const char* name) {
  if (value && value->is_null()) value.reset();
  if (value && !value->is_object()) throw host::TypeError(std::string(name) + " must be a mapping");
}

}  // namespace

host::Task<LMOutput> BaseLMInvoker::invoke(std::string prompt, LMInvokeOptions options) {
  std::vector<Message> messages;
  messages.push_back(Message::user(std::move(prompt)));
  co_return co_await invoke(std::move(messages), std::move(options));
}

host::Task<LMOutput> BaseLMInvoker::invoke(std::vector<Message> messages, LMInvokeOptions options) {
  check_mapping(options.hyperparameters, "hyperparameters");
  check_mapping(options.response_format, "response_format");
  co_return co_await _invoke(std::move(messages), std::move(options));
}

}  // namespace vesk_inference
