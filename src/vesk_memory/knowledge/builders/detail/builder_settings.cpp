/*
 * Reads builder settings from two places, the section map with its nested entries and environment
 * variables holding JSON, and turns a malformed entry or variable into an error that names it.
 */
#include "vesk_memory/knowledge/builders/detail/builder_settings.hpp"

#include <exception>
#include <string>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_memory/configuration/shared.hpp"

namespace vesk_memory::knowledge::detail {

host::Value _resolve_knowledge_graph_config(const builder::MemoryConfigInput& config) {
  return builder::extract_knowledge_graph_config(config);
}

host::Value _mapping_entry(const host::Value& mapping, std::string_view key, std::string_view label) {
  const host::Value* entry = mapping.find(key);
  if (entry == nullptr) return host::Value(host::Value::Map{});
  if (!entry->is_map())
    throw host::TypeError(std::string(label) + " must be a mapping, not " + entry->type_name());
  return *entry;
}

std::optional<host::Json> _parse_json_env(std::string_view name) {
  const std::optional<std::string> raw = host::getenv(name);
  // The strip only tests for blankness; the parser below gets the text untrimmed.
  if (!raw || host::py_strip(*raw).empty()) return std::nullopt;
  host::Json parsed;
  try {
    parsed = host::json_loads(*raw);
  } catch (const host::JSONDecodeError&) {
    host::ValueError error("Environment variable " + std::string(name) + " must contain valid JSON");
    // std::current_exception() yields the decoding error only while this handler runs, so the
    // cause is attached here, before the throw.
    error.set_cause(std::current_exception());
    throw error;
  }
  // The text "null" decodes without error and is caught only here; "{}", "[]", "false" and "0" are
  // not null and are returned as values.
  if (parsed.is_null()) return std::nullopt;
  return parsed;
}

}  // namespace vesk_memory::knowledge::detail
