// Resolution of the engine-native configuration before the engine sees it: this library's
// two private root keys are always removed (on a copy), keys the installed engine no longer
// takes are dropped, and the compatibility switches are read.
//
//   auto [config, options] = resolve_sdk_compat_config(raw_config);
//   if (options.enable_nested_metadata_filters) ...
//
// Private root keys: "vesk_memory_sdk" (a mapping with "compat_profile",
// "enable_custom_fact_extraction_prompt", "enable_nested_metadata_filters") and
// "vesk_disable_mem0_graph" (a flag read by its truth).
//
// Errors: host::RuntimeError "mem0ai is required for Mem0 SDK compatibility patches" when the
// configuration is not empty and no engine is installed.
#pragma once

#include "host/value.hpp"

namespace vesk_memory::clients {

// The two compatibility switches, both off by default.
struct Mem0SDKCompatOptions {
  // Adds apply their prompt as the engine instance's custom fact-extraction prompt.
  bool enable_custom_fact_extraction_prompt = false;
  // The engine's metadata filter processing takes nested "metadata" selectors and AND/OR/NOT.
  bool enable_nested_metadata_filters = false;

  bool operator==(const Mem0SDKCompatOptions&) const = default;
};

struct ResolvedSdkCompatConfig {
  host::Value config;  // what the engine is built from (null when the input was null)
  Mem0SDKCompatOptions options;
};

// A null or empty configuration comes back as it is with default options (the engine is not
// consulted). Engine 2.0.0 or newer: a copy with a legacy prompt promoted to
// "custom_instructions" (when that has no truth) and "vesk_disable_mem0_graph", "graph_store",
// "enable_graph", "custom_fact_extraction_prompt", "custom_update_memory_prompt" and
// "vesk_memory_sdk" removed; default options. Older engine: a copy with both private keys
// removed (always), and "graph_store" too when the graph flag has truth; options from the
// "vesk_memory_sdk" mapping
// (profile "edited_main" turns both switches on; a key present decides by its truth), default
// options when it is not a mapping.
ResolvedSdkCompatConfig resolve_sdk_compat_config(const host::Value& config);

// Options from a "vesk_memory_sdk" mapping.
Mem0SDKCompatOptions _compat_options_from_raw_options(const host::Value::Map& raw_options);

}  // namespace vesk_memory::clients
