// BaseLMInvoker: the language-model invokers' common type, a live object that travels inside
// a configuration payload (host::Value) and is shared by every copy of it.
//
//   std::shared_ptr<BaseLMInvoker> lm = std::make_shared<OpenAILMInvoker>(options);
//   host::Value section = host::Value::map({{"lm_invoker", lm}});
//
// Implementations name their model through model_name().
#pragma once

#include <string>

#include "host/value.hpp"

namespace vesk_inference {

class BaseLMInvoker : public host::Object {
 public:
  // The language model this invoker calls.
  virtual const std::string& model_name() const noexcept = 0;
};

}  // namespace vesk_inference
