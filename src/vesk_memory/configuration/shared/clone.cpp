/*
 * Clones a payload by copying it whole, taking the fields named in the two tables out of the copy,
 * and setting them again so that they land last. The detach helpers edit a private copy in place
 * and return records of what they removed and where; the restore functions replay such records
 * into the map they are given. The records are only read during a restore, so the same ones can be
 * applied to several maps.
 */
#include "vesk_memory/configuration/shared/clone.hpp"

#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"

namespace vesk_memory::builder {
namespace {

// A Value copy shares live objects and copies all data, so the copy made here is already the
// deep copy of the payload; the splits below then work on it in place.
host::Value copy_of_map(const host::Value& config) {
  config.as_map();  // throws TypeError for anything but a map
  return config;
}

// Takes each of `field_names` that `map` holds out of it, in table order, and appends it to
// `preserved` as {place, field name, value}.
template <class Preserved, class Place>
void detach_fields(host::Value& map, const std::vector<std::string>& field_names,
                   const Place& place, std::vector<Preserved>& preserved) {
  for (const auto& field : field_names) {
    host::Value* value = map.find(field);
    if (value == nullptr) continue;
    // The value is moved out before the erase, since `value` points into the entry that the erase
    // destroys.
    preserved.push_back({place, field, std::move(*value)});
    map.erase(field);
  }
}

std::vector<PreservedProviderField> detach_provider_fields(host::Value& payload) {
  std::vector<PreservedProviderField> preserved;
  for (const auto& entry : NON_COPYABLE_PROVIDER_FIELDS) {
    host::Value* section = payload.find(entry.section_key);
    if (section == nullptr || !section->is_map()) continue;
    const host::Value* provider = section->find("provider");
    host::Value* config = section->find("config");
    // The string test must precede as_string(). A section with provider "openai" that happens to
    // hold an "lm_invoker" is skipped, and its field keeps its position.
    if (provider == nullptr || !provider->is_string() ||
        provider->as_string() != entry.provider_name) {
      continue;
    }
    if (config == nullptr || !config->is_map()) continue;
    detach_fields(*config, entry.field_names, entry.section_key, preserved);
  }
  return preserved;
}

std::vector<PreservedBackendOptionField> detach_backend_option_fields(host::Value& payload) {
  std::vector<PreservedBackendOptionField> preserved;
  for (const auto& entry : NON_COPYABLE_BACKEND_OPTION_FIELDS) {
    host::Value* target = get_nested_dict(payload, entry.key_path);
    if (target != nullptr) detach_fields(*target, entry.field_names, entry.key_path, preserved);
  }
  return preserved;
}

// The map under `key` in `map`, inserted empty when missing (Python's dict.setdefault).
host::Value& setdefault_map(host::Value& map, const std::string& key) {
  host::Value* entry = map.find(key);
  if (entry == nullptr) {
    return map.as_map().insert_or_assign(key, host::Value(host::Value::Map{}));
  }
  // An existing entry is never replaced: one holding null is present, so it throws instead of
  // becoming an empty map.
  if (!entry->is_map()) {
    throw host::AttributeError("'" + entry->type_name() +
                               "' object has no attribute 'setdefault'");
  }
  return *entry;
}

}  // namespace

host::Value clone_memory_config_payload(const host::Value& config) {
  host::Value cloned = copy_of_map(config);
  // Both detaches finish before either restore. A config holding "lm_component" then "lm_invoker"
  // comes out with "lm_invoker" first, as in the table. The maps the fields came from are still in
  // place, so the restores create nothing here.
  auto provider_fields = detach_provider_fields(cloned);
  auto backend_option_fields = detach_backend_option_fields(cloned);
  restore_non_copyable_provider_fields(cloned, provider_fields);
  restore_non_copyable_backend_option_fields(cloned, backend_option_fields);
  return cloned;
}

host::Value clone_memory_config_section(std::string_view key, host::Value section) {
  host::Value wrapped(host::Value::Map{});
  wrapped.as_map().insert_or_assign(std::string(key), std::move(section));
  host::Value cloned = clone_memory_config_payload(wrapped);
  // Moves the section out of the local clone before that is destroyed. A section that is not a map
  // comes back as it was, because the detach step skips it.
  return std::move(cloned.at(key));
}

std::pair<host::Value, std::vector<PreservedProviderField>> split_non_copyable_provider_fields(
    const host::Value& config) {
  host::Value copyable = copy_of_map(config);
  // Applies the first table only, so an "lm_invoker" under the knowledge graph's "text_to_graph"
  // stays inside the copy.
  auto preserved = detach_provider_fields(copyable);
  return {std::move(copyable), std::move(preserved)};
}

void restore_non_copyable_provider_fields(
    host::Value& cloned_config, const std::vector<PreservedProviderField>& preserved_fields) {
  // Checked ahead of the loop so that a non-map is refused even when there are no fields to
  // restore.
  cloned_config.as_map();  // throws TypeError for anything but a map
  for (const auto& field : preserved_fields) {
    host::Value& section = setdefault_map(cloned_config, field.section_key);
    host::Value& config = setdefault_map(section, "config");
    // Overwrites a value already under that name. Fields are set one at a time, so an error at a
    // later record leaves the earlier ones written.
    config.as_map().insert_or_assign(field.field_name, field.value);
  }
}

std::pair<host::Value, std::vector<PreservedBackendOptionField>>
split_non_copyable_backend_option_fields(const host::Value& config) {
  host::Value copyable = copy_of_map(config);
  auto preserved = detach_backend_option_fields(copyable);
  return {std::move(copyable), std::move(preserved)};
}

void restore_non_copyable_backend_option_fields(
    host::Value& cloned_config, const std::vector<PreservedBackendOptionField>& preserved_fields) {
  for (const auto& field : preserved_fields) {
    host::Value& target = ensure_nested_dict(cloned_config, field.key_path);
    target.as_map().insert_or_assign(field.field_name, field.value);
  }
}

}  // namespace vesk_memory::builder
