// Whether a store's answer says that a memory does not exist: the one rule every read-back
// (a hybrid search's, a graph write's, a maintenance replay's, a delete's, the dedupe job's)
// goes by. Only the store's own "no such document" answer means gone. An index missing, a
// proxy's page, a 404 without a body, a refusal, a cut connection, an engine not started: the
// memory may stand, and what it owns is kept.
//
//   catch (const elasticsearch::NotFoundError& e) {
//     if (!elasticsearch_says_no_document(e.body(), id)) throw;   // unknown, not gone
//   }
//
// Readers above the stores ask ReadsMemoryById::memory_exists, which reads through these.
#pragma once

#include <string_view>

#include "host/json.hpp"
#include "http/errors.hpp"

namespace vesk_memory::clients {

// Elasticsearch's own answer that the index holds no document `document_id`: a get's
// {"_index": ..., "_id": <id>, "found": false} or a delete's {..., "result": "not_found"}.
// Through an alias the answer names the index behind it, so the index is required, not
// compared.
bool elasticsearch_says_no_document(const host::Json& body, std::string_view document_id);

// A memory service's own answer that it holds no such memory: a 404 carrying a JSON body (the
// service's error document). A page in another format, or an empty answer, comes from
// something in front of the service.
bool memory_service_says_no_memory(const http::HTTPStatusError& error);

}  // namespace vesk_memory::clients
