// Mem0SDKClient's read shaping: the system's filter trees translated into the engine's, the
// per-scope identifiers and filters, and the read keyword arguments for each engine contract.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_detail.hpp"

namespace vesk_memory::clients {

namespace mem0_sdk_detail {

namespace {

bool is_operator_key(const std::string& key) { return key == "AND" || key == "OR" || key == "NOT"; }

bool is_scope_id_key(const std::string& key) {
  return std::find(SDK_SCOPE_ID_KEYS.begin(), SDK_SCOPE_ID_KEYS.end(), key) != SDK_SCOPE_ID_KEYS.end();
}

[[noreturn]] void refuse_too_deep() {
  throw host::in_own_words(host::ValueError("Filter tree exceeds maximum nesting depth (" + std::to_string(MAX_SDK_FILTER_TREE_DEPTH) +
                         "); reduce nested AND, OR, NOT, or metadata levels."));
}

// The most mappings nested along one path of `value`. Iterative: the value may be nested
// deeper than any stack allows.
int mapping_depth(const host::Json& value) {
  int deepest = 0;
  std::vector<std::pair<const host::Json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    if (current->is_object()) deepest = std::max(deepest, ++depth);
    if (current->is_structured()) {
      for (const host::Json& item : *current) pending.emplace_back(&item, depth);
    }
  }
  return deepest;
}

// A value passed on untranslated from the node at `depth` ("$or" and "$not" branches,
// operands) is held to the same cap as translated levels: every reader after this one walks
// the tree recursively. An operand mapping belongs to its node's level; the mappings in a
// list are one level below.
void require_depth_within_cap(const host::Json& value, int depth) {
  if (!value.is_structured()) return;
  const int below = value.is_object() ? mapping_depth(value) - 1 : mapping_depth(value);
  if (depth + below > MAX_SDK_FILTER_TREE_DEPTH) refuse_too_deep();
}

}  // namespace

// Iterative: lists inside filter operands are not bounded by the depth cap, nor is metadata.
void widen_unsigned_numbers(host::Json& tree) {
  std::vector<host::Json*> pending{&tree};
  while (!pending.empty()) {
    host::Json* current = pending.back();
    pending.pop_back();
    if (current->is_number_unsigned()) {
      const auto number = current->get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        *current = static_cast<double>(number);
    } else if (current->is_structured()) {
      for (host::Json& item : *current) pending.push_back(&item);
    }
  }
}

host::Json _to_sdk_filters_impl(const host::Json& filters, int depth) {
  // Checked before any entry is read, so an over-deep empty node is refused too.
  if (depth > MAX_SDK_FILTER_TREE_DEPTH) refuse_too_deep();
  if (!filters.is_object())
    throw host::in_own_words(host::AttributeError("'" + std::string(host::py_type_name(filters)) + "' object has no attribute 'items'"));
  host::Json result = host::Json::object();
  for (const auto& [key, value] : filters.items()) {
    if (is_operator_key(key) && value.is_array()) {
      host::Json items = host::Json::array();
      for (const host::Json& item : value) {
        if (item.is_object()) {
          items.push_back(_to_sdk_filters_impl(item, depth + 1));
        } else {
          require_depth_within_cap(item, depth);
          items.push_back(item);
        }
      }
      result[key] = std::move(items);
    } else if (key == "metadata" && value.is_object()) {
      // The engine reads metadata conditions as plain keys of the node; later entries win.
      host::Json lifted = _to_sdk_filters_impl(value, depth + 1);
      for (auto& [lifted_key, lifted_value] : lifted.items()) result[lifted_key] = std::move(lifted_value);
    } else {
      require_depth_within_cap(value, depth);
      result[key] = value;
    }
  }
  return result;
}

bool _filter_tree_contains_scope_ids(const host::Json& filters) {
  // An explicit stack: list-in-list values are not bounded by the translation's depth cap.
  std::vector<const host::Json*> pending{&filters};
  while (!pending.empty()) {
    const host::Json* current = pending.back();
    pending.pop_back();
    if (current->is_object()) {
      for (const auto& [key, value] : current->items()) {
        if (is_scope_id_key(key) && host::truthy(value)) return true;
        pending.push_back(&value);
      }
    } else if (current->is_array()) {
      for (const host::Json& item : *current) pending.push_back(&item);
    }
  }
  return false;
}

bool _callable_accepts_param(const mem0::Signature* callable_obj, std::string_view param_name) {
  return callable_obj != nullptr && mem0::declares(*callable_obj, param_name);
}

bool _sdk_read_contract_uses_filters_only(const mem0::Signature* callable_obj) {
  if (!_callable_accepts_param(callable_obj, SDK_READ_FILTERS_PARAM)) return false;
  for (std::string_view key : SDK_SCOPE_ID_KEYS) {
    if (_callable_accepts_param(callable_obj, key)) return false;
  }
  return true;
}

std::string _sdk_result_count_param_name(const mem0::Signature* callable_obj) {
  return std::string(_callable_accepts_param(callable_obj, SDK_READ_COUNT_PARAM_TOP_K)
                         ? SDK_READ_COUNT_PARAM_TOP_K
                         : SDK_READ_COUNT_PARAM_LIMIT);
}

bool _is_redundant_root_scope_item(const host::Json& item, const host::Json& sdk_ids) {
  if (!item.is_object() || item.size() != 1) return false;
  const auto entry = item.begin();
  auto it = sdk_ids.find(entry.key());
  return it != sdk_ids.end() && *it == entry.value();
}

host::Json _remaining_and_items_without_root_scope_ids(const host::Json& and_items,
                                                       const host::Json& sdk_ids) {
  host::Json remaining = host::Json::array();
  for (const host::Json& item : and_items) {
    if (!_is_redundant_root_scope_item(item, sdk_ids)) remaining.push_back(item);
  }
  return remaining;
}

host::Json _filters_without_and_branch(const host::Json& filters_payload) {
  host::Json rest = host::Json::object();
  for (const auto& [key, value] : filters_payload.items()) {
    if (key != "AND") rest[key] = value;
  }
  return rest;
}

host::Json _filters_with_root_scope_ids(const host::Json& filters_payload, const host::Json& sdk_ids) {
  host::Json promoted = sdk_ids;
  auto and_it = filters_payload.find("AND");
  if (and_it == filters_payload.end() || !and_it->is_array()) {
    // Nothing to de-duplicate: the filter's own entries win over the identifiers.
    for (const auto& [key, value] : filters_payload.items()) promoted[key] = value;
    return promoted;
  }
  host::Json remaining = _remaining_and_items_without_root_scope_ids(*and_it, sdk_ids);
  if (!remaining.empty()) promoted["AND"] = std::move(remaining);
  host::Json rest = _filters_without_and_branch(filters_payload);
  for (auto& [key, value] : rest.items()) promoted[key] = std::move(value);
  return promoted;
}

}  // namespace mem0_sdk_detail

