// The Elasticsearch index of the dedupe job's put-back records, "<memory index>-vesk-memory-
// dedupe-put-back": one document per duplicate about to be deleted (its id the duplicate's), the
// record kept whole and never searched, beside the few fields the owner's deletes find records
// by. Shared by the maintenance store, which writes, loads and drops records, and the memory
// store, whose owner deletes void or mark them (OwnerDeletesReachPutBacks).
//
//   ensure_duplicate_put_back_index(client, index);
//   client.index({.index = index, .id = record.duplicate.id, .document = duplicate_put_back_document(record)});
//   std::optional<DuplicatePutBack> back = duplicate_put_back_of(hit["_source"]);
//
// All blocking: callers on an event loop run them on a worker thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/memory_maintenance/duplicate_put_back.hpp"

namespace elasticsearch {
class Elasticsearch;
}  // namespace elasticsearch

namespace vesk_memory::memory_maintenance {

// "<memory_index>-vesk-memory-dedupe-put-back".
std::string duplicate_put_back_index_name(const std::string& memory_index);

// Creates the index, or brings an existing one's mapping up to the fields read here (an index an
// earlier version made lacks the owner's fields: its records are found by id only).
void ensure_duplicate_put_back_index(const elasticsearch::Elasticsearch& client, const std::string& index);

// The document of `record`.
host::Json duplicate_put_back_document(const DuplicatePutBack& record);
// The record of a document's source, or nothing for one that is not a record (left in place).
std::optional<DuplicatePutBack> duplicate_put_back_of(const host::Json& source);

// The owner's delete by id reaching the records (OwnerDeletesReachPutBacks::owner_deleted_by_id);
// `duplicate_stands` answers whether a memory is stored now (nothing: unknown). Nothing is sent
// for empty lists; an index not made yet holds nothing to void.
void void_duplicate_put_backs_by_id(const elasticsearch::Elasticsearch& client, const std::string& index,
                                    const std::vector<std::string>& requested, const std::vector<std::string>& deleted,
                                    const std::function<std::optional<bool>(const std::string&)>& duplicate_stands);

// The owner's delete of a scope or by query reaching the records
// (OwnerDeletesReachPutBacks::owner_deleted_scope). With neither a user nor an agent, or without
// scopes, nothing is voided: an empty owner names nothing.
void void_duplicate_put_backs_of_scope(const elasticsearch::Elasticsearch& client, const std::string& index,
                                       const std::optional<std::string>& user_id,
                                       const std::optional<std::string>& agent_id,
                                       const std::set<MemoryScope>& scopes);

}  // namespace vesk_memory::memory_maintenance
