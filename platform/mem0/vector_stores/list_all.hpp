// list_all: every row of a store that satisfies a filter, whatever page size the store imposes.
//
//   std::vector<mem0::OutputData> rows = mem0::list_all(*store, {{"user_id", "u1"}});
//   for (const mem0::OutputData& row : rows) store->delete_(row.id);
//
// One list() call may answer a single page (Elasticsearch answers 10 rows when no size is
// given), so the rows are read with the store's cursor when it offers one
// (SupportsListCursor), else page after page by count and offset when list() declares both,
// else with one list() call.
// Blocking: call it from a worker thread. Errors: the store's, unchanged.
// NOTE: every row is read before the call returns, so deleting what it answers never moves
// an offset past rows not read yet.
#pragma once

#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/base.hpp"

namespace mem0 {

std::vector<OutputData> list_all(VectorStoreBase& store, const host::Json& filters);

}  // namespace mem0
