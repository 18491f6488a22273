// The Elasticsearch index of the dedupe job's put-back records, "<memory index>-vesk-memory-
// dedupe-put-back", as both its writers know it: the maintenance store, which writes, loads and
// drops records (memory_maintenance/store/elasticsearch_put_backs.cpp), and the memory store,
// whose owner deletes void or mark them (OwnerDeletesReachPutBacks, implemented by the engine's
// Elasticsearch store, beside this file).
// One document per duplicate about to be deleted, its id the duplicate's: the record kept whole
// under RECORD and never searched, beside the fields the owner's deletes find records by.
//
//   ensure_duplicate_put_back_index(client, duplicate_put_back_index_name("memories"));
//
// Blocking: callers on an event loop run it on a worker thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk_memory/clients/owner_delete.hpp"
#include "vesk_memory/enums.hpp"

namespace elasticsearch {
class Elasticsearch;
class NotFoundError;
}  // namespace elasticsearch

namespace vesk_memory::memory_maintenance {

// Fields of a put-back document (keywords, but RECORD, an object kept unindexed, and the mark).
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
}  // namespace put_back_fields

// "<memory_index>-vesk-memory-dedupe-put-back".
std::string duplicate_put_back_index_name(const std::string& memory_index);

// Whether `error` is Elasticsearch's own answer that the index does not exist
// ("index_not_found_exception"): no record was ever kept there. Any other not-found answer
// (a proxy's, a document's) says nothing of the records.
bool says_no_put_back_index(const elasticsearch::NotFoundError& error);

// Creates the index, or brings an existing one's mapping up to these fields (one an earlier
// version made lacks the owner's fields: its records are found by their duplicate's id only).
void ensure_duplicate_put_back_index(const elasticsearch::Elasticsearch& client, const std::string& index);

// Capability of a memory store beside which the dedupe job keeps its put-back records: the
// owner's deletes reach them. Found with dynamic_cast on the engine's vector store; blocking.
// Each raises what the store raises; the owner's delete stands either way, and the job's
// settling keeps it final wherever the records cannot tell.
class OwnerDeletesReachPutBacks {
 public:
  virtual ~OwnerDeletesReachPutBacks() = default;

  // After the owner's delete `done`: what clients::put_backs_voided_by says it voids.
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
};

}  // namespace vesk_memory::memory_maintenance