using namespace mem0_sdk_detail;

namespace {

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

host::Json single(std::string_view key, host::Json value) {
  host::Json clause = host::Json::object();
  clause[std::string(key)] = std::move(value);
  return clause;
}

host::Json metadata_clause(const std::string& key, host::Json value) {
  return single("metadata", single(key, std::move(value)));
}

}  // namespace

std::optional<host::Json> Mem0SDKClient::_to_sdk_filters(const std::optional<host::Json>& filters) const {
  if (!filters || !host::truthy(*filters)) return filters;
  host::Json translated = _to_sdk_filters_impl(*filters, 0);
  mem0_sdk_detail::widen_unsigned_numbers(translated);
  return translated;
}

host::Json Mem0SDKClient::_build_sdk_query_params(const SDKScopeIdentityArgs& args) const {
  host::Json ids = host::Json::object();
  const bool has_user = non_empty(args.user_id);
  const bool has_agent = non_empty(args.agent_id);
  if (args.scope == MemoryScope::USER) {
    if (has_user) ids["user_id"] = *args.user_id;
    if (has_agent) ids["agent_id"] = *args.agent_id;
  } else if (args.scope == MemoryScope::ASSISTANT) {
    // The assistant lane is filed under the swapped pair (see the add).
    if (has_user && has_agent) {
      ids["user_id"] = *args.agent_id;
      ids["agent_id"] = *args.user_id;
    } else if (has_user) {
      ids["agent_id"] = *args.user_id;
    } else if (has_agent) {
      ids["user_id"] = *args.agent_id;
    }
  }
  return ids;
}

