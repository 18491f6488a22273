/*
 * Replays queued knowledge-graph mutations and stores new failures for a later replay. A replay
 * loads a bounded batch, refreshes it against the stored memories where the store can read rows,
 * sends it to the coordinator as updates and deletions, and resolves only the records whose action
 * the result confirms. Records without such a confirmation are not resolved here. Errors of the
 * retry store or the coordinator end the step with a log line, graded as transient or not, instead
 * of reaching the caller.
 */
#include "vesk_memory/memory_maintenance/runtime/retry.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <utility>

#include "elasticsearch/errors.hpp"
#include "host/errors.hpp"
#include "vesk_core/logging.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

using Retries = std::vector<MemoryMaintenanceMutationRetry>;

// Records loaded by one replay: the retry work a run takes on is bounded, whatever the backlog.
constexpr int MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE = 100;

constexpr std::array<int, 6> TRANSIENT_RETRY_STORE_STATUS_CODES{408, 429, 500, 502, 503, 504};
constexpr std::string_view ELASTIC_TRANSPORT_ERROR_MODULE = "elastic_transport";
constexpr std::array<std::string_view, 3> TRANSIENT_ELASTIC_TRANSPORT_ERROR_NAMES{
    "ConnectionError", "ConnectionTimeout", "SniffingError"};

vesk_core::Logger& logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.runtime");
  return *instance;
}

template <class Values, class Value>
bool contains(const Values& values, const Value& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The records as they must be replayed now: each "replace" whose memory is still stored carries
// the stored row, and one whose memory is gone becomes a "delete" of its queued snapshot (the
// snapshot still names the owner whose graph facts must go). Other records are unchanged.
host::Task<Retries> with_current_rows(MemoryRowReader& reader, Retries retries) {
  // Only "replace" records with an id are looked up; a "delete" needs no current row, as its
  // queued snapshot is what gets replayed.
  std::vector<std::string> ids;
  for (const MemoryMaintenanceMutationRetry& retry : retries) {
    if (retry.action == MAINTENANCE_MUTATION_ACTION_REPLACE && !retry.memory.id.empty()) {
      ids.push_back(retry.memory.id);
    }
  }
  // Nothing to refresh, so the store is not queried.
  if (ids.empty()) co_return retries;
  std::map<std::string, vesk_core::Chunk> current;
  for (vesk_core::Chunk& row : co_await reader.get_memories(ids)) {
    std::string id = row.id;
    current.emplace(std::move(id), std::move(row));
  }
  for (MemoryMaintenanceMutationRetry& retry : retries) {
    if (retry.action != MAINTENANCE_MUTATION_ACTION_REPLACE || retry.memory.id.empty()) continue;
    if (auto row = current.find(retry.memory.id); row != current.end()) {
      // Copied rather than moved, because several queued records may name the same memory and each
      // needs the row.
      retry.memory = row->second;
    } else {
      retry.action = std::string(MAINTENANCE_MUTATION_ACTION_DELETE);
    }
  }
  co_return retries;
}

}  // namespace

// The retry store is an optional capability of the scanner object itself: the result is null when
// the scanner lacks it, and otherwise points into the scanner, so it must not outlive it.
MemoryMaintenanceMutationRetryStore* _resolve_maintenance_mutation_retry_store(
    BaseMemoryMaintenanceStoreScanner& scanner) {
  return dynamic_cast<MemoryMaintenanceMutationRetryStore*>(&scanner);
}

host::Task<void> _replay_maintenance_mutation_retries(ReplayMaintenanceMutationRetriesArgs args) {
  assert(args.coordinator != nullptr && args.retry_store != nullptr);
  try {
    const Retries loaded =
        co_await args.retry_store->load_maintenance_mutation_retries(MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE);
    // An empty backlog ends here, without a call to the coordinator and without a log line.
    if (loaded.empty()) co_return;

    Retries replayed = loaded;
    // Reading rows is a further optional capability of the same object. Without it the records are
    // replayed with the snapshots they were queued with.
    if (auto* reader = dynamic_cast<MemoryRowReader*>(args.retry_store)) {
      replayed = co_await with_current_rows(*reader, loaded);
    }

    SynchronizeMaintenanceMutationsArgs batch;
    for (const MemoryMaintenanceMutationRetry& retry : replayed) {
      // A record with any other action enters neither list, and since it can match no confirmed
      // action below, it is not resolved either.
      if (retry.action == MAINTENANCE_MUTATION_ACTION_REPLACE) batch.updated_memories.push_back(retry.memory);
      if (retry.action == MAINTENANCE_MUTATION_ACTION_DELETE) batch.deleted_memories.push_back(retry.memory);
    }
    const MemoryMaintenanceMutationResult result =
        co_await args.coordinator->synchronize_maintenance_mutations(std::move(batch));

    // Matched against the replayed records, not the loaded ones. Say record r1 was queued as
    // "replace" for memory m7, which is gone: it was replayed as "delete", and the result lists m7
    // as deleted. The actions agree and r1 is resolved; the loaded "replace" would not match, and
    // r1 would be left in the queue.
    std::vector<std::string> successful = _successful_maintenance_retry_record_ids(replayed, result);
    // Counted before the list is moved into the resolve call, as the log line below still needs
    // the number.
    const std::size_t resolved = successful.size();
    if (!successful.empty()) {
      co_await args.retry_store->resolve_maintenance_mutation_retries(std::move(successful));
    }
    logger().info("memory_maintenance_knowledge_retry_replayed loaded=%s resolved=%s", loaded.size(), resolved);
  } catch (const host::Exception& error) {
    // Absorbed, so a failed replay does not end the run. If resolving is what failed, the
    // mutations have already been synchronized.
    _log_maintenance_retry_store_failure({.operation = "replay", .error = error});
  }
}

