// The dedupe job's put-back records as the memory store's side sees them: the fields a record
// is found by, and the capability through which the owner's deletes reach the records kept
// beside a store. The maintenance store writes, loads and drops records; the owner's deletes
// void or mark them. Two places keep them: an index beside an Elasticsearch memory index
// (elasticsearch/duplicate_put_back_layout.hpp) and a table beside the embedded store
// (embedded/embedded_put_back_records.hpp).
//
//   if (auto records = put_back_records_beside(engine->vector_store())) records->owner_deleted(done);
//
// Blocking: callers on an event loop run it on a worker thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk_memory/clients/owner_delete.hpp"
#include "vesk_memory/enums.hpp"

namespace mem0 {
class VectorStoreBase;
}

namespace vesk_memory::memory_maintenance {

// Fields of a put-back record (keywords, but RECORD, the record kept whole and never searched,
// and the mark).
namespace put_back_fields {
inline constexpr const char* DUPLICATE_ID = "duplicate_id";
inline constexpr const char* RECORD = "record";
inline constexpr const char* KEPT_ID = "kept_id";  // the row the duplicate was deleted in favour of
// The duplicate's owner as the owner's deletes select memories (by direction); both scopes
// when its direction cannot be read.
inline constexpr const char* USER_ID = "user_id";
inline constexpr const char* AGENT_ID = "agent_id";
inline constexpr const char* SCOPES = "scopes";
// Boolean: the owner deleted the kept row by id while the duplicate still stood.
inline constexpr const char* KEPT_DELETED_WHILE_STANDING = "kept_deleted_while_standing";
// Milliseconds since the epoch until which the owner's scope delete holds the record (no
// put-back lands meanwhile); absent or null: not held. Records of an earlier version lack it.
inline constexpr const char* HELD_UNTIL = "held_until";
}  // namespace put_back_fields

// Capability of the keeper of the put-back records beside a memory store: the owner's deletes
// reach them. Blocking. Each raises what the keeper raises; the owner's delete stands either
// way, and the job's settling keeps it final wherever the records cannot tell.
class OwnerDeletesReachPutBacks {
 public:
  virtual ~OwnerDeletesReachPutBacks() = default;

  // Before the owner's delete `starting` lists its rows, when clients::holds_put_backs says so:
  // holds every record of its owner and scopes for `bound`, appending each hold to `held` as it
  // is placed (so that those placed before a failure are released or voided all the same).
  void owner_deleting(const clients::OwnerDelete& starting, std::chrono::milliseconds bound,
                      std::vector<clients::HeldPutBack>& held);
  // After the owner's delete `done`: what clients::put_backs_voided_by says it voids; when it
  // voids nothing, the records it held are released (each only at the version its hold wrote).
  void owner_deleted(const clients::OwnerDelete& done);

 protected:
  // By id, `requested` the ids it named and `deleted` those it removed: a record of a requested
  // duplicate is void; a record of a duplicate kept in favour of a deleted row is marked
  // KEPT_DELETED_WHILE_STANDING when the duplicate still stands now, and is void when it is gone
  // (the job's delete may have landed first: the owner then saw one memory and deleted it) or
  // cannot be read.
  virtual void owner_deleted_by_id(const std::vector<std::string>& requested,
                                   const std::vector<std::string>& deleted) = 0;
  // Of a scope or by query: every record whose duplicate belongs to `user_id` and `agent_id`
  // (those given; at least one is) in one of `scopes` (at least one) is void.
  virtual void owner_deleted_scope(const std::optional<std::string>& user_id,
                                   const std::optional<std::string>& agent_id, const std::set<MemoryScope>& scopes) = 0;
  // Holds every record owner_deleted_scope would void with the same arguments: each gets a new
  // version and HELD_UNTIL now + `bound`; a record written since it was found is left unheld.
  virtual void hold_scope(const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
                          const std::set<MemoryScope>& scopes, std::chrono::milliseconds bound,
                          std::vector<clients::HeldPutBack>& held) = 0;
  // Clears the hold of each of `held` still at the version its hold wrote; a record written
  // since (held again, marked, voided or kept anew) is left as it stands, a hold on it to its
  // bound.
  virtual void release_holds(const std::vector<clients::HeldPutBack>& held) = 0;
};

// The keeper of the put-back records beside `store`, or nothing when no record can be kept
// there: the Elasticsearch store itself, or the records of an embedded store (those this
// process opened, or those an earlier process left in the store file's side file).
std::shared_ptr<OwnerDeletesReachPutBacks> put_back_records_beside(const std::shared_ptr<mem0::VectorStoreBase>& store);

// Whether put_back_records_beside(store) may find records: false only when it surely finds none
// (EmbeddedPutBackRecords::may_be_kept_for). Never blocks: callable on an event loop, to spare a
// delete the hand-over to a worker thread where no record can be reached.
bool put_back_records_may_be_beside(const std::shared_ptr<mem0::VectorStoreBase>& store);

}  // namespace vesk_memory::memory_maintenance
