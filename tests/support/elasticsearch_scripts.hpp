// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); include it only
// there and in the stand-in's own tests (for the two script texts).
//
// The stand-in runs no Painless: it knows the update scripts the memory store sends by their
// exact source text and carries out each one's effect itself. Any other script is refused as
// Elasticsearch refuses a script that does not compile.
#pragma once

#include <string_view>

#include "host/json.hpp"

namespace test_support::es {

// Stamps params.value into metadata[params.key] unless the stored time is later.
extern const std::string_view RETRIEVED_AT_SCRIPT;
// Replaces the vector and/or the metadata while keeping a later stored metadata[params.key];
// with the metadata, puts every field of params.companions (a map, when given) into the source.
extern const std::string_view METADATA_UPDATE_SCRIPT;

// Runs `script` ({"source", "lang", "params"}) on `source` (a stored document's source,
// changed in place). Raises a 400 Failure (script_exception) for a script it does not know
// and for one that fails on this document.
void run_update_script(const host::Json& script, host::Json& source);

}  // namespace test_support::es
