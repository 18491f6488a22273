// The one text rule of a write: what an add or update would store is well-formed UTF-8, or the
// write is refused before any store sees it.
//
//   clients::refuse_invalid_utf8(add_args);      // or MemoryInputError naming where
//   metadata = clients::admit_caller_write(add_args);  // the same, then the metadata rule
//
// The stores disagree on bytes that are not UTF-8 (one drops the whole write, another keeps
// them), so no road is left to decide. No state; the admission logs its one warning on the
// logger it is given.
#pragma once

#include <optional>

#include "host/json.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/memory_client.hpp"

namespace vesk_memory::clients {

// Checks every message text (each text content item, and every key and text inside a structured
// item), and the metadata's keys and text values at any depth; for an update, the new content and
// the metadata. Throws MemoryInputError at the first text that is not well-formed UTF-8 (a stray
// continuation byte, an overlong form, a surrogate, a truncated sequence, a byte never used in
// UTF-8), naming where: "message <i> is not valid UTF-8", "new_content is not valid UTF-8",
// ("new_content is empty ..." for an update's empty text, which no road would store),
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
// through its one admission (utils::admit_caller_memory_metadata: the texts, numbers JSON cannot
// carry, the depth and the keys' paths, in one walk). The library's record keys are left out of
// the metadata, and so are the importance entries where the importance argument writes them (an
// add's always, an update's when given); one warning line on `logger` names the keys left out.
// An add's owner keys (utils::settle_owner_keys) are held to the lanes it writes (the given
// scopes, the user's alone by default): the direction, the lane marker and the identifiers each
// lane is filed under; a value that is a lane's own is left out, any other is refused. An
// update's owner keys stay in the metadata, for the client to settle against the stored row
// once it has read it. The metadata to store; every refusal is MemoryInputError, before the
// warning and before anything is stored.
std::optional<host::Json> admit_caller_write(const AddArgs& args, vesk_core::Logger& logger);
std::optional<host::Json> admit_caller_write(const UpdateArgs& args, vesk_core::Logger& logger);

}  // namespace vesk_memory::clients
