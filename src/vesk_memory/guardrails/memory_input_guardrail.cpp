#include "vesk_memory/guardrails/memory_input_guardrail.hpp"

#include <cstdlib>
#include <string_view>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_memory/builder/memory_manager/shared.hpp"

namespace vesk_memory::guardrails {

namespace {

[[noreturn]] void throw_guardrail_unavailable() {
  throw host::NotImplementedError(
      "memory input guardrail requested by configuration, but guardrail support is not "
      "available in this build");
}

}  // namespace

std::shared_ptr<MemoryInputGuardrail> build_memory_input_guardrail(
    const builder::MemoryConfigInput& config) {
  // An explicit option section asks for a guardrail.
  const host::Value section = builder::extract_memory_input_guardrail_config(config);
  if (section.is_map() && !section.as_map().empty()) throw_guardrail_unavailable();

  // Read afresh at every build: the variables in force at the first write count.
  const auto provider = host::getenv(builder::MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV);
  const auto phrases = host::getenv(builder::MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV);
  const auto model_name = host::getenv(builder::MEMORY_INPUT_GUARDRAIL_MODEL_NAME_ENV);
  if (provider) {
    const std::string name = host::lower(*provider);
    if (name == "off" || name == "disabled") return nullptr;
  }
  if (provider || phrases || model_name) throw_guardrail_unavailable();

  // Not asked for: no guardrail until the phrase matcher is part of the build.
  return nullptr;
}

host::Task<bool> allow_memory_add(AllowMemoryAddArgs args) {
  // No build hands out a guardrail yet; should one appear, refuse rather than let it pass
  // unchecked.
  co_return args.guardrail == nullptr;
}

host::Task<bool> allow_memory_update(AllowMemoryUpdateArgs args) {
  co_return args.guardrail == nullptr;
}

}  // namespace vesk_memory::guardrails
