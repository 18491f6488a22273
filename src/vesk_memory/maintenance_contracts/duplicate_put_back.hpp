// What the dedupe job needs to put a duplicate back, kept durably from before the duplicate's
// delete until that delete is settled, so a run stopped or killed in between (or one whose
// delete answer was lost) leaves the next run what settles it.
//
//   co_await store.record_duplicate_put_back({.duplicate = record, .kept = kept_as_read});
//   // ... read the kept row, delete, read the kept row again, put back or not ...
//   co_await store.drop_duplicate_put_back(record.id);
//
// A put-back lands only while its record stands: the job reads the record's version first
// (claim_duplicate_put_back), writes the duplicate back, then forgets the record on the
// condition that it is still that version (drop_claimed_duplicate_put_back); when the owner's
// delete reached the record in between, the duplicate it wrote is deleted again before the job
// goes on. So an owner told that its scope is deleted does not find the duplicate listed after
// the put-back that was in flight. The owner's scope delete holds the records of its scope
// before it lists its rows: a record held is not put back (left for a later run), and a hold
// placed after the claim fails the drop, so that a put-back never lands between the owner's
// listing and its voiding of the records.
//
// A maintenance store scanner that implements this interface keeps the records; found with
// dynamic_cast on the run's scanner. The owner's deletes reach the records through the memory
// store beside which they are kept (OwnerDeletesReachPutBacks, in
// clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp), so maintenance never brings
// back what the owner deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/memory_client.hpp"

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

// How a record stood when a put-back read it, before writing its duplicate back.
enum class PutBackStanding {
  gone,     // none stands (never kept, settled, or voided by the owner's delete): not written
  held,     // the owner's scope delete holds it: not written now, left for a later run
  claimed,  // stands unheld: written back, then dropped at the version read
};

// A record as a put-back read it; its version (the store's own count of the record's writes)
// when claimed.
struct PutBackClaim {
  PutBackStanding standing = PutBackStanding::gone;
  std::int64_t seq_no = 0;
  std::int64_t primary_term = 1;
};

// The records' keeper found them gone while records may stand there (on Elasticsearch, their
// index deleted after this store kept or read records in it): what they held is not known, so
// no record is read as none. The run stops.
class PutBackRecordsGoneError : public virtual host::RuntimeError {
 public:
  using host::RuntimeError::RuntimeError;
  std::string class_name() const override { return "PutBackRecordsGoneError"; }
};

class DuplicatePutBackStore {
 public:
  virtual ~DuplicatePutBackStore() = default;

  // Keeps `record` under its duplicate's id (replacing an earlier one). Raises when it cannot:
  // the delete is then not made.
  virtual host::Task<void> record_duplicate_put_back(DuplicatePutBack record) = 0;
  // At most `limit` (at least 1) records still kept; loading removes nothing.
  virtual host::Task<std::vector<DuplicatePutBack>> load_duplicate_put_backs(int limit) = 0;
  // At most `limit` records whose duplicate id sorts after `after`, in duplicate id order: the
  // page after one whose last record was `after`, so that records left unsettled never hide the
  // ones behind them. A keeper that cannot page answers its first page for an empty `after`
  // and nothing after it.
  virtual host::Task<std::vector<DuplicatePutBack>> load_duplicate_put_backs_after(int limit, std::string after) {
    if (!after.empty()) co_return std::vector<DuplicatePutBack>{};
    co_return co_await load_duplicate_put_backs(limit);
  }
  // The record kept for `duplicate_id`, or nothing (none kept, or the owner voided it).
  virtual host::Task<std::optional<DuplicatePutBack>> load_duplicate_put_back(std::string duplicate_id) = 0;
  // Forgets the record of `duplicate_id` (none kept is fine).
  virtual host::Task<void> drop_duplicate_put_back(std::string duplicate_id) = 0;
  // How the record of `duplicate_id` stands now, before its duplicate is written back, and its
  // version when claimed. A hold whose bound has passed (its owner's delete died) holds nothing.
  virtual host::Task<PutBackClaim> claim_duplicate_put_back(std::string duplicate_id) = 0;
  // After the duplicate was written back: forgets its record only while it is still the version
  // `claim` read, and answers true. False when the record changed or went since (the owner's
  // delete held, marked or voided it): the duplicate written back is then to be deleted again.
  virtual host::Task<bool> drop_claimed_duplicate_put_back(std::string duplicate_id, PutBackClaim claim) = 0;
  // Raises, naming the cause, when a record could not be kept now: called before a group's kept
  // memory is rewritten, so that a run that could not protect its deletes changes nothing. A
  // store whose records cannot be found unusable in advance answers nothing.
  virtual host::Task<void> check_duplicate_put_backs() { co_return; }
};

}  // namespace vesk_memory::memory_maintenance
