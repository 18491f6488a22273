// The limits and identities a caller gives the manager, checked once where each operation
// starts, so a refused request is never mistaken for an empty store.
//
//   clients::refuse_negative_limits(search_args);   // MemoryInputError naming top_k
//   if (auto unchecked = clients::admit_threshold(args.threshold, ScoreScale::unknown)) log(*unchecked);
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

// Throws MemoryInputError "query must not be blank" for a `query` that is empty or white space
// only (host::py_strip); debug_info carries "argument". Such a query means nothing to search
// by: every road answered it with no rows, or with whatever lay nearest to nothing.
void refuse_blank_query(std::string_view query);

// What a memory client's search scores are known to be.
enum class ScoreScale {
  cosine,   // cosine similarities, from -1 to 1 (the in-process engine's own stores)
  unknown,  // scores of the store's or service's own making
};

// Refuses, as refuse_negative_limits does, a `threshold` that no score can be compared with:
// MemoryInputError "threshold must be a finite number, got nan" for NaN or an infinity, whatever
// the scale (JSON has no form for it, and a comparison with NaN never holds), and, on the cosine
// scale, "threshold must be from -1 to 1, got 30.0" for one outside [-1, 1], which every
// cosine fails or every one passes. debug_info carries "argument", "value" (the threshold's
// text) and "constraint". An absent threshold passes, and so do -1 and 1 themselves.
// Returns a finite threshold outside [-1, 1] let through because the scale is unknown, for the
// caller to mention; nothing otherwise.
std::optional<double> admit_threshold(const std::optional<double>& threshold, ScoreScale scale);

// "user_id" or "agent_id" (in that order) when that identity of an add is empty, else nothing.
// A memory without both owners is never stored.
std::optional<std::string_view> empty_write_identity(const AddArgs& args);

}  // namespace vesk_memory::clients
