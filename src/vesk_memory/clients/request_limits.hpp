// The limits and identities a caller gives the manager, checked once where each operation
// starts, so a refused request is never mistaken for an empty store.
//
//   clients::refuse_negative_limits(search_args);   // MemoryInputError naming top_k
//   if (auto missing = clients::empty_write_identity(add_args)) log(*missing);
//
// Pure: no state, no logging.
#pragma once

#include <optional>
#include <string_view>

#include "vesk_memory/clients/memory_client.hpp"

namespace vesk_memory::clients {

// Throws MemoryInputError "<argument> must be at least 0, got <value>" for a given `top_k`
// below 0 and for a `page_size` below 0; debug_info carries "argument" and "value". Callers
// rely on the rest: `top_k` 0 is sent as 0 (no rows), an absent `top_k` means no cap, any
// `page` is served (0 or a negative page reads the first page in process, and reaches a
// memory service unchanged) and a `page_size` of 0 passes unchanged. A negative count means
// nothing any store can serve.
void refuse_negative_limits(const SearchArgs& args);
void refuse_negative_limits(const DeleteByUserQueryArgs& args);
void refuse_negative_limits(const ListMemoriesArgs& args);

// "user_id" or "agent_id" (in that order) when that identity of an add is empty, else nothing.
// A memory without both owners is never stored.
std::optional<std::string_view> empty_write_identity(const AddArgs& args);

}  // namespace vesk_memory::clients
