// The one rule by which the library creates an Elasticsearch index: an index that is there
// already counts as created. Several writers (managers of one process, processes, a
// maintenance run) create the same index on their first use; all but one get Elasticsearch's
// 400 "resource_already_exists_exception", which must not fail their write.
//
//   bool made = utils::create_index_unless_present(client.indices(), "memories", body,
//                                                  [&] { check_or_repair_mapping(); });
//
// `when_present` runs only when the index was there already (made by someone else, perhaps
// with another layout): it is where the caller checks, or brings up to date, the mapping it
// relies on, exactly as it does for an index it found existing.
#pragma once

#include <functional>
#include <string>

#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "host/json.hpp"

namespace vesk_memory::utils {

// Whether `error` is Elasticsearch's answer to creating an index that exists (400 with the
// error type "resource_already_exists_exception").
bool is_resource_already_exists_error(const elasticsearch::ApiError& error);

// Creates `name` with `body`; true when this call created it. When Elasticsearch answers that
// the index exists, runs `when_present` and returns false. Every other error of the create,
// and `when_present`'s errors, reach the caller.
bool create_index_unless_present(const elasticsearch::IndicesClient& indices, const std::string& name,
                                 const host::Json& body, const std::function<void()>& when_present);

// Brings the mapping of the existing index `name` to hold `properties` (top-level fields, each
// with its "type"): a field it lacks is added; a field it maps under another type raises
// host::ValueError "Elasticsearch index '<name>' maps '<field>' as '<type>', not '<wanted>'"
// (an object field's mapping may leave its type out). For indexes whose layout the library
// owns alone (the maintenance indexes), not for the memory index, whose metadata keys callers
// choose.
void require_mapped_properties(const elasticsearch::IndicesClient& indices, const std::string& name,
                               const host::Json& properties);

}  // namespace vesk_memory::utils
