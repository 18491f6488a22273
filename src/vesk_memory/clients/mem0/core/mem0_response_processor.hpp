// Mem0ResponseProcessor: turns what the memory service or engine answers into result rows.
//
//   Mem0ResponseProcessor processor;
//   std::vector<vesk_core::Chunk> added = processor.process_add_response(raw_responses);
//   std::vector<vesk_core::Chunk> found = processor.process_retrieve_response(payload);
//
// Payloads are host::Json values of any kind; JSON null stands for "no payload". A payload of
// a shape it does not recognise never raises: it becomes an error row (id "error_<seconds>",
// metadata {"event": "ERROR", "error_type", "timestamp"}) or an empty list. Only two inputs
// raise: a null add response (RuntimeError) and an update result that is not a memory row
// (ValueError).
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

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::clients {

class Mem0ResponseProcessor {
 public:
  // Reads "now" for error rows from the system clock.
  Mem0ResponseProcessor();
  // Reads "now" for error rows from `clock`, which must outlive the processor.
  explicit Mem0ResponseProcessor(const host::Clock& clock);

  // The rows of an add: `result_or_results` is one add payload or a list of them (one per
  // scope). A payload {"status": "PENDING", "event_id": <text>} gives one acknowledgement row
  // (event "ADD"); a payload {"results": [...]} gives one row per element. Any other input
  // gives one "Unexpected response type" error row for the whole input; a payload without a
  // "results" list one "Missing 'results' key" / "Invalid 'results' format" error row; a
  // non-mapping element of "results" one "Invalid result item" error row in its place.
  // Logs "Processed <rows> chunks from <payloads> response(s); total items seen=<items>".
  // Throws RuntimeError "No response received from Mem0 add operation" for null.
  std::vector<vesk_core::Chunk> process_add_response(const host::Json& result_or_results) const;

  // The rows of a search, listing or single-object payload, from (first match wins): a list
  // of rows; the first of "results", "data", "memories" that holds a list; the mapping itself
  // when it looks like one memory row. Non-mapping items are dropped. An empty payload gives
  // no rows; a non-empty string one "Unexpected response type" error row; anything else that
  // holds no rows an empty list.
  std::vector<vesk_core::Chunk> process_retrieve_response(const host::Json& result) const;

  // The rows for one answer of the service's delete-all call: none for null; one error row
  // for a non-mapping ("Unexpected response type") or a mapping without a text "event_id"
  // ("Invalid delete acknowledgement"); otherwise one acknowledgement row with event "DELETE".
  // Logs nothing, never throws.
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
  Items _extract_result_list(const host::Json& result) const;
  static bool _looks_like_single_item(const host::Json& payload);
  static bool _looks_like_async_add_ack(const host::Json& payload);
  vesk_core::Chunk _create_chunk_from_mem0_response(const host::Json& mem0_response) const;
  vesk_core::Chunk _create_async_add_ack_chunk(const host::Json& payload) const;
  vesk_core::Chunk _create_async_delete_ack_chunk(const host::Json& payload) const;
  vesk_core::Chunk _create_error_chunk(std::string content, std::string error_type) const;

  // Set at construction; both are safe to share between threads.
  std::shared_ptr<vesk_core::Logger> _logger;
  const host::Clock* _clock;
};

}  // namespace vesk_memory::clients
