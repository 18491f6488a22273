// GuardrailEngine: the interface of an input check. The memory-input guardrail holds one and
// awaits check_input() once per checked text.
//
//   std::shared_ptr<vesk_guardrail::GuardrailEngine> engine = ...;
//   vesk_guardrail::GuardrailCheckResult result = co_await engine->check_input(text);
//   bool may_store = result.is_safe.value_or(false);
#pragma once

#include <optional>
#include <string>

#include "host/task.hpp"

namespace vesk_guardrail {

// One engine answer. A missing `is_safe` means the engine did not vouch for the text: callers
// treat it as unsafe. `reason` says why a text is unsafe and never repeats the checked text.
struct GuardrailCheckResult {
  std::optional<bool> is_safe;
  std::optional<std::string> reason;

  bool operator==(const GuardrailCheckResult&) const = default;
};

class GuardrailEngine {
 public:
  virtual ~GuardrailEngine() = default;

  // The engine's verdict on `text`. Raises whatever the engine's check raises.
  virtual host::Task<GuardrailCheckResult> check_input(std::string text) = 0;
};

}  // namespace vesk_guardrail
