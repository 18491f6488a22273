// Whether a store's answer says that a memory does not exist: the one rule every read-back
// (a hybrid search's, a graph write's, a maintenance replay's, a delete's, an update's, the
// dedupe job's) goes by. Only the store's own "no such document" answer means gone. An index
// missing, another index's answer, a proxy's page, a gateway's error document, a 404 without a
// body, a refusal, a cut connection, an engine not started: the memory may stand, and what it
// owns is kept.
//
//   catch (const elasticsearch::NotFoundError& e) {
//     if (!elasticsearch_says_no_document(e.body(), id, reads_index)) throw;   // unknown, not gone
//   }
//
// Readers above the stores ask ReadsMemoryById::memory_exists, which reads through these.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "http/errors.hpp"

namespace vesk_memory::clients {

// Whether the index an answer names is the one the reader reads: the configured name, or the
// index that name is an alias of.
using ReadsIndex = std::function<bool(const std::string& index)>;

// Elasticsearch's own answer that the index the reader reads holds no document `document_id`:
// a get's {"_index": ..., "_id": <id>, "found": false} or a delete's {..., "result":
// "not_found"}, whose "_index" `reads_index` accepts. Through an alias the answer names the
// index behind it, so the reader, which knows its alias, is asked; it is asked only of an answer
// of that shape for that id.
bool elasticsearch_says_no_document(const host::Json& body, std::string_view document_id,
                                    const ReadsIndex& reads_index);

// The "detail" of a memory service's answer to a read, update or delete of a memory it does not
// hold (the self-hosted server and the hosted platform alike).
inline constexpr std::string_view MEMORY_SERVICE_NO_MEMORY_DETAIL = "Memory not found";

// A memory service's own answer that it holds no such memory: a 404 whose body is exactly
// {"detail": "Memory not found"} as application/json. Any other 404 says nothing about the
// memory: the service framework's route-not-found {"detail": "Not Found"} (a path the service
// does not serve, a prefix set wrong), another "detail", a gateway's {"message": ...}, an
// application/problem+json document, {}, a page in another format, an empty body.
bool memory_service_says_no_memory(const http::HTTPStatusError& error);

}  // namespace vesk_memory::clients
