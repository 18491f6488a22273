// Reading the results of a Neo4j commit answer: a query's rows, and a traversal's records by
// seed (one result per statement: the nodes, then, when the traversal follows relationships,
// the relationships; each row a record plus the "seed_indexes" of the seeds that reach it).
//
//   std::vector<host::Json> results = answer_results(answer, 2);   // answer: errors found empty
//   read_traversal_results(results, found);
//   // or, from the text of a successful answer, when it has the plain shape:
//   bool read = read_traversal_answer_in_one_pass(response.text, found, 2);
//
// The one-pass reader builds the records straight from the text, each value read by the same
// JSON reader as any answer, without a tree of the whole answer to take them from. It knows
// only the plain shape of a successful answer: an empty "errors", the expected count of
// results, distinct text column names before "data", rows of the columns' length and seed
// indexes in range. Any other text (an error, another shape, a key given twice, text that is
// not JSON) it leaves to the general reader, which raises what the store documents.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "vesk_datastore/graph/graph_data_store.hpp"

namespace vesk_datastore::detail {

// The "results" of `answer`, `count` of them, moved out. Raises host::KeyError,
// host::TypeError or host::ValueError naming what it found otherwise.
std::vector<host::Json> answer_results(host::Json& answer, std::size_t count);

// One mapping of its columns per row of `result`, values moved out. Raises as answer_results
// for a result without text "columns", "data" lists or rows of the columns' length.
std::vector<host::Json> read_rows(host::Json& result);

// Fills `found` (REQUIRES: one seed list per seed asked for, no records yet) from a traversal's
// results, values moved out: each row kept once as the mapping of its other columns, its index
// listed under every seed its "seed_indexes" names (once per seed). Raises as read_rows, and
// host::ValueError for a row that names no seed of the request.
void read_traversal_results(std::vector<host::Json>& results, SeedTraversals& found);

// As answer_results and read_traversal_results over the parsed `text`, when it is the plain
// shape of a successful answer with `count` results: fills `found` and returns true. Returns
// false, leaving `found` as it was, for any other text.
bool read_traversal_answer_in_one_pass(std::string_view text, SeedTraversals& found, std::size_t count);

}  // namespace vesk_datastore::detail
