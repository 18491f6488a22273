// The environment readers and default-section builders as the builder package uses them:
// forwarders to the default resolver plus an integer parse that logs on this module's logger.
//
//   std::optional<std::string> provider = get_optional_env("MEMORY_INPUT_GUARDRAIL_PROVIDER");
//   long long port = get_required_int_env("ELASTICSEARCH_PORT");
//   host::Value store = build_default_elasticsearch_config();
//
// Missing-variable lines are always written on "vesk_memory.builder.default_resolver"; the
// integer lines of parse_int_env_value() and the integer readers here on
// "vesk_memory.builder.memory_manager.shared". Do not include directly; include
// "vesk_memory/configuration/shared.hpp".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/value.hpp"
#include "vesk_memory/configuration/default_resolver.hpp"

namespace vesk_memory::builder {

// default_resolver::get_required_env / get_optional_env, unchanged (their log line and error).
std::string get_required_env(std::string_view name);
std::optional<std::string> get_optional_env(std::string_view name);

// `raw_value` read as Python's int() reads text (see default_resolver::get_required_int_env).
// Throws ValueError "Environment variable <name> must be an integer" (the parse failure as its
// cause) after logging "Environment variable for default memory config must be an integer: <name>"
// on this module's logger.
long long parse_int_env_value(std::string_view name, std::string_view raw_value);

// parse_int_env_value(name, get_required_env(name)).
long long get_required_int_env(std::string_view name);
// Nothing when get_optional_env(name) gives nothing, else parse_int_env_value(name, value).
std::optional<long long> get_optional_int_env(std::string_view name);

// The default resolver's default sections, unchanged.
host::Value build_default_elasticsearch_config();
host::Value build_default_openai_embedding_config();
host::Value build_default_openai_llm_config();

}  // namespace vesk_memory::builder
