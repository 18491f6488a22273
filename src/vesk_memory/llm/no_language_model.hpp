// NoLanguageModel: the language-model slot of a configuration that runs without a language
// model. `builder.llm.no_model()` registers it; adds then store each message as given
// (infer=false), and MemoryManager refuses an add that asks for inference with
// MemoryInputError before anything is stored.
//
//   builder.llm.no_model();
//   bool none = llm::configures_no_language_model(config.to_dict());  // true
//
// Should a road call it anyway, invoke() raises the same MemoryInputError.
#pragma once

#include <string>
#include <vector>

#include "host/task.hpp"
#include "host/value.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::llm {

// The model name the slot reports.
inline constexpr const char* NO_LANGUAGE_MODEL_NAME = "none";

class NoLanguageModel : public vesk_inference::BaseLMInvoker {
 public:
  std::string type_name() const override { return "NoLanguageModel"; }
  const std::string& model_name() const noexcept override;

 protected:
  // Raises no_language_model_error().
  host::Task<vesk_inference::LMOutput> _invoke(std::vector<vesk_inference::Message> messages,
                                               vesk_inference::LMInvokeOptions options) override;
};

// The error of an add that asks for inference without a language model; it names the argument
// `infer` and the two ways out.
MemoryInputError no_language_model_error();

// True when the payload (public or engine shape) holds an "llm" section whose invoker is a
// NoLanguageModel. Anything else, a malformed section included, gives false.
bool configures_no_language_model(const host::Value& payload);

}  // namespace vesk_memory::llm
