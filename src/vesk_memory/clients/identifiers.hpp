// The identifier rule: what a caller's user_id, agent_id and memory ids mean, applied where
// every operation starts, on writes and reads alike, so an owner is exactly the id it gives on
// every road. It runs once a call: at the entry the caller chose (MemoryManager, the knowledge
// orchestrator, a memory client: each is public), which marks the arguments admitted
// (IdentifiersAdmitted); a layer under it applies the rule too and finds them admitted, so a
// host calling a client directly is held to the rule exactly as the manager's callers are.
//
//   clients::admit_identifiers(search_args);   // " alice\n" -> "alice", "  " -> MemoryInputError
//   if (clients::names_no_memory(delete_args)) ...   // memory_ids given, and empty
//
// - user_id and agent_id are stripped of surrounding white space (host::py_strip: Python's
//   str.strip(), U+00A0, U+3000 and the other Unicode spaces included), the filter pipeline's
//   rule (Mem0FilterStrategy), so what is stored is what every read filters on.
// - A blank id (empty, or white space only) names nobody: on a read, update or delete, where an
//   absent id means "every user" (or agent), it is refused with MemoryInputError naming the
//   field ("user_id is blank; leave user_id out to mean every user", error_type "blank"),
//   nothing read or changed; an add's becomes empty, which the add refuses as it refuses an
//   empty id.
// - An id that is not well-formed UTF-8, or longer than MAX_IDENTIFIER_BYTES after stripping,
//   is refused with MemoryInputError naming the field ("user_id is not valid UTF-8",
//   "agent_id is longer than 256 bytes"), before anything is sent or stored. So are the memory
//   ids of an update, delete or history ("memory_id ...", "memory_ids[<i>] ..."), which are
//   matched as given, not stripped: the library hands them out, and none is blank or has white
//   space at its ends or a control character inside, so such an id (a line end copied with it)
//   is refused too, named as such ("memory_id has white space at its ends ...", error_type
//   "white_space_at_ends", "control_character" or "blank"), never answered "not found", and no
//   log line is ever split by an id's line break.
// - The `query` of a search or a delete by query must say something: a blank one (empty, or
//   white space only) is refused with MemoryInputError naming "query" (refuse_blank_query).
// - The `metadata` argument, the other thing every operation takes from its caller, must be a
//   mapping (or absent): anything else is refused with MemoryInputError naming "metadata"
//   (utils::refuse_unless_metadata_mapping), on reads as on writes, never left to fail deep
//   inside a store.
// - What a read or delete filters by is checked as a filter (filter_arguments.hpp): a
//   `keywords` that is not a text or a list of texts, and a filter group written in another
//   letter case ("or" for "OR"), are refused with MemoryInputError naming them.
//
// Cheap (it runs on every call): a strip, a length check, then a UTF-8 check of at most
// MAX_IDENTIFIER_BYTES per id; a text is rewritten only when stripping changes it. Idempotent (admitted
// arguments are left as they are). Pure: no state, no logging (deletes_nothing, the empty-list rule's entry check, logs its one line).
#pragma once

#include <cstddef>
#include <string_view>

#include "vesk_memory/clients/memory_client.hpp"

namespace vesk_core {
class Logger;
}

namespace vesk_memory::clients {

// The longest id, in bytes of UTF-8 after stripping: 256, what every road carries.
// Elasticsearch keyword fields skip indexing values longer than their ignore_above (default 256,
// counted in characters, so 256 bytes always fits), and a listing URL of a few such ids stays far
// under the request-line limits of HTTP servers (a 10,000-character id made a 20-30 KB URL that
// the memory service's server closed the connection on).
inline constexpr std::size_t MAX_IDENTIFIER_BYTES = 256;

// Applies the rule to the operation's arguments in place (see above), unless they are marked
// admitted already; then marks them. Throws MemoryInputError,
// debug_info {"class_name", "argument" (the field as named in the message), "error_type"
// ("invalid_utf8", "too_long" with "max_bytes", "blank", "white_space_at_ends" or
// "control_character")}; the refused id
// is never echoed.
void admit_identifiers(AddArgs& args);
void admit_identifiers(SearchArgs& args);
void admit_identifiers(ListMemoriesArgs& args);
void admit_identifiers(DeleteArgs& args);
void admit_identifiers(DeleteByUserQueryArgs& args);
void admit_identifiers(UpdateArgs& args);
void admit_identifiers(HistoryArgs& args);

// The rule's refusal of a blank `field` ("user_id" or "agent_id") on a read, update or delete,
// where leaving it out means every owner of that kind: MemoryInputError, error_type "blank".
[[noreturn]] void refuse_blank_owner_id(std::string_view field);

// Whether a delete names an empty list of memories: `memory_ids` given and empty. Such a delete
// deletes nothing (only an absent `memory_ids` means the owner's scope): a layer below the
// operation's entry that meets one answers nothing, silently (the entry has said so).
inline bool names_no_memory(const DeleteArgs& args) noexcept { return args.memory_ids && args.memory_ids->empty(); }

// The one warning of a delete given an empty `memory_ids` list.
inline constexpr const char* EMPTY_MEMORY_IDS_WARNING =
    "memory_delete_empty_memory_ids: delete_ with an empty memory_ids list deletes nothing; leave memory_ids "
    "absent to delete the owner's memories";

// The entry's check of the rule above (MemoryManager, and a memory client called directly):
// whether `args` names no memory, after saying so on `logger` with EMPTY_MEMORY_IDS_WARNING.
// The caller then answers an empty list.
bool deletes_nothing(const DeleteArgs& args, vesk_core::Logger& logger) noexcept;

// What a "not found" line adds for `memory_id` holding a capital letter: ids match exactly,
// letter case included, and one copied in another case (upper-cased by a tool, say) names no
// memory. Empty for any other id.
//   memory_id_case_hint("3F2A-...") == "; ids match exactly, letter case included, and this one holds capital ..."
std::string memory_id_case_hint(std::string_view memory_id);

}  // namespace vesk_memory::clients