host::Task<void> _persist_maintenance_mutation_failures(PersistMaintenanceMutationFailuresArgs args) {
  assert(args.retry_store != nullptr);
  try {
    co_await args.retry_store->persist_maintenance_mutation_failures(std::move(args.result));
  } catch (const host::Exception& error) {
    _log_maintenance_retry_store_failure({.operation = "persist", .error = error});
  }
}

// Confirms a record by memory id and action together. If m1 is queued once as "replace" and once
// as "delete" and the result lists it as deleted, only the "delete" record's id is returned.
std::vector<std::string> _successful_maintenance_retry_record_ids(const Retries& retries,
                                                                  const MemoryMaintenanceMutationResult& result) {
  std::map<std::string, std::string_view> successful_actions_by_memory_id;
  for (const vesk_core::Chunk& row : result.synchronized_updated_memories) {
    if (!row.id.empty()) successful_actions_by_memory_id[row.id] = MAINTENANCE_MUTATION_ACTION_REPLACE;
  }
  // Laid over the updated rows: an id in both lists counts as deleted.
  for (const vesk_core::Chunk& row : result.synchronized_deleted_memories) {
    if (!row.id.empty()) successful_actions_by_memory_id[row.id] = MAINTENANCE_MUTATION_ACTION_DELETE;
  }
  std::vector<std::string> record_ids;
  for (const MemoryMaintenanceMutationRetry& retry : retries) {
    // Results are matched by memory id, so a record without one cannot be confirmed.
    if (retry.memory.id.empty()) continue;
    auto action = successful_actions_by_memory_id.find(retry.memory.id);
    if (action != successful_actions_by_memory_id.end() && action->second == retry.action) {
      record_ids.push_back(retry.record_id);
    }
  }
  return record_ids;
}

void _log_maintenance_retry_store_failure(LogMaintenanceRetryStoreFailureArgs args) {
  // The same failure is a warning when a later attempt may succeed and an error otherwise; only
  // the level and the message differ, and nothing is raised.
  if (_is_transient_maintenance_retry_store_error(args.error)) {
    logger().warning("memory_maintenance_knowledge_retry_%s_transient_failure error_type=%s status_code=%s",
                     args.operation, args.error.class_name(), _retry_store_error_status_code(args.error));
  } else {
    logger().error("memory_maintenance_knowledge_retry_%s_failed error_type=%s status_code=%s", args.operation,
                   args.error.class_name(), _retry_store_error_status_code(args.error));
  }
}

// Tries the host's own connection and timeout types first, then the status code, then the
// transport error names. A 503 is transient by its code; a 404 is not in the list and falls
// through to the name check.
bool _is_transient_maintenance_retry_store_error(const host::BaseException& error) {
  if (dynamic_cast<const host::ConnectionError*>(&error) != nullptr ||
      dynamic_cast<const host::TimeoutError*>(&error) != nullptr) {
    return true;
  }
  if (std::optional<int> status = _retry_store_error_status_code(error);
      status && contains(TRANSIENT_RETRY_STORE_STATUS_CODES, *status)) {
    return true;
  }
  // By names alone: the error's own class, not its bases.
  return error.module_name() == ELASTIC_TRANSPORT_ERROR_MODULE &&
         contains(TRANSIENT_ELASTIC_TRANSPORT_ERROR_NAMES, error.class_name());
}

std::optional<int> _retry_store_error_status_code(const host::BaseException& error) {
  if (const auto* api_error = dynamic_cast<const elasticsearch::ApiError*>(&error)) {
    // An API error without a status does not end the search: the general status carrier below is
    // still tried.
    if (std::optional<int> status = api_error->status_code()) return status;
  }
  if (const auto* carrier = dynamic_cast<const host::StatusCodeCarrier*>(&error)) return carrier->status_code();
  return std::nullopt;
}

}  // namespace vesk_memory::memory_maintenance
