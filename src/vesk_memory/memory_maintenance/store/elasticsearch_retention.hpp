// The rules of the Elasticsearch store's conditional retention delete, apart from its
// requests. Part of the Elasticsearch maintenance adapter; included by the store and its tests.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/memory_maintenance/retention_utils.hpp"

namespace vesk_memory::memory_maintenance {

// Whether a re-read document (multi-get or search hit) is still a retention candidate: found,
// with a partition, not important, and with a reference time at or before `cutoff`.
RetentionEligibility is_current_retention_candidate(const host::Json& document, host::UtcTime cutoff);

// Classifies the answer of the bulk delete sent for `attempted_ids`: 200 deleted, 409
// conflicted, anything else failed. Raises ValueError
//   "Elasticsearch retention delete returned an invalid bulk response" (no "items" list),
//   "Elasticsearch retention delete returned an incomplete bulk response" (wrong count),
//   "Elasticsearch retention delete returned an invalid bulk item" (no "delete" with an "_id"),
//   "Elasticsearch retention delete response identifiers do not match the request".
RetentionDeleteResult classify_retention_bulk_deletes(const host::Json& response,
                                                      const std::set<std::string>& attempted_ids,
                                                      std::set<std::string> skipped_recheck_ids);

}  // namespace vesk_memory::memory_maintenance
