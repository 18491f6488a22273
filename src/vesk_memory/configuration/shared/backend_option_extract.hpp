// Reading the two option sections back from a configuration: the memory-input guardrail
// option and the knowledge-graph option. This is the only way their readers (the guardrail,
// the knowledge-graph builders, maintenance) take them.
//
//   host::Value guardrail = extract_memory_input_guardrail_config(config);  // {} when unset
//   if (!extract_knowledge_graph_config(config).as_map().empty()) build_orchestrator();
//
// A configuration object gives its backend option; a plain map gives its own top-level entry
// of the same name; anything else (null included) gives an empty map. The result is a new map
// holding the entry's top-level items, or an empty map when the entry is absent or not a map.
// Live objects inside (the knowledge graph's "lm_invoker") are the same objects. Nothing here
// throws for an absent or ill-typed entry.
// Do not include directly; include "vesk_memory/configuration/shared.hpp".
#pragma once

#include "host/value.hpp"
#include "vesk_memory/configuration/config.hpp"

namespace vesk_memory::builder {

host::Value extract_memory_input_guardrail_config(const MemoryManagerConfig& config);
host::Value extract_memory_input_guardrail_config(const host::Value& config);
host::Value extract_memory_input_guardrail_config(const MemoryConfigInput& config);

host::Value extract_knowledge_graph_config(const MemoryManagerConfig& config);
host::Value extract_knowledge_graph_config(const host::Value& config);
host::Value extract_knowledge_graph_config(const MemoryConfigInput& config);

}  // namespace vesk_memory::builder
