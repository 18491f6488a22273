// The one rule for a write whose store step succeeded and a later step failed: the history row
// that records it, the entity clean-up after a delete, a graph write, a listing that looks for
// more to delete. The store holds the change, so the operation answers it done (never "failed"
// over a changed store), and this warning names the change, the step that failed and the
// memories whose change stands.
//
//   try {
//     db->add_history(...);
//   } catch (const host::Exception&) {
//     mem0::warn_write_stands(logger, {memory_id}, "DELETE", mem0::LATER_STEP_HISTORY_ROW, std::current_exception());
//   }
//
// The line, at warning level (shown at the default log level):
//   memory_write_stands change=<UPDATE|DELETE> failed_step=<step> error_type=<class> memory_count=<n>
//   memory_ids=['<id>', ...]
// (the first WRITE_STANDS_IDS_SHOWN ids, then "... (+<n> more)"). It names the error by its
// class: an error's message may quote memory text. Writes of other records (chat messages)
// follow the same rule, their ids named by their kind: "message_count=<n> message_ids=[...]".
#pragma once

#include <exception>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_core {
class Logger;
}

namespace mem0 {

// The later steps a write can have, as the warning names them.
inline constexpr std::string_view LATER_STEP_HISTORY_ROW = "history_row";
inline constexpr std::string_view LATER_STEP_ENTITY_CLEANUP = "entity_cleanup";
inline constexpr std::string_view LATER_STEP_GRAPH_WRITE = "graph_write";
inline constexpr std::string_view LATER_STEP_LISTING = "listing";
inline constexpr std::string_view LATER_STEP_DELETE = "delete";
inline constexpr std::string_view LATER_STEP_CONVERSATION_TIME = "conversation_updated_time";

inline constexpr std::size_t WRITE_STANDS_IDS_SHOWN = 10;

// `ids`: the records whose change stands, of `kind` ("memory", "message").
void warn_write_stands(vesk_core::Logger& logger, const std::vector<std::string>& ids, std::string_view change,
                       std::string_view failed_step, const std::exception_ptr& failure,
                       std::string_view kind = "memory");

}  // namespace mem0
