// Whether a memory service's answer to a delete, sent with a success status, says the delete
// failed. A service may answer 200 with an error body ({"error": ...}, {"detail": ...}), a list
// or text that is no JSON, and the memory may still be there. Any other mapping counts: the
// services word their acknowledgements differently (a message, an event id of a queued delete,
// nothing at all), and a message saying the memory is not there means it is gone, as a 404 does.
//
//   std::optional<std::string> cause = mem0_delete_answer_defect(answer);
//   if (cause) ... the id is not deleted, because *cause ...
//   report_unconfirmed_deletes(*logger, {{*cause, {"m1", "m2"}}});
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "vesk_core/logging.hpp"

namespace vesk_memory::clients {

// Why `answer` (a decoded JSON body) says the delete did not happen, or nothing when it counts:
// a mapping holding no "error", "errors" or "detail" entry. The cause is one of a few fixed
// texts and never quotes the answer.
std::optional<std::string> mem0_delete_answer_defect(const host::Json& answer);

// The cause given for a success body that is not JSON: no word from the service at all, so the
// delete may have been done (its writer reads the memory back).
inline constexpr std::string_view DELETE_ANSWER_NOT_JSON = "answer is not JSON";

// The same for an answer body as text: an empty body counts (a success with nothing more to
// say), text that is not JSON does not (DELETE_ANSWER_NOT_JSON).
std::optional<std::string> mem0_delete_answer_text_defect(std::string_view body);

// One warning per cause, naming the ids (utils::ids_for_log) the answers left unconfirmed:
//   "memory_delete_unconfirmed cause=<cause> memory_count=<n> memory_ids=<ids>"
void report_unconfirmed_deletes(vesk_core::Logger& logger,
                                const std::map<std::string, std::vector<std::string>>& ids_by_cause);

}  // namespace vesk_memory::clients
