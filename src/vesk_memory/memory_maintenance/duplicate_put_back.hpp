// What the dedupe job needs to put a duplicate back, kept durably from before the duplicate's
// delete until that delete is settled, so a run stopped or killed in between (or one whose
// delete answer was lost) leaves the next run what settles it.
//
//   co_await store.record_duplicate_put_back({.duplicate = record, .kept = kept_as_read});
//   // ... read the kept row, delete, read the kept row again, put back or not ...
//   co_await store.drop_duplicate_put_back(record.id);
//
// A maintenance store scanner that implements this interface keeps the records; found with
// dynamic_cast on the run's scanner. The owner's deletes reach the records through the memory
// store beside which they are kept (OwnerDeletesReachPutBacks), so maintenance never brings back
// what the owner deleted.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::memory_maintenance {

// One duplicate about to be deleted: as stored (to come back under its id exactly), and the
// row it is deleted in favour of, as the job read it (id, text, update time, importance).
struct DuplicatePutBack {
  clients::StoredMemoryRecord duplicate;
  vesk_core::Chunk kept;
  // Set by the owner's delete of the kept row by id, made while the duplicate still stood (the
  // owner could still see it): once gone, the duplicate comes back. Never set by the job.
  bool kept_deleted_while_standing = false;
};

class DuplicatePutBackStore {
 public:
  virtual ~DuplicatePutBackStore() = default;

  // Keeps `record` under its duplicate's id (replacing an earlier one). Raises when it cannot:
  // the delete is then not made.
  virtual host::Task<void> record_duplicate_put_back(DuplicatePutBack record) = 0;
  // At most `limit` (at least 1) records still kept; loading removes nothing.
  virtual host::Task<std::vector<DuplicatePutBack>> load_duplicate_put_backs(int limit) = 0;
  // The record kept for `duplicate_id`, or nothing (none kept, or the owner voided it).
  virtual host::Task<std::optional<DuplicatePutBack>> load_duplicate_put_back(std::string duplicate_id) = 0;
  // Forgets the record of `duplicate_id` (none kept is fine).
  virtual host::Task<void> drop_duplicate_put_back(std::string duplicate_id) = 0;
};

// Capability of a memory store beside which the dedupe job keeps its put-back records: the
// owner's deletes reach them. Found with dynamic_cast on the engine's vector store; blocking
// (called on a worker thread). Each raises what the store raises; the owner's delete stands
// either way, and the job's settling then keeps it final wherever the records cannot tell.
class OwnerDeletesReachPutBacks {
 public:
  virtual ~OwnerDeletesReachPutBacks() = default;

  // After the owner's delete by id, `requested` the ids it named and `deleted` those it removed:
  // a record of a requested duplicate is void; a record of a duplicate kept in favour of a
  // deleted row is marked kept_deleted_while_standing when the duplicate still stands now, and
  // is void when it is gone (the job's delete landed first: the owner saw one memory and deleted
  // it) or cannot be read.
  virtual void owner_deleted_by_id(const std::vector<std::string>& requested,
                                   const std::vector<std::string>& deleted) = 0;
  // After the owner's delete of a scope or by query: every record whose duplicate belongs to
  // `user_id` and `agent_id` (those given) in one of `scopes` is void.
  virtual void owner_deleted_scope(const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
                                   const std::set<MemoryScope>& scopes) = 0;
};

}  // namespace vesk_memory::memory_maintenance
