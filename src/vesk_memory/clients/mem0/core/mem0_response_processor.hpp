// Mem0ResponseProcessor: turns what the memory service or engine answers into result rows.
//
//   Mem0ResponseProcessor processor;
//   std::vector<vesk_core::Chunk> added = processor.process_add_response(raw_responses);
//   std::vector<vesk_core::Chunk> found = processor.process_retrieve_response(payload);
//
// Payloads are host::Json values of any kind; JSON null stands for "no payload". An answer that
// is not of the shape the call expects is an error of that call, never a row: it raises the
// host::json_fields errors (KeyError for a missing key, TypeError for a value of another kind)
// naming what was found, so nothing the service did not store is ever reported as a memory.
//
// Converted memory rows: id the row's "id" as text ("" when absent or null), content its
// "memory", score its "score", metadata every other entry of the row in the row's order, with
// a nested "metadata" mapping merged in (a nested value wins over a top-level one of the same
// key, which keeps its place) and "event" set last to the row's own "event" (even null) or
// "RETRIEVE".
//
// NOTE: stateless; one instance may serve calls from several threads at once. Inputs are
// never modified; every row owns its metadata.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::clients {

// The rows of a memory service's search or listing answer, before any row is read: a list
// itself; a mapping's "results" list (none when it has no such entry); none for a falsy answer
// (null, an empty text). Raises host::TypeError for a "results" that is there but not a list
// (null included) and for an answer of any other kind (a text, a number): such an answer holds
// no rows, and reading it as "no memories" would hide a failing service.
host::Json mem0_answer_rows(const host::Json& answer);
// The same rows moved out of an answer the caller gives up, so they are not copied.
host::Json mem0_answer_rows(host::Json&& answer);

// Completes a memory row's metadata, `entries` (the row's own entries): the `nested` mapping's
// entries are lifted in after them, a key the row already has keeping its place and taking the
// nested value (the add mark utils::MEMORY_ADD_MARK_METADATA_KEY left out), then "event" is set
// to `event`. `nested` is left empty.
void mem0_complete_row_metadata(host::Json::object_t& entries, host::Json::object_t* nested, host::Json event);

// A row handed to a reader whole (a read by id): the add mark left out of its entries and of its
// nested "metadata", as mem0_complete_row_metadata leaves it out of the rows made into results.
void mem0_drop_add_mark(host::Json& row);

class Mem0OwnerCheck;

// One row of an answer as Mem0ResponseProcessor::read_answer_rows() reads it: the result row,
// and whether the owner asked about owns it.
struct Mem0AnswerRow {
  vesk_core::Chunk chunk;
  bool owned = false;
};

class Mem0ResponseProcessor {
 public:
  Mem0ResponseProcessor();

  // The rows of an add: `result_or_results` is one add payload or a list of them (one per
  // scope). A payload {"status": "PENDING", "event_id": <text>} gives one acknowledgement row
  // (event "ADD"); a payload {"results": [...]} gives one row per element (an element that is
  // such an acknowledgement gives an acknowledgement row). Logs "Processed
  // <rows> chunks from <payloads> response(s); total items seen=<items>".
  // Raises RuntimeError "No response received from Mem0 add operation" for null (after an
  // error line), TypeError "Mem0 add answer must be a mapping, not <kind>" for any other input
  // that is not a payload or a list of payloads (an empty list included), KeyError "Mem0 add
  // answer has no 'results'" for a payload that is neither, TypeError "Mem0 add answer['results']
  // must be a list, not <kind>" and TypeError "Mem0 add result must be a mapping, not <kind>".
  std::vector<vesk_core::Chunk> process_add_response(const host::Json& result_or_results) const;

  // The rows of a search, listing or single-object payload, from (first match wins): a list
  // of rows; the first of "results", "data", "memories" that holds a list; the mapping itself
  // when it looks like one memory row. Non-mapping items are dropped. An empty payload gives
  // no rows; anything else that holds no rows an empty list. Raises TypeError "Mem0 retrieve
  // answer must be a mapping, not str" for a non-empty text (a service's error message, not a
  // memory).
  std::vector<vesk_core::Chunk> process_retrieve_response(const host::Json& result) const;
  // The same rows from a payload the caller gives up: its values move into the rows.
  std::vector<vesk_core::Chunk> process_retrieve_response(host::Json&& result) const;
  // The rows process_retrieve_response(std::move(result)) gives, with the same log lines,
  // appended to `rows`.
  void append_retrieve_rows(host::Json&& result, std::vector<vesk_core::Chunk>& rows) const;

