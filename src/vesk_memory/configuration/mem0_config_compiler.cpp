/*
 * Translates a payload in the public shape into the map the mem0 engine reads. The compile step
 * first writes the general settings, taking each from the backend options or else from the
 * defaults, then walks the section table and clones each forwarded section under its native name.
 * The test for the native shape stands apart: compiling does not call it, so a caller has to tell
 * the two shapes apart beforehand.
 */
#include "vesk_memory/configuration/mem0_config_compiler.hpp"

#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_memory/configuration/mem0_defaults.hpp"
#include "vesk_memory/configuration/shared.hpp"

namespace vesk_memory::backends {
namespace {

// Compared with text already stripped and lowercased, so an entry with a capital letter or a space
// could never match.
constexpr std::array<std::string_view, 4> TRUE_BOOLEAN_VALUES{"yes", "true", "1", "on"};
constexpr std::array<std::string_view, 4> FALSE_BOOLEAN_VALUES{"0", "false", "off", "no"};

// Which public section becomes which native one, in the order they are written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> PUBLIC_TO_NATIVE_SECTION_MAP{{
    {PUBLIC_MEMORY_STORE_KEY, VECTOR_STORE_KEY},
    {PUBLIC_EMBEDDING_KEY, EMBEDDER_KEY},
    {LLM_KEY, LLM_KEY},
    {RERANKER_KEY, RERANKER_KEY},
}};

bool contains(const auto& values, std::string_view text) {
  for (std::string_view value : values) {
    if (value == text) return true;
  }
  return false;
}

// The similarity reranker never reaches the engine; every other section does.
bool _should_forward_section_to_mem0(std::string_view public_section,
                                     const host::Value& section_payload) {
  if (public_section != RERANKER_KEY) return true;
  // Only a reranker map whose provider is exactly the similarity one is held back. A section that
  // is no map, or whose provider is absent or not a string, is still forwarded.
  if (!section_payload.is_map()) return true;
  const host::Value* provider = section_payload.find("provider");
  return provider == nullptr || !provider->is_string() ||
         provider->as_string() != builder::PROVIDERS.vesk_retrieval_similarity;
}

bool _parse_bool_option(const host::Value& value, std::string_view option_name) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_int()) {
    if (value.as_int() == 0) return false;
    if (value.as_int() == 1) return true;
  } else if (value.is_string()) {
    // " Off " becomes "off" and reads as false.
    const std::string normalized = host::lower(host::py_strip(value.as_string()));
    if (contains(TRUE_BOOLEAN_VALUES, normalized)) return true;
    if (contains(FALSE_BOOLEAN_VALUES, normalized)) return false;
  }
  // Reached by integers other than 0 and 1, by unlisted words, the empty text among them, and by
  // other kinds of value such as null.
  throw host::ValueError(std::string(option_name) + " must be a boolean value");
}

// The option under `key` when present (a null included), else `fallback`.
host::Value option_or(const host::Value::Map& options, std::string_view key, host::Value fallback) {
  const host::Value* value = options.find(key);
  return value != nullptr ? *value : std::move(fallback);
}

}  // namespace

host::Value compile_public_payload_to_mem0_config(const host::Value& payload,
                                                  const host::Value& backend_options) {
  const host::Value::Map& sections = payload.as_map();
  // Null or empty options mean defaults throughout; anything else has to be a map.
  const host::Value::Map options =
      host::truthy(backend_options) ? backend_options.as_map() : host::Value::Map{};

  host::Value::Map native;
  native.insert_or_assign(std::string(VERSION_KEY),
                          option_or(options, MEM0_VERSION_KEY, DEFAULT_MEM0_BACKEND_OPTIONS.version));
  native.insert_or_assign(
      std::string(HISTORY_DB_PATH_KEY),
      option_or(options, MEM0_HISTORY_DB_PATH_KEY, DEFAULT_MEM0_BACKEND_OPTIONS.history_db_path));
  const host::Value raw_switch = option_or(options, BACKEND_DISABLE_GRAPH_KEY,
                                           DEFAULT_MEM0_BACKEND_OPTIONS.disable_graph);
  // Since a null that is present wins over the default, {key: null} raises here, whereas leaving
  // the key out takes the default.
  native.insert_or_assign(std::string(DISABLE_GRAPH_KEY),
                          _parse_bool_option(raw_switch, BACKEND_DISABLE_GRAPH_KEY));
  // Without it every search of a client on an engine below 2.0.0 would fail.
  native.insert_or_assign(std::string(SDK_COMPAT_OPTIONS_KEY),
                          host::Value::map({{std::string(NESTED_METADATA_FILTERS_SWITCH), true}}));

  for (const auto& [public_name, native_name] : PUBLIC_TO_NATIVE_SECTION_MAP) {
    const host::Value* section = sections.find(public_name);
    // An absent section is left out of the result, not written as null. Payload keys outside the
    // table are never looked up and so do not reach the engine.
    if (section == nullptr || !_should_forward_section_to_mem0(public_name, *section)) continue;
    // Cloned under its public name: the shared-object rules are keyed by public section names
    // (an "embedding" invoker is recognised there, not under "embedder").
    native.insert_or_assign(std::string(native_name),
                            builder::clone_memory_config_section(public_name, *section));
  }
  return host::Value(std::move(native));
}

bool looks_like_mem0_native_config(const host::Value& config) {
  if (!config.is_map()) return false;
  // One known key is enough, so a map mixing native and other keys counts as native, while an
  // empty map does not.
  for (std::string_view key : MEM0_NATIVE_KEYS) {
    if (config.contains(key)) return true;
  }
  return false;
}

}  // namespace vesk_memory::backends
