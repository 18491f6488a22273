// The limits and identities a caller gives the manager, checked once where each operation
// starts, so a refused request is never mistaken for an empty store.
//
//   clients::refuse_non_positive_limits(search_args);   // MemoryInputError naming top_k
//   if (auto missing = clients::empty_write_identity(add_args)) log(*missing);
//
// Pure: no state, no logging.
#pragma once

#include <optional>
#include <string_view>

#include "vesk_memory/clients/memory_client.hpp"

namespace vesk_memory::clients {

// Throws MemoryInputError "<argument> must be at least 1, got <value>" for a given `top_k`
// below 1, and for a `page` or `page_size` below 1 (`page` first); debug_info carries
// "argument" and "value". An absent `top_k` (no cap) passes.
void refuse_non_positive_limits(const SearchArgs& args);
void refuse_non_positive_limits(const DeleteByUserQueryArgs& args);
void refuse_non_positive_limits(const ListMemoriesArgs& args);

// "user_id" or "agent_id" (in that order) when that identity of an add is empty, else nothing.
// A memory without both owners is never stored.
std::optional<std::string_view> empty_write_identity(const AddArgs& args);

}  // namespace vesk_memory::clients
