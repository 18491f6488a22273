// Internal to ElasticsearchDB (mem0_sdk_elasticsearch.hpp): constants and helpers its source
// files share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/base.hpp"
#include "vesk_core/logging.hpp"

namespace elasticsearch {
class IndicesClient;
}

namespace vesk_memory::clients::es_detail {

// The only item status that counts a bulk delete as done.
inline constexpr int BULK_DELETE_SUCCESS_STATUS = 200;
// Item status of a stamped document that no longer exists.
inline constexpr int BULK_UPDATE_NOT_FOUND_STATUS = 404;
// Item status of a deleted document that was not there.
inline constexpr int BULK_DELETE_NOT_FOUND_STATUS = 404;
// Retries inside Elasticsearch of every scripted update on a version conflict.
inline constexpr int UPDATE_RETRY_ON_CONFLICT = 3;
inline constexpr std::string_view RETRIEVED_AT_METADATA_KEY = "retrieved_at";

// Writes params.value into metadata[params.key] unless the stored time is strictly later.
extern const std::string_view RETRIEVED_AT_SCRIPT;
// Replaces vector and/or metadata, keeping a later stored metadata[params.key].
extern const std::string_view METADATA_UPDATE_SCRIPT;

const std::shared_ptr<vesk_core::Logger>& logger();

// The row of one search hit, the `position`-th of its page: "_id", the "metadata" of "_source"
// as the payload, "_score" (1.0 when absent, null or 0). Nothing for a hit that is no row (not
// a mapping, no text "_id", a payload that is not a mapping), dropped with the warning of
// keep_readable_rows: the other hits of the page are still rows.
// With `similarity`, a kNN search's score is read as the cosine it stands for
// (cosine_of_knn_score); the fallback 1.0 of a hit without a score stays as it is.
std::optional<mem0::OutputData> row_of(const host::Json& hit, std::size_t position,
                                       std::optional<std::string_view> similarity = std::nullopt);

// The rows of the first `limit` hits of a search answer (its "hits" then "hits"), without the
// hits that are no rows; more hits than that are left unread, with one warning line.
// host::KeyError or host::TypeError for an answer without that shape. `similarity` as for
// row_of.
std::vector<mem0::OutputData> rows_of(const host::Json& response, std::int64_t limit,
                                      std::optional<std::string_view> similarity = std::nullopt);

// The cosine similarity a kNN hit's `score` stands for under the vector field's `similarity`,
// so that a score means the same on every store. Elasticsearch scores kNN hits ("similarity"
// of dense_vector) as: cosine (1 + cos) / 2; dot_product (1 + dot) / 2; l2_norm 1 / (1 + d^2);
// max_inner_product dot + 1 from 0 up, 1 / (1 - dot) below. Exact for "cosine"; the others
// give the cosine of unit-length embeddings (which "dot_product" requires). An unknown
// similarity keeps the score. Kept within [-1, 1].
double cosine_of_knn_score(std::string_view similarity, double score);

// The "_meta" of `index` in a get-mapping answer: its entry, else the first (asked by an alias,
// the answer names the index behind it); an empty mapping when there is none.
host::Json mapping_meta(const host::Json& mapping, const std::string& index);

// Whether the memory index `index` exists; a refusal for want of a privilege (403, whose HEAD
// answer carries no reason) raises elasticsearch::AuthorizationException naming the privilege.
bool memory_index_exists(const elasticsearch::IndicesClient& indices, const std::string& index);

// Raises Elasticsearch's security refusal `body` (403) of a request on `index` as
// elasticsearch::AuthorizationException whose library cause names the privileges it lacks.
[[noreturn]] void raise_key_refused(const host::Json& body, const std::string& index);

// Ids in first-seen order without repeats and without empty ones.
std::vector<std::string> unique_vector_ids(const std::vector<std::string>& vector_ids);

// A bulk answer's body as a mapping; host::ValueError "Elasticsearch bulk delete returned an
// invalid response body" otherwise.
const host::Json& bulk_response_body(const host::Json& body);

}  // namespace vesk_memory::clients::es_detail
