// Whether a memory service's answer to a delete says the delete happened. A success status
// alone does not: a service may answer 200 with an error body ({"error": ...}, {"detail": ...},
// {"message": "not found"}), a list, or nothing at all, and the memory may still be there. The
// answer each service gives for a delete it made is a mapping whose "message" is its
// acknowledgement; anything else leaves the memory reported as not deleted.
//
//   std::optional<std::string> cause = mem0_delete_answer_defect(answer, SELF_HOSTED_DELETE_ACKNOWLEDGEMENT);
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

// What a self-hosted memory server answers for a memory it deleted (DELETE memories/<id>).
inline constexpr std::string_view SELF_HOSTED_DELETE_ACKNOWLEDGEMENT = "Memory deleted successfully";
// What the hosted platform answers for a batch it deleted (DELETE v1/batch/).
inline constexpr std::string_view HOSTED_BATCH_DELETE_ACKNOWLEDGEMENT = "Memories deleted successfully!";

// Why `answer` (a decoded JSON body) does not say the delete happened, or nothing when it does:
// a mapping holding no "error", "errors" or "detail" entry whose "message" is `acknowledgement`
// (compared without surrounding spaces, letter case or a final "!" or "."). The cause is one
// of a few fixed texts and never quotes the answer.
std::optional<std::string> mem0_delete_answer_defect(const host::Json& answer, std::string_view acknowledgement);

// The same for an answer body as text: an empty body says nothing, text that is not JSON is no
// acknowledgement either.
std::optional<std::string> mem0_delete_answer_text_defect(std::string_view body, std::string_view acknowledgement);

// One warning per cause, naming the ids (utils::ids_for_log) the answers left unconfirmed:
//   "memory_delete_unconfirmed cause=<cause> memory_count=<n> memory_ids=<ids>"
void report_unconfirmed_deletes(vesk_core::Logger& logger,
                                const std::map<std::string, std::vector<std::string>>& ids_by_cause);

}  // namespace vesk_memory::clients
