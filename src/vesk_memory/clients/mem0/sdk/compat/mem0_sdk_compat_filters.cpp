/*
 * Rewrites a caller's filter mapping into the form the engine receives while the filter patch is
 * installed. Ordinary keys are normalised by _compat_process_metadata_condition into small
 * mappings, and merge_all feeds their entries into the result. Top-level "AND", "OR" and "NOT" are
 * taken apart by helpers of their own that end in the same merge_entry, so clashes between keys
 * are settled in one place. Results grow in fresh objects, and a malformed filter raises
 * host::ValueError instead of giving a partial result. The patch function at the end puts this
 * processing in front of the hook in force, engine by engine.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_filters.hpp"

#include <array>
#include <string_view>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_engine_options.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_patch_points.hpp"

namespace vesk_memory::clients {
namespace {

constexpr std::array<std::string_view, 10> METADATA_FILTER_OPERATORS{"eq", "ne",  "gt",  "gte",      "lt",
                                                                     "lte", "in", "nin", "contains", "icontains"};
constexpr std::string_view AND_KEY = "AND";

// Matching is exact, so "EQ" or "$eq" does not count as an operator.
bool is_operator(std::string_view name) {
  for (std::string_view known : METADATA_FILTER_OPERATORS) {
    if (known == name) return true;
  }
  return false;
}

// Lists whose branches all must hold, or none of whose branches may hold: joining two of
// them keeps both meanings.
bool joins_as_list(std::string_view key) { return key == "AND" || key == "NOT" || key == "$not"; }

// Two operator mappings joined, or nothing when an operator is set to different operands.
std::optional<host::Json> joined_operators(const host::Json& existing, const host::Json& added) {
  // Works on a copy, so a clash found halfway leaves the existing mapping as it was.
  host::Json joined = existing;
  for (const auto& [name, operand] : added.items()) {
    const auto found = joined.find(name);
    // An equal operand is no clash: {"gte": 1} with {"gte": 1, "lte": 5} joins, while {"gte": 1}
    // with {"gte": 3} gives nothing and the caller falls back to the "AND" list.
    if (found != joined.end() && *found != operand) return std::nullopt;
    joined[name] = operand;
  }
  return joined;
}

void append_to_and(host::Json& target, const std::string& key, const host::Json& condition) {
  auto found = target.find(AND_KEY);
  if (found == target.end()) {
    target[std::string(AND_KEY)] = host::Json::array();
    // The earlier lookup gave the end position, so the new list has to be looked up again before
    // it is used below.
    found = target.find(AND_KEY);
  } else if (!found->is_array()) {
    // Reached when "AND" came in as an ordinary key, for instance inside "metadata", with a value
    // that is no list.
    throw host::in_own_words(host::ValueError("AND operator requires a list of conditions"));
  }
  found->push_back(host::Json{{key, condition}});
}

// Adds one entry to `target` without losing what is there (see the header).
void merge_entry(host::Json& target, const std::string& key, const host::Json& condition) {
  const auto found = target.find(key);
  if (found == target.end()) {
    target[key] = condition;
    return;
  }
  if (*found == condition) return;
  // "$or" lists must not be joined: [a, b] and [c, d] made into one list would accept a alone,
  // though one of c and d must hold too. A second "$or" therefore goes to the "AND" list below.
  if (joins_as_list(key) && found->is_array() && condition.is_array()) {
    for (const host::Json& branch : condition) found->push_back(branch);
    return;
  }
  if (found->is_object() && condition.is_object() && key != "metadata") {
    if (std::optional<host::Json> joined = joined_operators(*found, condition)) {
      *found = std::move(*joined);
      return;
    }
  }
  // The first condition stays under its key and only the later one moves: {"a": 1} given {"a": 2}
  // becomes {"a": 1, "AND": [{"a": 2}]}.
  append_to_and(target, key, condition);
}

void merge_all(host::Json& target, const host::Json& entries) {
  for (const auto& [key, condition] : entries.items()) merge_entry(target, key, condition);
}

const host::Json& branch_mapping(const host::Json& branch) {
  if (!branch.is_object()) throw host::in_own_words(host::ValueError("filter branches must be mappings"));
  return branch;
}

// Each branch gets its own mapping, so clashes inside it are settled there and never mix with its
// siblings. Logical keys have no special meaning at this depth: an "OR" list inside a branch is
// copied as it stands.
host::Json processed_branch(const host::Json& branch) {
  host::Json processed = host::Json::object();
  for (const auto& [key, condition] : branch_mapping(branch).items()) {
    merge_all(processed, _compat_process_metadata_condition(key, condition));
  }
  return processed;
}

// Since all branches must hold, their entries go straight into the result and no "AND" list is
// made unless keys clash. An empty list is accepted and adds nothing, unlike for "OR" and "NOT".
void _merge_compat_metadata_and(host::Json& processed, const host::Json& value) {
  if (!value.is_array()) throw host::in_own_words(host::ValueError("AND operator requires a list of conditions"));
  for (const host::Json& branch : value) {
    for (const auto& [key, condition] : branch_mapping(branch).items()) {
      merge_all(processed, _compat_process_metadata_condition(key, condition));
    }
  }
}

void merge_branch_list(host::Json& processed, const host::Json& value, const std::string& output_key,
                       const char* message) {
  if (!value.is_array() || value.empty()) throw host::in_own_words(host::ValueError(message));
  host::Json branches = host::Json::array();
  for (const host::Json& branch : value) branches.push_back(processed_branch(branch));
  // Goes through merge_entry because the caller may have given "$or" or "$not" directly as a key
  // as well; assigning here would lose that entry.
  merge_entry(processed, output_key, branches);
}

void _merge_compat_metadata_or(host::Json& processed, const host::Json& value) {
  merge_branch_list(processed, value, "$or", "OR operator requires a non-empty list of conditions");
}

void _merge_compat_metadata_not(host::Json& processed, const host::Json& value) {
  merge_branch_list(processed, value, "$not", "NOT operator requires a non-empty list of conditions");
}

}  // namespace

// Calls itself for "metadata" mappings, so selectors nested several deep all land on one level:
// {"metadata": {"metadata": {"a": 1}}} gives {"a": 1}. A condition that is no mapping, a list
// included, is kept unchanged, and an empty mapping contributes no entry.
host::Json _compat_process_metadata_condition(const std::string& key, const host::Json& condition) {
  host::Json result = host::Json::object();
  if (key == "metadata" && condition.is_object()) {
    for (const auto& [nested_key, nested_condition] : condition.items()) {
      merge_all(result, _compat_process_metadata_condition(nested_key, nested_condition));
    }
    return result;
  }
  if (!condition.is_object()) {
    result[key] = condition;
    return result;
  }
  for (const auto& [name, operand] : condition.items()) {
    // Outside "metadata" a mapping can only hold operators, so {"address": {"city": "x"}} is
    // refused with "city" as the unsupported name.
    if (!is_operator(name)) throw host::in_own_words(host::ValueError("Unsupported metadata filter operator: " + name));
    result[key][name] = operand;
  }
  return result;
}

host::Json _compat_process_metadata_filters(const host::Json& metadata_filters) {
  host::Json processed = host::Json::object();
  if (metadata_filters.is_null()) return processed;
  if (!metadata_filters.is_object()) throw host::in_own_words(host::ValueError("filters must be a mapping"));
  for (const auto& [key, value] : metadata_filters.items()) {
    if (key == "AND") {
      _merge_compat_metadata_and(processed, value);
    } else if (key == "OR") {
      _merge_compat_metadata_or(processed, value);
    } else if (key == "NOT") {
      _merge_compat_metadata_not(processed, value);
    } else {
      merge_all(processed, _compat_process_metadata_condition(key, value));
    }
  }
  return processed;
}

void _patch_mem0_main_nested_metadata_filters(_Mem0MainPatchStash& stash) {
  detail::EnginePatchPoints& points = detail::engine_patch_points();
  // Recorded before the replacement, so that an install failing at the next step still knows which
  // hook to put back.
  stash.async_process_metadata_filters = points.process_metadata_filters_hook();
  points.set_process_metadata_filters_hook(
      [wrapped = stash.async_process_metadata_filters](const mem0::AsyncMemory& self,
                                                       const host::Json& metadata_filters) {
        // An engine whose client left the switch off reads its filters as the engine does.
        if (!_engine_wants(self, &Mem0SDKCompatOptions::enable_nested_metadata_filters)) {
          return wrapped(self, metadata_filters);
        }
        return _compat_process_metadata_filters(metadata_filters);
      });
}

}  // namespace vesk_memory::clients
