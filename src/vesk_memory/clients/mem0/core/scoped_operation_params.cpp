#include "vesk_memory/clients/mem0/core/scoped_operation_params.hpp"

namespace vesk_memory::clients {

bool ScopedOperationParams::has_identity() const noexcept {
  return has_identifier(user_id) || has_identifier(agent_id);
}

const std::set<MemoryScope>& ScopedOperationParams::resolved_scopes() const noexcept {
  return scopes && !scopes->empty() ? *scopes : default_scopes;
}

std::set<MemoryScope> resolve_scopes(const std::optional<std::set<MemoryScope>>& scopes,
                                     const std::set<MemoryScope>& defaults) {
  return scopes && !scopes->empty() ? *scopes : defaults;
}

}  // namespace vesk_memory::clients
