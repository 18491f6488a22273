/*
 * Turns a vector store section into a short hashed key by reducing its configuration to the parts
 * that identify the store. The section is checked for a provider, its config is filtered
 * recursively, the result is dumped as canonical JSON, and the last step hashes that text and adds
 * the prefix. Value and field filtering call each other, so a rule tied to a field name also holds
 * inside nested maps. The functions share only constants, so equal input gives equal output. A
 * section without a usable provider gives no key instead of an error.
 */
#include "vesk_memory/memory_maintenance/store/identity.hpp"

#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "host/hash.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

constexpr std::string_view MEMORY_MAINTENANCE_SCHEDULER_KEY_PREFIX = "memory-maintenance";
// An allow-list: a setting outside these four, such as a timeout, can differ between two processes
// without splitting their key.
constexpr std::array<std::string_view, 4> ELASTICSEARCH_SCHEDULER_KEY_IDENTITY_FIELDS{"collection_name", "host",
                                                                                    "port", "cloud_id"};
// Matched exactly and with case, so "Token" would pass. Removing or adding a name changes the key
// of every store whose config carries it.
const std::set<std::string, std::less<>> SCHEDULER_KEY_EXCLUDED_CONFIG_KEYS{
    "api_key", "auto_create_index", "ca_certs", "custom_search_query", "headers",
    "password", "token", "user", "verify_certs"};

// Declared ahead because it and sanitize_identity_value call each other.
std::optional<host::Value> sanitize_identity_field(std::string_view field_name, const host::Value& value);

// The value as it enters the identity, or nothing when it is left out.
std::optional<host::Value> sanitize_identity_value(const host::Value& value) {
  switch (value.kind()) {
    case host::Value::Kind::boolean:
    case host::Value::Kind::integer:
    case host::Value::Kind::floating:
      return value;
    case host::Value::Kind::string: {
      std::string text = host::py_strip(value.as_string());
      if (text.empty()) return std::nullopt;
      return host::Value(std::move(text));
    }
    // A map is kept even when nothing in it survives: {"url": " x ", "token": "t", "opts": {"a":
    // null}} becomes {"url": "x", "opts": {}}.
    case host::Value::Kind::map: {
      host::Value::Map out;
      for (const auto& [key, item] : value.as_map()) {
        if (SCHEDULER_KEY_EXCLUDED_CONFIG_KEYS.contains(key)) continue;
        if (auto sanitized = sanitize_identity_field(key, item)) out.insert_or_assign(key, std::move(*sanitized));
      }
      return host::Value(std::move(out));
    }
    case host::Value::Kind::list: {
      host::Value::List out;
      // Items that are left out close up and the order of the rest is kept: [" a ", null, ""]
      // becomes ["a"].
      for (const auto& item : value.as_list()) {
        if (auto sanitized = sanitize_identity_value(item)) out.push_back(std::move(*sanitized));
      }
      return host::Value(std::move(out));
    }
    case host::Value::Kind::null:
    case host::Value::Kind::object:
      break;
  }
  return std::nullopt;
}

std::optional<host::Value> sanitize_identity_field(std::string_view field_name, const host::Value& value) {
  auto sanitized = sanitize_identity_value(value);
  if (sanitized && field_name == "host" && sanitized->is_string()) {
    // After the blank test: a host of only "/" stays, as the empty text.
    std::string& text = sanitized->as_string();
    while (!text.empty() && text.back() == '/') text.pop_back();
  }
  return sanitized;
}

host::Value build_identity_config(const std::string& provider, const host::Value* config) {
  // A missing config still gives an identity, the empty map, so such stores differ by provider
  // alone.
  if (config == nullptr || !config->is_map()) return host::Value(host::Value::Map{});
  // The dereference holds because the config is known to be a map here, and a map is never left
  // out.
  if (host::lower(host::py_strip(provider)) != "elasticsearch") return *sanitize_identity_value(*config);
  host::Value::Map identity;
  for (std::string_view name : ELASTICSEARCH_SCHEDULER_KEY_IDENTITY_FIELDS) {
    const host::Value* value = config->find(name);
    if (value == nullptr) continue;
    if (auto sanitized = sanitize_identity_field(name, *value)) identity.insert_or_assign(std::string(name), *sanitized);
  }
  return host::Value(std::move(identity));
}

}  // namespace

std::optional<std::string> build_scheduler_key_canonical_text(const host::Value& vector_store) {
  if (!vector_store.is_map()) return std::nullopt;
  const host::Value* provider = vector_store.find("provider");
  if (provider == nullptr || !provider->is_string()) return std::nullopt;
  std::string trimmed = host::py_strip(provider->as_string());
  if (trimmed.empty()) return std::nullopt;
  host::Value payload = host::Value::map({{"provider", trimmed},
                                          {"identity", build_identity_config(trimmed, vector_store.find("config"))}});
  // These options fix the exact bytes that are hashed, for example
  // {"identity":{"host":"es","port":9200},"provider":"elasticsearch"}. Changing one of them
  // changes every key.
  return host::json_dumps(payload,
                          {.ensure_ascii = true, .sort_keys = true, .separators = host::COMPACT_SEPARATORS});
}

std::optional<std::string> build_memory_maintenance_scheduler_key_from_vector_store_config(
    const host::Value& vector_store) {
  auto text = build_scheduler_key_canonical_text(vector_store);
  if (!text) return std::nullopt;
  return std::string(MEMORY_MAINTENANCE_SCHEDULER_KEY_PREFIX) + ":" + host::sha256_hex(*text);
}

}  // namespace vesk_memory::memory_maintenance
