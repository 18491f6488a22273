/*
 * Stands in for a language model when a configuration has none: invoking it ends in the error that
 * no_language_model_error() builds, and a payload is recognised by finding an object of this type
 * in its invoker slot.
 */
#include "vesk_memory/llm/no_language_model.hpp"

#include <utility>

namespace vesk_memory::llm {

const std::string& NoLanguageModel::model_name() const noexcept {
  static const std::string name = NO_LANGUAGE_MODEL_NAME;
  return name;
}

host::Task<vesk_inference::LMOutput> NoLanguageModel::_invoke(std::vector<vesk_inference::Message>,
                                                              vesk_inference::LMInvokeOptions) {
  throw no_language_model_error();
  // Never reached, but co_return makes this a coroutine, so the throw above goes through the
  // task's promise instead of straight out of the call.
  co_return vesk_inference::LMOutput{};
}

MemoryInputError no_language_model_error() {
  return MemoryInputError(
      {.message = "add with infer=true needs a language model, and this configuration has none "
                  "(llm.no_model()): pass infer=false to store the messages as given, or register a "
                  "language model with llm.register_()",
       .debug_info = {{"class_name", "MemoryInputError"}, {"argument", "infer"}}});
}

bool configures_no_language_model(const host::Value& payload) {
  if (!payload.is_map()) return false;
  const host::Value* section = payload.find("llm");
  if (section == nullptr || !section->is_map()) return false;
  const host::Value* settings = section->find("config");
  if (settings == nullptr || !settings->is_map()) return false;
  // The stored object's type decides, not its model name, so another invoker that reports "none"
  // still gives false.
  const host::Value* invoker = settings->find("lm_invoker");
  return invoker != nullptr && invoker->as_object<NoLanguageModel>() != nullptr;
}

}  // namespace vesk_memory::llm
