/*
 * Turns the answer to a delete into an optional cause, where nothing means the delete counts, and
 * logs the ids grouped under such causes. The text check handles blank and undecodable bodies
 * itself and passes decoded ones to the mapping check.
 */
#include "vesk_memory/clients/mem0/http/mem0_delete_answer.hpp"

#include <array>

#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_memory/utils/ids_for_log.hpp"

namespace vesk_memory::clients {

namespace {

// Entries with which a service says something went wrong, whatever else the answer holds.
constexpr std::array<std::string_view, 3> DELETE_ANSWER_ERROR_KEYS = {"error", "errors", "detail"};

}  // namespace

std::optional<std::string> mem0_delete_answer_defect(const host::Json& answer) {
  if (!answer.is_object()) return "answer is " + std::string(host::py_type_name(answer)) + ", not a mapping";
  // Presence alone decides, so {"error": null} is a defect too; with several such keys, the
  // array's order picks the one named.
  for (std::string_view key : DELETE_ANSWER_ERROR_KEYS)
    if (answer.contains(key)) return "answer holds '" + std::string(key) + "'";
  return std::nullopt;
}

std::optional<std::string> mem0_delete_answer_text_defect(std::string_view body) {
  // Must precede decoding, since a blank body would otherwise be reported as not JSON.
  if (host::py_strip_view(body).empty()) return std::nullopt;
  host::Json answer;
  try {
    answer = host::json_loads(body);
  } catch (const host::JSONDecodeError&) {
    return std::string(DELETE_ANSWER_NOT_JSON);
  }
  return mem0_delete_answer_defect(answer);
}

void report_unconfirmed_deletes(vesk_core::Logger& logger,
                                const std::map<std::string, std::vector<std::string>>& ids_by_cause) {
  // An empty map logs nothing.
  for (const auto& [cause, ids] : ids_by_cause)
    logger.warning("memory_delete_unconfirmed cause=%s memory_count=%s memory_ids=%s", cause, ids.size(),
                   utils::ids_for_log(ids));
}

}  // namespace vesk_memory::clients
