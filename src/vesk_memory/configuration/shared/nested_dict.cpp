/*
 * Walks nested maps key by key, either only looking or creating what is missing, and merges two
 * maps recursively. Writing a value goes through the creating walk for the parent and then assigns
 * the last key. Lookups report a bad step as null, while the writing and merging functions throw.
 */
#include "vesk_memory/configuration/shared/nested_dict.hpp"

#include <utility>

#include "host/errors.hpp"

namespace vesk_memory::builder {
namespace {

[[noreturn]] void throw_no_attribute(const host::Value& value, std::string_view attribute) {
  throw host::AttributeError("'" + value.type_name() + "' object has no attribute '" +
                             std::string(attribute) + "'");
}

}  // namespace

host::Value* get_nested_dict(host::Value& config, const KeyPath& path) {
  host::Value* current = &config;
  for (const auto& key : path) {
    if (!current->is_map()) return nullptr;
    current = current->find(key);
    if (current == nullptr) return nullptr;
  }
  return current->is_map() ? current : nullptr;
}

const host::Value* get_nested_dict(const host::Value& config, const KeyPath& path) {
  // Casting const away is sound only while the other overload writes nothing through the
  // reference.
  return get_nested_dict(const_cast<host::Value&>(config), path);
}

host::Value& ensure_nested_dict(host::Value& config, const KeyPath& path) {
  host::Value* current = &config;
  for (const auto& key : path) {
    // Only the root can fail this test, since each later step is a map that was found or just
    // made.
    if (!current->is_map()) throw_no_attribute(*current, "get");
    host::Value* next = current->find(key);
    if (next == nullptr || !next->is_map()) {
      next = &current->as_map().insert_or_assign(key, host::Value(host::Value::Map{}));
    }
    current = next;
  }
  return *current;
}

void set_nested_dict(host::Value& config, const KeyPath& path, host::Value value) {
  // For {"a", "b"} this is {"a"}; an empty path subtracts nothing, so the iterator never moves
  // before the beginning.
  const KeyPath parent_path(path.begin(), path.end() - (path.empty() ? 0 : 1));
  host::Value& parent = ensure_nested_dict(config, parent_path);
  if (path.empty()) throw host::IndexError("tuple index out of range");
  // Reached only with a one-key path, where the parent is the unchecked root itself.
  if (!parent.is_map()) {
    throw host::TypeError("'" + parent.type_name() + "' object does not support item assignment");
  }
  parent.as_map().insert_or_assign(path.back(), std::move(value));
}

host::Value deep_merge_dicts(const host::Value& base, const host::Value& incoming) {
  if (!base.is_map()) throw host::TypeError("'" + base.type_name() + "' object is not iterable");
  if (!incoming.is_map()) throw_no_attribute(incoming, "items");
  host::Value merged = base;
  auto& entries = merged.as_map();
  for (const auto& [key, value] : incoming.as_map()) {
    const host::Value* existing = entries.find(key);
    // Base {"a": {"x": 1, "y": 2}} with incoming {"a": {"y": 3}} recurses and gives {"a": {"x": 1,
    // "y": 3}}; if either side were not a map, the incoming value would replace the entry.
    if (existing != nullptr && existing->is_map() && value.is_map()) {
      host::Value nested = deep_merge_dicts(*existing, value);
      entries.insert_or_assign(key, std::move(nested));
    } else {
      entries.insert_or_assign(key, value);
    }
  }
  return merged;
}

}  // namespace vesk_memory::builder
