// A dedupe put-back record as one JSON document (put_back_fields): the record whole under
// RECORD, beside the fields the owner's deletes find it by. Both keepers of records (the
// Elasticsearch index and the embedded store's table) write and read this one shape.
//
//   host::Json document = put_back_document_of(record);
//   std::optional<DuplicatePutBack> again = put_back_record_of(document);
#pragma once

#include <optional>

#include "host/json.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"

namespace vesk_memory::memory_maintenance {

host::Json put_back_document_of(const DuplicatePutBack& record);

// The record of a stored document, or nothing for one that is not a record (left in place,
// never replayed): every part a put-back writes is checked as it comes back.
std::optional<DuplicatePutBack> put_back_record_of(const host::Json& source);

}  // namespace vesk_memory::memory_maintenance
