/*
 * Wraps the engine's add so that a prompt passed with the call is stored on the instance first.
 * The installed hook asks whether the engine's client wants this and otherwise calls the wrapped
 * hook directly. If it does, the keywords are checked, the prompt is composed and stored, and the
 * wrapped add runs with the keywords its profile knows.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_prompt.hpp"

#include <optional>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "mem0/configs/enums.hpp"
#include "mem0/configs/prompts.hpp"
#include "mem0/surface.hpp"
#include "mem0/utils/kwargs.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_engine_options.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_patch_points.hpp"

namespace vesk_memory::clients {
namespace {

using K = mem0::ParameterKind;

// The wrapper's own parameters: it takes what either engine profile's add takes.
const mem0::Signature& wrapper_signature() {
  static const mem0::Signature signature{
      {"self", K::positional_or_keyword, false}, {"messages", K::positional_or_keyword, false},
      {"user_id", K::keyword_only, true},        {"agent_id", K::keyword_only, true},
      {"run_id", K::keyword_only, true},         {"metadata", K::keyword_only, true},
      {"infer", K::keyword_only, true},          {"memory_type", K::keyword_only, true},
      {"prompt", K::keyword_only, true},         {"llm", K::keyword_only, true}};
  return signature;
}

// Makes a keyword that was left out look the same as one given as null.
host::Value entry_or_null(const host::Value::Map& kwargs, std::string_view key) {
  const host::Value* value = kwargs.find(key);
  return value != nullptr ? *value : host::Value();
}

}  // namespace

std::string _compose_custom_fact_extraction_prompt(const std::string& prompt, const std::string& template_text) {
  // The containment test keeps the template from piling up: "P" with template "T" gives "P\nT",
  // and composing that again returns it unchanged.
  if (template_text.empty() || prompt.find(template_text) != std::string::npos) return prompt;
  return prompt + "\n" + template_text;
}

void _set_custom_fact_extraction_prompt(mem0::AsyncMemory& instance, const host::Value& prompt,
                                        const host::Value& memory_type) {
  // The order of these checks matters: a prompt without truth is ignored whatever its kind, and a
  // procedural add skips even a prompt that is not text, so the type error is left for prompts
  // that would be stored.
  if (!host::truthy(prompt)) return;
  if (memory_type == host::Value(mem0::to_string(mem0::MemoryType::PROCEDURAL))) return;
  if (!prompt.is_string()) throw host::in_own_words(host::TypeError("prompt must be a text"));
  instance.set_custom_fact_extraction_prompt(
      _compose_custom_fact_extraction_prompt(prompt.as_string(), mem0::USER_MEMORY_EXTRACTION_PROMPT));
}

// The hook and keywords are taken by value so that they live in the coroutine while it is
// suspended, even if the installed hook is replaced meanwhile. `self` is a reference and must
// outlive the task.
host::Task<host::Json> _custom_fact_extraction_add(mem0::AsyncMemory::AddHook wrapped, mem0::AsyncMemory& self,
                                                   host::Value kwargs) {
  const host::Value::Map& given = mem0::bind_kwargs("add", wrapper_signature(), kwargs);
  // Runs after the keywords are checked and before the wrapped add, so the prompt stays stored
  // even if that add then fails.
  _set_custom_fact_extraction_prompt(self, entry_or_null(given, "prompt"), entry_or_null(given, "memory_type"));
  // The engine's add takes only what its profile declares ("1.x" has no llm).
  host::Value::Map supported;
  for (const auto& [key, value] : given) {
    if (mem0::declares(self.surface().async_memory_add, key)) supported.insert_or_assign(key, value);
  }
  co_return co_await wrapped(self, host::Value(std::move(supported)));
}

void _patch_mem0_main_custom_fact_extraction_add(_Mem0MainPatchStash& stash) {
  detail::EnginePatchPoints& points = detail::engine_patch_points();
  // Recorded before the new hook is set, so a failed set can still be rolled back from the stash.
  stash.async_add = points.add_hook();
  points.set_add_hook([wrapped = stash.async_add](mem0::AsyncMemory& self, host::Value kwargs) {
    // An engine whose client left the switch off adds as if the patch were not there.
    if (!_engine_wants(self, &Mem0SDKCompatOptions::enable_custom_fact_extraction_prompt)) {
      return wrapped(self, std::move(kwargs));
    }
    return _custom_fact_extraction_add(wrapped, self, std::move(kwargs));
  });
}

}  // namespace vesk_memory::clients
