// The module-level constants and helpers of Mem0SDKClient: add lanes, filter translation and
// read parameters. Do not include directly outside the client and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/nesting.hpp"
#include "host/value.hpp"
#include "mem0/surface.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients::mem0_sdk_detail {

// ---- Constants -----------------------------------------------------------------------------------

inline constexpr int MIN_SDK_BULK_DELETE_TARGETS = 2;
inline constexpr int SDK_PER_ID_DELETE_BATCH_SIZE = 10;
// The deepest filter-tree level the translation accepts (the root is level 0): the library's
// one nesting limit.
inline constexpr int MAX_SDK_FILTER_TREE_DEPTH = static_cast<int>(host::MAX_JSON_NESTING_DEPTH);
inline constexpr std::array<std::string_view, 2> TIMESTAMP_RANGE_FIELD_NAMES{"created_at", "updated_at"};
inline constexpr std::array<std::string_view, 3> SDK_SCOPE_ID_KEYS{"user_id", "agent_id", "run_id"};
inline constexpr std::string_view SDK_READ_FILTERS_PARAM = "filters";
inline constexpr std::string_view SDK_READ_COUNT_PARAM_LIMIT = "limit";
inline constexpr std::string_view SDK_READ_COUNT_PARAM_TOP_K = "top_k";
inline constexpr std::string_view SDK_VECTOR_LIST_PARAM_OFFSET = "offset";
inline constexpr std::array<std::string_view, 6> SDK_DELETE_SNAPSHOT_KEYS{
    "created_at", "actor_id", "role", "user_id", "agent_id", "run_id"};
inline constexpr std::string_view CUSTOM_INSTRUCTIONS_KEY = "custom_instructions";

// ---- Add lanes -----------------------------------------------------------------------------------

// The messages one lane stores, as the engine add's "messages" argument: USER the "user" and
// "system" turns, ASSISTANT the "assistant" and "system" turns. Elements that are not mappings,
// or whose role is anything else, are dropped; roles compare exactly.
host::Value _sdk_add_messages_for_scope(MemoryScope scope, const host::Json& messages);
host::Value _user_scope_messages(const host::Json& messages);
host::Value _assistant_scope_messages(const host::Json& messages);
// The "assistant" turns only (the raw-storage fallback).
host::Value _assistant_scope_raw_messages(const host::Json& messages);

// What the lanes of `scopes` leave out of an add's `messages`, by the rule above: the roles of
// the messages no lane takes, in the order first met, how many such messages there are, and
// how many messages some lane takes, system turns aside (every lane takes them, and the engine
// reads none). Elements that are no mapping, or have no text role, count as left out without a
// role. `with_text` counts the kept ones whose content is a text that is not empty: the engine
// stores nothing of the others either.
struct SkippedAddMessages {
  std::vector<std::string> roles;
  std::size_t skipped = 0;
  std::size_t kept = 0;
  std::size_t with_text = 0;
};
SkippedAddMessages _sdk_add_skipped_messages(const std::set<MemoryScope>& scopes, const host::Json& messages);

// Sets the lane's identifiers in `params`: USER "user_id" = user and "agent_id" = agent; any
// other scope "agent_id" = user.
void _sdk_add_identity_fields(host::Value::Map& params, MemoryScope scope, const std::string& user_id,
                              const std::string& agent_id);

// `call_metadata` as keyword-argument values (empty unless a mapping); ASSISTANT adds
// "user_id" = the agent identifier.
host::Value::Map _sdk_add_metadata_for_scope(MemoryScope scope, const std::string& agent_id,
                                             const host::Json& call_metadata);

// "custom_instructions" when present (whatever its value), else "prompt", else null; points
// into `base_params`.
const host::Json* _effective_add_prompt_from_base(const host::Json& base_params);

struct ShouldForwardPromptArgs {
  bool has_custom_instruction = false;
  std::string_view default_instruction;
};
// False without a prompt (absent or null); else true when an instruction was given, or when
// the prompt differs from `default_instruction`.
bool _should_forward_sdk_add_prompt(const host::Json* effective_prompt, const ShouldForwardPromptArgs& args);

// The rows of one engine answer: a mapping's "results" value as stored (an empty list when the
// key is missing); any other truthy answer itself; an empty list otherwise.
host::Json _sdk_memory_api_result_items(host::Json result);

// ---- Numbers --------------------------------------------------------------------------------------

// Whole numbers above the signed 64-bit range, anywhere in `tree`, become the doubles the engine
// compares every number as (by value, in double precision), as a whole number below that range
// already is when read from JSON text. The engine's arguments hold signed 64-bit whole numbers
// only, so such a number in a filter bound or in an add's or update's metadata would otherwise
// fail the operation on one road and pass on another; so a write stores, and a filter compares,
// the same double.
void widen_unsigned_numbers(host::Json& tree);

// ---- Filter translation --------------------------------------------------------------------------

// One node of the translation at level `depth` (see Mem0SDKClient::_to_sdk_filters).
host::Json _to_sdk_filters_impl(const host::Json& filters, int depth);

// Whether a "user_id", "agent_id" or "run_id" key with a truthy value occurs anywhere in
// `filters`.
bool _filter_tree_contains_scope_ids(const host::Json& filters);

// ---- Read parameters -----------------------------------------------------------------------------

// Whether the callable (its declared parameters; null when unreadable) declares `param_name`.
bool _callable_accepts_param(const mem0::Signature* callable_obj, std::string_view param_name);
// Declares "filters" and none of "user_id", "agent_id", "run_id".
bool _sdk_read_contract_uses_filters_only(const mem0::Signature* callable_obj);
// "top_k" when declared, else "limit".
std::string _sdk_result_count_param_name(const mem0::Signature* callable_obj);

// `filters_payload` with the identifiers of `sdk_ids` at its root and their duplicate leaves
// removed from its "AND" list.
host::Json _filters_with_root_scope_ids(const host::Json& filters_payload, const host::Json& sdk_ids);
host::Json _remaining_and_items_without_root_scope_ids(const host::Json& and_items,
                                                       const host::Json& sdk_ids);
bool _is_redundant_root_scope_item(const host::Json& item, const host::Json& sdk_ids);
host::Json _filters_without_and_branch(const host::Json& filters_payload);

}  // namespace vesk_memory::clients::mem0_sdk_detail
