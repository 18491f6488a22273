// BaseEMInvoker: the embedding invokers' common type, a live object that travels inside a
// configuration payload (host::Value) and is shared by every copy of it.
//
//   std::shared_ptr<BaseEMInvoker> em = std::make_shared<OpenAIEMInvoker>(options);
//   host::Value section = host::Value::map({{"em_invoker", em}});
//
// Implementations name their model through model_name().
#pragma once

#include <string>

#include "host/value.hpp"

namespace vesk_inference {

class BaseEMInvoker : public host::Object {
 public:
  // The embedding model this invoker calls.
  virtual const std::string& model_name() const noexcept = 0;
};

}  // namespace vesk_inference
