// The rules of the Elasticsearch store's durable retry index, apart from its requests. Part of
// the Elasticsearch maintenance adapter; included by the store and its tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"
#include "vesk_memory/memory_maintenance/store/retry_records.hpp"

namespace elasticsearch {
class ApiError;
}  // namespace elasticsearch

namespace vesk_memory::memory_maintenance {

// The records of one retry search, in hit order.
struct LoadedMaintenanceRetries {
  std::vector<MemoryMaintenanceMutationRetry> records;  // the well-formed records
  std::vector<std::string> ids;                         // every hit with a text id, in order
  std::size_t invalid_count = 0;                        // hits that are no readable record
};

// Reads the hits of a retry search. A malformed hit is counted and left out rather than
// failing the batch. Raises ValueError "Elasticsearch maintenance retry search returned invalid
// hits" when "hits"."hits" is not a list.
LoadedMaintenanceRetries maintenance_mutation_retries_from_search_response(const host::Json& response);

// Raises ValueError "Elasticsearch maintenance retry bulk response was incomplete" for a
// missing or wrong-sized "items" list, "Elasticsearch maintenance retry bulk response
// contained a failed item" for an item whose status under `action` is not 200-299 (a "delete"
// may also answer 404).
void validate_maintenance_retry_bulk_response(const host::Json& response, std::size_t expected_count,
                                              const std::string& action);

}  // namespace vesk_memory::memory_maintenance
