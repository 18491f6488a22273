/*
 * Reads the guardrail or knowledge-graph options out of a configuration in whichever form it
 * arrives. Each public overload supplies its section key to a helper for its input form, and the
 * variant form forwards to the other two. Those both end in option_section, the one place that
 * decides between a copy of the entry and an empty map.
 */
#include "vesk_memory/configuration/shared/backend_option_extract.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

#include "vesk_memory/configuration/shared/vocabulary.hpp"

namespace vesk_memory::builder {
namespace {

// A new map with the entry's items, or an empty map when the entry is absent or not a map.
host::Value option_section(const host::Value* entry) {
  // Returns by value, so a caller may change the result without touching the configuration. An
  // entry of null is present but not a map, and counts as unset.
  if (entry != nullptr && entry->is_map()) return *entry;
  return host::Value(host::Value::Map{});
}

host::Value from_config_object(const MemoryManagerConfig& config, std::string_view key) {
  // Held in a local because find() points into it; the map must live until option_section has
  // copied the entry.
  const host::Value options = config.get_backend_options();
  return option_section(options.find(key));
}

host::Value from_plain_payload(const host::Value& config, std::string_view key) {
  // Only a map is searched; any other value becomes a null pointer, which option_section answers
  // with an empty map.
  return option_section(config.is_map() ? config.find(key) : nullptr);
}

host::Value from_input(const MemoryConfigInput& config, std::string_view key) {
  return std::visit(
      [key](const auto& input) -> host::Value {
        using Input = std::decay_t<decltype(input)>;
        if constexpr (std::is_same_v<Input, MemoryManagerConfig>) {
          return from_config_object(input, key);
        } else if constexpr (std::is_same_v<Input, host::Value>) {
          return from_plain_payload(input, key);
        } else {
          // An alternative added to MemoryConfigInput would land here and read as having no
          // options until it gets a branch of its own.
          return host::Value(host::Value::Map{});
        }
      },
      config);
}

}  // namespace

host::Value extract_memory_input_guardrail_config(const MemoryManagerConfig& config) {
  return from_config_object(config, CONFIG_KEYS.memory_input_guardrail);
}

host::Value extract_memory_input_guardrail_config(const host::Value& config) {
  return from_plain_payload(config, CONFIG_KEYS.memory_input_guardrail);
}

host::Value extract_memory_input_guardrail_config(const MemoryConfigInput& config) {
  return from_input(config, CONFIG_KEYS.memory_input_guardrail);
}

host::Value extract_knowledge_graph_config(const MemoryManagerConfig& config) {
  return from_config_object(config, CONFIG_KEYS.knowledge_graph);
}

host::Value extract_knowledge_graph_config(const host::Value& config) {
  return from_plain_payload(config, CONFIG_KEYS.knowledge_graph);
}

host::Value extract_knowledge_graph_config(const MemoryConfigInput& config) {
  return from_input(config, CONFIG_KEYS.knowledge_graph);
}

}  // namespace vesk_memory::builder