std::optional<host::Json> Mem0SDKClient::_build_timestamp_range_filter(
    const std::optional<std::string>& start_time, const std::optional<std::string>& end_time) {
  host::Json branches = host::Json::array();
  for (std::string_view field : TIMESTAMP_RANGE_FIELD_NAMES) {
    host::Json clauses = host::Json::array();
    if (non_empty(start_time)) clauses.push_back(single(field, single("gte", *start_time)));
    if (non_empty(end_time)) clauses.push_back(single(field, single("lte", *end_time)));
    if (clauses.size() == 1) {
      branches.push_back(std::move(clauses[0]));
    } else if (clauses.size() == 2) {
      branches.push_back(single("AND", std::move(clauses)));
    }
  }
  if (branches.empty()) return std::nullopt;
  if (branches.size() == 1) return std::move(branches[0]);
  return single("OR", std::move(branches));
}

host::Json Mem0SDKClient::_build_sdk_scope_filters(const SDKScopeFilterArgs& args) const {
  host::Json clauses = host::Json::array();
  // 1. Identifiers of the lane.
  const host::Json ids = _build_sdk_query_params(
      {.scope = args.scope, .user_id = args.user_id, .agent_id = args.agent_id});
  for (const auto& [key, value] : ids.items()) clauses.push_back(single(key, value));
  // 2. Role, always: it is what tells the two lanes of one pair apart.
  const bool user_scope = args.scope == MemoryScope::USER;
  clauses.push_back(metadata_clause("role", user_scope ? "user" : "assistant"));
  // 3. Direction, when both parties are known.
  if (non_empty(args.user_id) && non_empty(args.agent_id)) {
    clauses.push_back(metadata_clause("source", user_scope ? *args.user_id : *args.agent_id));
    clauses.push_back(metadata_clause("target", user_scope ? *args.agent_id : *args.user_id));
  }
  // 4. Application.
  if (non_empty(args.app_id)) clauses.push_back(single("app_id", *args.app_id));
  // 5. The caller's metadata and its time window. Metadata of another kind is refused, as the
  //    shared filter builder refuses it for listings and deletes: read as "no metadata" it
  //    would widen the search to every row of the scope.
  require_metadata_mapping(args.metadata);
  if (args.metadata && args.metadata->is_object() && !args.metadata->empty()) {
    const auto [start, end] = filter_builder.extract_time_range(args.metadata);
    for (const auto& [key, value] : args.metadata->items()) {
      if (key == "start_time" || key == "end_time") continue;
      clauses.push_back(metadata_clause(key, value));
    }
    if (non_empty(start) || non_empty(end)) {
      if (std::optional<host::Json> window = _build_timestamp_range_filter(start, end))
        clauses.push_back(std::move(*window));
    }
  }
  std::optional<host::Json> translated = _to_sdk_filters(single("AND", std::move(clauses)));
  if (!translated || !host::truthy(*translated)) return host::Json::object();
  return std::move(*translated);
}

std::optional<host::Json> Mem0SDKClient::_build_sdk_scope_read_params(const SDKScopeReadArgs& args) const {
  const host::Json ids = _build_sdk_query_params(
      {.scope = args.scope, .user_id = args.user_id, .agent_id = args.agent_id});
  if (ids.empty()) return std::nullopt;

  host::Json params = args.base_params.is_object() ? args.base_params : host::Json::object();
  // Probed on every call: nothing about the engine's operations is remembered.
  if (!_sdk_read_contract_uses_filters_only(args.read_callable)) {
    for (const auto& [key, value] : ids.items()) params[key] = value;
  }
  host::Json filters = _build_sdk_scope_filters({.scope = args.scope,
                                                 .user_id = args.user_id,
                                                 .agent_id = args.agent_id,
                                                 .metadata = args.metadata,
                                                 .app_id = app_id});
  if (host::truthy(filters)) {
    if (_sdk_read_contract_uses_filters_only(args.read_callable))
      filters = _filters_with_root_scope_ids(filters, ids);
    params[std::string(SDK_READ_FILTERS_PARAM)] = std::move(filters);
  }
  return params;
}

}  // namespace vesk_memory::clients
