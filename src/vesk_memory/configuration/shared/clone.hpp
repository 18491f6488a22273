// Copies of configuration payloads that keep live runtime objects (invokers, LM components)
// shared while every map, list and value around them is new.
//
//   host::Value copy = clone_memory_config_payload(payload);
//   // copy["llm"]["config"]["lm_invoker"] is the very invoker payload holds; all else is new.
//
// A host::Value copy already shares every live object and copies all data; what the clone adds
// is the fixed layout of the detached fields: each field named in the two tables below is set
// aside and put back after the copy, so it comes last in its map, in table order ("model",
// "lm_invoker", "temperature" comes out as "model", "temperature", "lm_invoker").
// Do not include directly; include "vesk_memory/configuration/shared.hpp".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/value.hpp"
#include "vesk_memory/configuration/shared/nested_dict.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"

namespace vesk_memory::builder {

// Fields held directly in the "config" map of a section with this key and provider name.
struct NonCopyableProviderFields {
  std::string section_key;
  std::string provider_name;
  std::vector<std::string> field_names;
};

// Fields held directly in the map at this path from the payload's root.
struct NonCopyableBackendOptionFields {
  KeyPath key_path;
  std::vector<std::string> field_names;
};

// The fixed tables, in the order they are applied. Provider names compare exactly (no
// trimming, no case folding).
inline const std::vector<NonCopyableProviderFields> NON_COPYABLE_PROVIDER_FIELDS{
    {CONFIG_KEYS.llm, PROVIDERS.vesk_inference, {"lm_invoker", "lm_component"}},
    {CONFIG_KEYS.embedding, PROVIDERS.vesk_inference, {"em_invoker"}},
    {CONFIG_KEYS.reranker, PROVIDERS.vesk_retrieval_similarity, {"em_invoker"}},
};
inline const std::vector<NonCopyableBackendOptionFields> NON_COPYABLE_BACKEND_OPTION_FIELDS{
    {{CONFIG_KEYS.knowledge_graph, "text_to_graph"}, {"lm_invoker"}},
};

// A detached field: where it was and the value exactly as the source held it.
struct PreservedProviderField {
  std::string section_key;
  std::string field_name;
  host::Value value;
};
struct PreservedBackendOptionField {
  KeyPath key_path;
  std::string field_name;
  host::Value value;
};

// A new payload equal to `config` except that the tables' fields come last in their maps
// (see above). `config` is not changed. Both tables address places from the root: to clone one
// section alone, use clone_memory_config_section().
// Throws TypeError "expected dict, got <type>" when `config` is not a map.
host::Value clone_memory_config_payload(const host::Value& config);

// The clone of one section or option alone: `section` wrapped as {key: section}, cloned, and
// taken out again, so the table rules for `key` apply to it.
host::Value clone_memory_config_section(std::string_view key, host::Value section);

// The steps of a clone, in the order it runs them: provider split, backend-option split,
// copy, provider restore, backend-option restore.
//
// A copy of `config` without the first table's fields, and those fields in table order. A
// field is detached when its section is a map whose "provider" equals the table's name and
// whose "config" is a map holding the field (a null value included).
// Throws TypeError as clone_memory_config_payload().
std::pair<host::Value, std::vector<PreservedProviderField>> split_non_copyable_provider_fields(
    const host::Value& config);
// Sets each field in its section's "config" map, creating a missing section (as a map holding
// only "config") or a missing "config" map.
// Throws TypeError when `cloned_config` is not a map, AttributeError
// "'<type>' object has no attribute 'setdefault'" when a section or its "config" is not a map.
void restore_non_copyable_provider_fields(host::Value& cloned_config,
                                          const std::vector<PreservedProviderField>& preserved_fields);
// As the provider split, for the second table: a field is detached when every step of its path
// and the map at its end are maps and that map holds the field.
std::pair<host::Value, std::vector<PreservedBackendOptionField>>
split_non_copyable_backend_option_fields(const host::Value& config);
// Sets each field in the map at its path, made to exist with ensure_nested_dict().
void restore_non_copyable_backend_option_fields(
    host::Value& cloned_config, const std::vector<PreservedBackendOptionField>& preserved_fields);

}  // namespace vesk_memory::builder
