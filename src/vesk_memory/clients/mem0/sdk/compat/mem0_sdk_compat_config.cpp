/*
 * Turns a client's raw configuration into the one the engine is built from, plus the two switches
 * that the main-module patches follow. The installed engine's version picks one of two paths, and
 * each edits its own copy, so the caller's root mapping keeps its keys. On the newer path the
 * switches stay off whatever the private options say. Only the older path reads them, and it takes
 * them from the untouched root, since the copy has lost them.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_config.hpp"

#include <array>
#include <string_view>

#include "host/pyjson.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_version.hpp"

namespace vesk_memory::clients {
namespace {

constexpr std::string_view INTERNAL_SDK_OPTIONS_KEY = "vesk_memory_sdk";
constexpr std::string_view DISABLE_GRAPH_KEY = "vesk_disable_mem0_graph";
constexpr std::string_view COMPAT_PROFILE_KEY = "compat_profile";
constexpr std::string_view EDITED_MAIN_PROFILE = "edited_main";
constexpr std::string_view CUSTOM_INSTRUCTIONS_KEY = "custom_instructions";
// The order is the precedence: when both prompts are set, the fact-extraction one is promoted and
// the update one is lost with the other removed keys.
constexpr std::array<std::string_view, 2> LEGACY_CUSTOM_INSTRUCTION_KEYS{"custom_fact_extraction_prompt",
                                                                          "custom_update_memory_prompt"};
constexpr std::array<std::string_view, 5> REMOVED_V2_CONFIG_KEYS{
    DISABLE_GRAPH_KEY, "graph_store", "enable_graph", "custom_fact_extraction_prompt", "custom_update_memory_prompt"};

bool truth_of(const host::Value::Map& map, std::string_view key) {
  const host::Value* value = map.find(key);
  return value != nullptr && host::truthy(*value);
}

void _copy_legacy_custom_instruction(host::Value::Map& sanitized) {
  // Judged by truth, not by presence: a null or an empty text under the new key gives way to a
  // legacy prompt, while a non-empty text there wins over both.
  if (truth_of(sanitized, CUSTOM_INSTRUCTIONS_KEY)) return;
  for (std::string_view key : LEGACY_CUSTOM_INSTRUCTION_KEYS) {
    if (!truth_of(sanitized, key)) continue;
    // Copied out first, because the insert changes the very map that find points into.
    host::Value promoted = *sanitized.find(key);
    sanitized.insert_or_assign(std::string(CUSTOM_INSTRUCTIONS_KEY), std::move(promoted));
    return;
  }
}

host::Value _resolve_v2_sdk_compat_config(const host::Value::Map& config) {
  host::Value::Map sanitized = config;
  // Has to run before the loop below, which erases the legacy keys this step reads.
  _copy_legacy_custom_instruction(sanitized);
  for (std::string_view key : REMOVED_V2_CONFIG_KEYS) sanitized.erase(key);
  sanitized.erase(INTERNAL_SDK_OPTIONS_KEY);
  return sanitized;
}

host::Value _sanitize_legacy_sdk_config(const host::Value::Map& config, bool disable_graph) {
  host::Value::Map sanitized = config;
  sanitized.erase(INTERNAL_SDK_OPTIONS_KEY);
  sanitized.erase(DISABLE_GRAPH_KEY);
  if (disable_graph) sanitized.erase("graph_store");
  return sanitized;
}

}  // namespace

Mem0SDKCompatOptions _compat_options_from_raw_options(const host::Value::Map& raw_options) {
  const host::Value* profile = raw_options.find(COMPAT_PROFILE_KEY);
  // Only the exact text counts; a profile of another name or type leaves both defaults off and
  // raises nothing.
  const bool defaults = profile != nullptr && profile->is_string() && profile->as_string() == EDITED_MAIN_PROFILE;
  const auto switch_value = [&](std::string_view key) {
    const host::Value* value = raw_options.find(key);
    // A present key beats the profile. With "edited_main" and only
    // "enable_nested_metadata_filters" given, as false, the result is prompt on and filters off.
    return value != nullptr ? host::truthy(*value) : defaults;
  };
  return {.enable_custom_fact_extraction_prompt = switch_value("enable_custom_fact_extraction_prompt"),
          .enable_nested_metadata_filters = switch_value("enable_nested_metadata_filters")};
}

ResolvedSdkCompatConfig resolve_sdk_compat_config(const host::Value& config) {
  if (!host::truthy(config)) return {config, {}};
  // Only mappings reach the engine; anything else is handed back for the engine to refuse.
  if (!config.is_map()) return {config, {}};
  const host::Value::Map& root = config.as_map();
  if (is_mem0ai_v2_or_newer()) return {_resolve_v2_sdk_compat_config(root), {}};

  const host::Value* raw_options = root.find(INTERNAL_SDK_OPTIONS_KEY);
  const bool disable_graph = truth_of(root, DISABLE_GRAPH_KEY);
  // Both private keys go whatever the options say: the engine refuses root keys it does
  // not know, and a false graph flag is no reason to let one through.
  if (raw_options == nullptr || !raw_options->is_map()) return {_sanitize_legacy_sdk_config(root, disable_graph), {}};
  return {_sanitize_legacy_sdk_config(root, disable_graph), _compat_options_from_raw_options(raw_options->as_map())};
}

}  // namespace vesk_memory::clients
