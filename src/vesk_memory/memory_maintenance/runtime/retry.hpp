// Knowledge-graph retries of a scheduled maintenance run: replaying what earlier runs queued,
// and queueing what this run's synchronisations could not apply.
//
//   if (auto* store = _resolve_maintenance_mutation_retry_store(*scanner)) {
//     co_await _replay_maintenance_mutation_retries({.coordinator = orchestrator, .retry_store = store});
//     ... persist_failures = [store](auto result) {
//           return _persist_maintenance_mutation_failures({.retry_store = store, .result = result}); }
//   }
//
// Neither call lets an ordinary error out (each logs one line by the error's class name);
// cancellation passes through. Log lines, on "vesk_memory.memory_maintenance.runtime":
//   INFO    "memory_maintenance_knowledge_retry_replayed loaded=%s resolved=%s"
//   WARNING "memory_maintenance_knowledge_retry_%s_transient_failure error_type=%s status_code=%s"
//   ERROR   "memory_maintenance_knowledge_retry_%s_failed error_type=%s status_code=%s"
// with the label "replay" or "persist"; never the error's text, which may quote stored rows.
// Internal to the maintenance runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors_fwd.hpp"
#include "host/task.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace vesk_memory::memory_maintenance {

// The scanner itself when it offers the retry store, else null.
MemoryMaintenanceMutationRetryStore* _resolve_maintenance_mutation_retry_store(
    BaseMemoryMaintenanceStoreScanner& scanner);

struct ReplayMaintenanceMutationRetriesArgs {
  std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator;  // the plain coordinator
  // The run's scanner, which outlives the replay.
  MemoryMaintenanceMutationRetryStore* retry_store = nullptr;
};

// Replays one batch of at most 100 queued retries in one synchronisation and removes the
// records that synchronised, then logs the INFO line. Failures of the replayed rows stay
// queued; the coordinator must be the plain one, so that they are not queued twice.
// NOTE: a record may be replayed long after it was queued. When the store can read rows by id
// (MemoryRowReader), every "replace" is first checked against the row as stored now: a row
// gone since is detached instead (and its record resolved once the detach synchronised), a
// row still there is replayed as it is now, so a later update is never rolled back. A failed
// read ends the replay like a failed load.
host::Task<void> _replay_maintenance_mutation_retries(ReplayMaintenanceMutationRetriesArgs args);

struct PersistMaintenanceMutationFailuresArgs {
  MemoryMaintenanceMutationRetryStore* retry_store = nullptr;
  MemoryMaintenanceMutationResult result;
};

// Queues the failed rows of one synchronisation for a later run.
host::Task<void> _persist_maintenance_mutation_failures(PersistMaintenanceMutationFailuresArgs args);

// The record ids, in the order of `retries`, whose memory id `result` reports synchronised for
// the record's own action (an id in both synchronised lists counts as deleted). Records
// without a memory id never qualify.
std::vector<std::string> _successful_maintenance_retry_record_ids(
    const std::vector<MemoryMaintenanceMutationRetry>& retries, const MemoryMaintenanceMutationResult& result);

struct LogMaintenanceRetryStoreFailureArgs {
  std::string_view operation;  // "replay" or "persist"
  const host::BaseException& error;
};

// One WARNING line for a transient failure, else one ERROR line.
void _log_maintenance_retry_store_failure(LogMaintenanceRetryStoreFailureArgs args);

// A host TimeoutError or ConnectionError (subclasses included); else a status code of 408,
// 429, 500, 502, 503 or 504; else a class of module exactly "elastic_transport" named
// "ConnectionError", "ConnectionTimeout" or "SniffingError" (the error's own class only).
bool _is_transient_maintenance_retry_store_error(const host::BaseException& error);

// The status of the Elasticsearch answer behind the error when it has one, else the error's
// own status code (host::StatusCodeCarrier), else nothing.
std::optional<int> _retry_store_error_status_code(const host::BaseException& error);

}  // namespace vesk_memory::memory_maintenance