  // The rows of a search or listing answer's `text`, read in one pass straight into result
  // rows, each with `owner`'s verdict, when the text has the plain shape: a list of rows, or a
  // mapping whose "results" is one (its other entries skipped); at least one row; each row a
  // mapping with "id" text and a memory-row key, "memory" text when present, "metadata" a
  // mapping when present, no "event" and no container key ("results", "data", "memories"), no
  // key twice. The rows and verdicts are those append_retrieve_rows() and
  // Mem0OwnerCheck::owns() make of each row of host::json_loads(text). Nothing, for the
  // general reader to judge, for any other text. Logs nothing. (mem0_answer_reader.cpp)
  std::optional<std::vector<Mem0AnswerRow>> read_answer_rows(std::string_view text, const Mem0OwnerCheck& owner) const;

  // Appends one row read by read_answer_rows(), with the lines append_retrieve_rows() logs for
  // a row.
  void append_read_row(vesk_core::Chunk row, std::vector<vesk_core::Chunk>& rows) const;

  // Keys of which at least one, beside "id", marks a mapping as one memory row.
  static constexpr std::array<std::string_view, 7> MEMORY_ROW_KEYS = {
      "text", "agent_id", "created_at", "memory", "user_id", "categories", "content"};

  // The rows for one answer of the service's delete-all call: none for null; otherwise one
  // acknowledgement row with event "DELETE". Logs nothing. Raises TypeError "Mem0 delete
  // answer must be a mapping, not <kind>" for a non-mapping, KeyError "Mem0 delete answer has
  // no 'event_id'" and TypeError "Mem0 delete answer['event_id'] must be text, not <kind>".
  std::vector<vesk_core::Chunk> process_delete_ack_response(const host::Json& payload) const;

  // The converted row of an update result. Throws ValueError "Response does not contain
  // required memory fields" (after logging an error line) unless `mem0_response` is a mapping
  // with "id" and one of "text", "agent_id", "created_at", "memory", "user_id", "categories",
  // "content".
  vesk_core::Chunk process_single_memory_response(const host::Json& mem0_response) const;

 private:
  // A pair of the rows built and the items seen for them.
  using Rows = std::pair<std::vector<vesk_core::Chunk>, std::size_t>;
  // Views of the caller's mappings; valid as long as the payload they come from.
  using Items = std::vector<const host::Json*>;

  static Items _normalize_add_payloads(const host::Json& result_or_results);
  Rows _process_payloads(const Items& payloads) const;
  Rows _process_single_payload(const host::Json& payload, std::size_t idx) const;
  Rows _process_results_list(const host::Json& results) const;
  // Where a mapping's rows stand: its first container key holding a list, else whether it
  // is one memory row itself.
  struct MappingShape {
    const host::Json* list;
    bool is_row;
  };
  static MappingShape _shape_of(const host::Json& result);
  Items _extract_result_list(const host::Json& result) const;
  static bool _looks_like_single_item(const host::Json& payload);
  static bool _looks_like_async_add_ack(const host::Json& payload);
  // The rows of `items`; with `owned`, the items belong to the caller's own payload and their
  // values move into the rows.
  std::vector<vesk_core::Chunk> _retrieve_rows(const Items& items, bool owned) const;
  // Takes the response by value: a caller that gives it up saves the copy of every entry.
  vesk_core::Chunk _create_chunk_from_mem0_response(host::Json mem0_response) const;
  vesk_core::Chunk _create_async_add_ack_chunk(const host::Json& payload) const;
  vesk_core::Chunk _create_async_delete_ack_chunk(const host::Json& payload) const;

  // Set at construction; safe to share between threads.
  std::shared_ptr<vesk_core::Logger> _logger;
};

}  // namespace vesk_memory::clients
