/*
 * Turns a list of action mappings into bulk request lines, sends them chunk by chunk and counts
 * the items the server accepted. Each chunk is validated only when its turn comes, and outside the
 * try block, so a malformed action in a later chunk raises its own TypeError or ValueError after
 * earlier chunks were sent. The answer is read item by item inside read_success_answer, which
 * decides how a reading error is marked. A request with failed items ends the run once its whole
 * answer has been read.
 */
#include "elasticsearch/helpers.hpp"

#include "elasticsearch/errors.hpp"

#include <algorithm>
#include <utility>

namespace elasticsearch::helpers {

namespace {

// Appends the bulk lines of one action: its action line and, except for a delete, its body.
void append_lines(const host::Json& action, std::vector<host::Json>& lines) {
  if (!action.is_object()) throw host::TypeError("a bulk action must be a mapping");
  if (action.contains("_op_type") && !action["_op_type"].is_string()) {
    throw host::TypeError("a bulk action's _op_type must be a text");
  }
  const std::string op_type = action.value("_op_type", std::string("index"));
  if (op_type != "index" && op_type != "create" && op_type != "update" && op_type != "delete") {
    throw host::ValueError("Unknown bulk action type '" + op_type + "'");
  }
  host::Json meta = host::Json::object();
  for (const char* key : {"_index", "_id", "require_alias"}) {
    if (action.contains(key)) meta[key] = action[key];
  }
  lines.push_back({{op_type, std::move(meta)}});
  // A delete adds one line where the other types add two, so the number of lines says nothing
  // reliable about the number of actions.
  if (op_type == "delete") return;
  if (action.contains("_source")) {
    lines.push_back(action["_source"]);
    return;
  }
  host::Json document = host::Json::object();
  for (const auto& [key, value] : action.items()) {
    // The empty test comes first because front() on an empty string is undefined. For example,
    // {"_index": "m", "require_alias": true, "text": "a"} gives the document {"text": "a"}.
    if ((key.empty() || key.front() != '_') && key != "require_alias") document[key] = value;
  }
  lines.push_back(std::move(document));
}

}  // namespace

BulkIndexError::BulkIndexError(std::string message, std::vector<host::Json> errors)
    : _errors(std::move(errors)) {
  set_message(std::move(message));
}

std::size_t bulk(const Elasticsearch& client, const std::vector<host::Json>& actions,
                 const std::function<void(const host::Json&)>& on_indexed) {
  std::size_t success = 0;
  // With 1200 actions the ranges are 0-500, 500-1000 and 1000-1200.
  for (std::size_t start = 0; start < actions.size(); start += BULK_CHUNK_SIZE) {
    const std::size_t end = std::min(actions.size(), start + BULK_CHUNK_SIZE);
    std::vector<host::Json> lines;
    for (std::size_t i = start; i < end; ++i) append_lines(actions[i], lines);
    // Kept per request and added to the total only after the answer was read, so the count in the
    // partial failure's message covers earlier requests only.
    std::size_t indexed = 0;
    std::vector<host::Json> failed;
    try {
      const ApiResponse response = client.bulk({.operations = std::move(lines)});
      read_success_answer(response.meta.headers, [&] {
        const host::Json& body = response.body;
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array() ||
            body["items"].size() != end - start) {
          throw host::ValueError("The bulk answer does not hold one item per action");
        }
        for (const auto& item : body["items"]) {
          // {action: {"status": ..., ...}}; anything else counts as a failed item.
          const host::Json* outcome = item.is_object() && item.size() == 1 ? &item.begin().value() : nullptr;
          const host::Json* status = outcome != nullptr && outcome->is_object() && outcome->contains("status")
                                         ? &(*outcome)["status"]
                                         : nullptr;
          // A non-integer status counts as failed, as does a 409 from a create whose id exists.
          if (status != nullptr && status->is_number_integer() && *status >= 200 && *status < 300) {
            ++indexed;
            if (on_indexed) on_indexed(*outcome);
          } else {
            failed.push_back(item);
          }
        }
      });
    } catch (const host::Exception&) {
      // No earlier request stands here, so the caller gets the original error kind.
      if (start == 0) throw;
      // The earlier requests' documents are indexed: the failure is of part of the actions.
      BulkIndexError partial(std::to_string(success) + " document(s) were indexed before a bulk request failed", {});
      partial.set_cause(std::current_exception());
      throw partial;
    }
    success += indexed;
    if (!failed.empty()) {
      // Taken before the move below, since the order in which arguments are evaluated is not
      // fixed.
      const std::string count = std::to_string(failed.size());
      throw BulkIndexError(count + " document(s) failed to index.", std::move(failed));
    }
  }
  return success;
}

}  // namespace elasticsearch::helpers
