// The one text rule of a write: what an add or update would store is well-formed UTF-8, or the
// write is refused before any store sees it.
//
//   clients::refuse_invalid_utf8(add_args);      // or MemoryInputError naming where
//   metadata = clients::admit_caller_write(add_args);  // the same, then the metadata rule
//
// The stores disagree on bytes that are not UTF-8 (one drops the whole write, another keeps
// them), so no road is left to decide. Pure: no state, no logging.
#pragma once

#include <optional>

#include "host/json.hpp"
#include "vesk_memory/clients/memory_client.hpp"

namespace vesk_memory::clients {

// Checks every message text (each text content item, and every key and text inside a structured
// item), and the metadata's keys and text values at any depth; for an update, the new content and
// the metadata. Throws MemoryInputError at the first text that is not well-formed UTF-8 (a stray
// continuation byte, an overlong form, a surrogate, a truncated sequence, a byte never used in
// UTF-8), naming where: "message <i> is not valid UTF-8", "new_content is not valid UTF-8",
// "metadata value of '<path>' is not valid UTF-8" or "metadata key <n> of <'path' | the
// metadata> is not valid UTF-8" (a path joins keys with '.' and list positions as [i]; the
// refused text itself is never echoed). A structured item or metadata nested deeper than
// host::MAX_JSON_NESTING_DEPTH is refused as well ("message <i> nests deeper than 64 levels",
// utils::refuse_metadata): the walk (utils::first_caller_json_defect) stops there. debug_info
// carries "message_index" or "metadata_key" (the path) or "field".
void refuse_invalid_utf8(const AddArgs& args);
void refuse_invalid_utf8(const UpdateArgs& args);

// The caller's part of a write, admitted where every write starts (the manager, and each client
// a host may call directly): the message texts (or the new content) as above, then the metadata
// through its one admission (utils::admit_caller_memory_metadata: the texts, the library's keys,
// numbers JSON cannot carry, the depth and the keys' paths, in one walk). An update that leaves
// `is_important` out may carry the importance entries in its metadata; an add, or an update
// giving the flag, may not. The metadata to store; every refusal is MemoryInputError.
std::optional<host::Json> admit_caller_write(const AddArgs& args);
std::optional<host::Json> admit_caller_write(const UpdateArgs& args);

}  // namespace vesk_memory::clients
