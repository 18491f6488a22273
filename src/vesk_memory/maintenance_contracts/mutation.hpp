// How maintenance hands the rows it changed in the vector store to another store (a knowledge
// graph kept beside it), and keeps failed hand-overs for a later retry.
//
//   DurableMemoryMaintenanceMutationCoordinator durable(
//       {.coordinator = orchestrator, .persist_failures = persist});
//   SynchronizeMaintenanceMutationsArgs args{.deleted_memories = rows};
//   MemoryMaintenanceMutationResult answer =
//       co_await durable.synchronize_maintenance_mutations(std::move(args));
//
// Types and one wrapper: no input or output, no logging, no errors of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/task.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::memory_maintenance {

// How another store took one batch of maintenance changes. Rows are the ones passed in, each
// listed once under its id; rows without an id are in no list.
struct MemoryMaintenanceMutationResult {
  std::vector<vesk_core::Chunk> synchronized_updated_memories;
  std::vector<vesk_core::Chunk> failed_updated_memories;
  std::vector<vesk_core::Chunk> synchronized_deleted_memories;
  std::vector<vesk_core::Chunk> failed_deleted_memories;

  bool operator==(const MemoryMaintenanceMutationResult&) const = default;
};

// The two retry actions. Any text is accepted in a record; readers match these exactly.
inline constexpr std::string_view MAINTENANCE_MUTATION_ACTION_REPLACE = "replace";
inline constexpr std::string_view MAINTENANCE_MUTATION_ACTION_DELETE = "delete";

// One durable retry record: a failed updated row becomes "replace", a failed deleted row
// "delete", with the row as its snapshot.
struct MemoryMaintenanceMutationRetry {
  std::string record_id;
  std::string action;
  vesk_core::Chunk memory;

  bool operator==(const MemoryMaintenanceMutationRetry&) const = default;
};

struct SynchronizeMaintenanceMutationsArgs {
  std::vector<vesk_core::Chunk> updated_memories;
  std::vector<vesk_core::Chunk> deleted_memories;
};

// Reports rows that maintenance already changed in the vector store (either list may be
// empty) and answers which of them the other store now reflects and which must be retried.
// Failures of the other store go into the failed lists; an error raised anyway reaches the
// caller unchanged.
class MemoryMaintenanceMutationCoordinator {
 public:
  virtual ~MemoryMaintenanceMutationCoordinator() = default;

  virtual host::Task<MemoryMaintenanceMutationResult> synchronize_maintenance_mutations(
      SynchronizeMaintenanceMutationsArgs args) = 0;
};

// A durable store of rows whose synchronisation must be retried. A store scanner that
// implements this interface serves as the run's retry store.
class MemoryMaintenanceMutationRetryStore {
 public:
  virtual ~MemoryMaintenanceMutationRetryStore() = default;

  // Stores one record per failed row (updated: "replace", deleted: "delete"); the
  // synchronized lists are not stored. Raises when storing fails.
  virtual host::Task<void> persist_maintenance_mutation_failures(
      MemoryMaintenanceMutationResult result) = 0;
  // At most `limit` (at least 1) pending records; loading removes nothing.
  virtual host::Task<std::vector<MemoryMaintenanceMutationRetry>>
  load_maintenance_mutation_retries(int limit) = 0;
  // Removes the records with these ids: their retry synchronised.
  virtual host::Task<void> resolve_maintenance_mutation_retries(
      std::vector<std::string> record_ids) = 0;
};

// Receives every answer that lists a failure.
using PersistMaintenanceMutationFailures =
    std::function<host::Task<void>(MemoryMaintenanceMutationResult result)>;

// A coordinator that synchronises through another one and hands every answer that lists a
// failure, whole, to `persist_failures`, so that the maintenance phases never touch the
// retry store themselves.
// NOTE: nothing is caught: an error of the wrapped coordinator (then nothing is persisted) or
// of `persist_failures` (then the answer is lost to the caller) propagates unchanged.
class DurableMemoryMaintenanceMutationCoordinator final
    : public MemoryMaintenanceMutationCoordinator {
 public:
  struct Options {
    std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator;  // required
    PersistMaintenanceMutationFailures persist_failures;                 // required
  };

  explicit DurableMemoryMaintenanceMutationCoordinator(Options options);

  // The wrapped coordinator's answer, unchanged, after persisting it when it lists a failure.
  host::Task<MemoryMaintenanceMutationResult> synchronize_maintenance_mutations(
      SynchronizeMaintenanceMutationsArgs args) override;

 private:
  // Set at construction.
  std::shared_ptr<MemoryMaintenanceMutationCoordinator> _coordinator;
  PersistMaintenanceMutationFailures _persist_failures;
};

}  // namespace vesk_memory::memory_maintenance
