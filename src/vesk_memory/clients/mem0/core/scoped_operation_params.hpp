// ScopedOperationParams: what an operation on the memories of one user and agent inside a set
// of scopes hands to Mem0BaseClient::_prepare_scoped_operation (identifier check, scope
// choice, provider start-up and the start log line, in one step).
//
//   ScopedOperationParams params{.method_name = "list_memories", .user_id = args.user_id,
//                                .agent_id = args.agent_id, .scopes = args.scopes,
//                                .default_scopes = {MemoryScope::USER},
//                                .log_kwargs = {{"page", args.page}}};
//   std::optional<std::set<MemoryScope>> scopes = co_await _prepare_scoped_operation(params);
//
// A plain value; building one checks nothing.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk_memory/clients/mem0/core/mem0_operation_logging.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

struct ScopedOperationParams {
  // The public operation's name: the prefix of the start line ("list_memories", "delete").
  std::string method_name;
  // The identifiers and scopes exactly as the caller received them.
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::set<MemoryScope>> scopes;
  // The scopes used when `scopes` is absent or empty.
  std::set<MemoryScope> default_scopes;
  // Further fields of the start line, after user_id, agent_id and scopes, in this order.
  std::vector<Mem0LogField> log_kwargs;

  bool operator==(const ScopedOperationParams&) const = default;

  // Whether at least one identifier is present (neither absent nor empty text).
  bool has_identity() const noexcept;
  // `scopes` when it holds a scope, else `default_scopes`.
  const std::set<MemoryScope>& resolved_scopes() const noexcept;
};

// Whether an identifier counts as given: present and not empty text (blank text counts).
inline bool has_identifier(const std::optional<std::string>& id) noexcept {
  return id.has_value() && !id->empty();
}

// The caller's scopes when that set is present and not empty, else `defaults`.
std::set<MemoryScope> resolve_scopes(const std::optional<std::set<MemoryScope>>& scopes,
                                     const std::set<MemoryScope>& defaults);

// The default scopes of search, listing and add. (Delete, delete by query and update default
// to both scopes, BOTH_SCOPES_SET of mem0_filter_strategy.hpp.)
inline const std::set<MemoryScope> USER_SCOPE_ONLY{MemoryScope::USER};

}  // namespace vesk_memory::clients
