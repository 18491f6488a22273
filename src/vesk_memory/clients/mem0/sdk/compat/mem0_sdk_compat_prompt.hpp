// The custom fact-extraction prompt on add: with the patch in place, a non-empty `prompt`
// given to the engine's add becomes the instance's custom fact-extraction prompt (composed
// with the engine's own extraction instructions) before the engine's add runs, and the
// engine's add receives only the keyword arguments its profile declares. Internal to the
// compatibility layer.
//
//   _patch_mem0_main_custom_fact_extraction_add(stash);   // records the add hook it wraps
//   co_await memory->add(host::Value::map({{"messages", m}, {"user_id", "u"}, {"prompt", p}}));
//
// Errors: host::TypeError "add() got an unexpected keyword argument '<k>'" for a keyword
// outside messages, user_id, agent_id, run_id, metadata, infer, memory_type, prompt, llm
// (before anything is stored); host::TypeError "prompt must be a text" for a prompt of
// another kind; the engine's add errors unchanged.
// NOTE: the stored prompt belongs to the instance and stays after the add; concurrent adds
// with different prompts on one instance share it.
#pragma once

#include <string>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_main.hpp"

namespace vesk_memory::clients {

// Records the add hook in force in `stash.async_add` and installs the wrapper over it.
void _patch_mem0_main_custom_fact_extraction_add(_Mem0MainPatchStash& stash);

// The prompt as stored: `prompt` alone when `template_text` is empty or already inside it,
// else `prompt`, a line feed and `template_text`.
std::string _compose_custom_fact_extraction_prompt(const std::string& prompt, const std::string& template_text);

// Stores the composed prompt on `instance` (and its configuration) unless `prompt` has no
// truth or `memory_type` is "procedural_memory".
void _set_custom_fact_extraction_prompt(mem0::AsyncMemory& instance, const host::Value& prompt,
                                        const host::Value& memory_type);

// The wrapper's work over `wrapped`.
host::Task<host::Json> _custom_fact_extraction_add(mem0::AsyncMemory::AddHook wrapped, mem0::AsyncMemory& self,
                                                   host::Value kwargs);

}  // namespace vesk_memory::clients
