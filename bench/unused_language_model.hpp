// A language model no bench asks: the benches that build a manager add with inference off or
// only read, so a call to it is a fault of the bench and raises.
//
//   builder.llm.register_(std::make_shared<vesk_bench::UnusedLanguageModel>());
#pragma once

#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_inference/message.hpp"

namespace vesk_bench {

class UnusedLanguageModel : public vesk_inference::BaseLMInvoker {
 public:
  std::string type_name() const override { return "UnusedLanguageModel"; }
  const std::string& model_name() const noexcept override { return _name; }

 protected:
  host::Task<vesk_inference::LMOutput> _invoke(std::vector<vesk_inference::Message>,
                                               vesk_inference::LMInvokeOptions) override {
    throw host::RuntimeError("not used");
    co_return vesk_inference::LMOutput{};
  }

 private:
  std::string _name = "unused";
};

}  // namespace vesk_bench
