// The Elasticsearch index of the dedupe job's put-back records, "<memory index>-vesk-memory-
// dedupe-put-back", as both its writers know it: the maintenance store, which writes, loads and
// drops records (memory_maintenance/store/elasticsearch_put_backs.cpp), and the memory store,
// whose owner deletes void or mark them (OwnerDeletesReachPutBacks, ../put_back_records.hpp,
// implemented by the engine's Elasticsearch store, beside this file).
// One document per duplicate about to be deleted, its id the duplicate's: the record kept whole
// under RECORD and never searched, beside the fields the owner's deletes find records by.
//
//   ensure_duplicate_put_back_index(client, duplicate_put_back_index_name("memories"));
//
// Blocking: callers on an event loop run it on a worker thread.
#pragma once

#include <string>

#include "vesk_memory/clients/mem0/sdk/put_back_records.hpp"

namespace elasticsearch {
class Elasticsearch;
class NotFoundError;
}  // namespace elasticsearch

namespace vesk_memory::memory_maintenance {

// "<memory_index>-vesk-memory-dedupe-put-back".
std::string duplicate_put_back_index_name(const std::string& memory_index);

// Whether `error` is Elasticsearch's own answer that the index does not exist
// ("index_not_found_exception"): no record was ever kept there. Any other not-found answer
// (a proxy's, a document's) says nothing of the records.
bool says_no_put_back_index(const elasticsearch::NotFoundError& error);

// Creates the index, or brings an existing one's mapping up to these fields (one an earlier
// version made lacks the owner's fields: its records are found by their duplicate's id only).
void ensure_duplicate_put_back_index(const elasticsearch::Elasticsearch& client, const std::string& index);

}  // namespace vesk_memory::memory_maintenance
