/*
 * Collects all rows matching a filter by the best means the store offers: a cursor, else pages by
 * offset, else a single list() call. Both paged ways stop at a page shorter than PAGE_SIZE, and
 * the offset way also drops rows met twice.
 */
#include "mem0/vector_stores/list_all.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "mem0/surface.hpp"

namespace mem0 {
namespace {

constexpr std::int64_t PAGE_SIZE = 100;

bool is_last(const std::vector<OutputData>& page) { return page.size() < static_cast<std::size_t>(PAGE_SIZE); }

}  // namespace

std::vector<OutputData> list_all(VectorStoreBase& store, const host::Json& filters) {
  std::vector<OutputData> rows;
  if (auto* walkable = dynamic_cast<SupportsListCursor*>(&store)) {
    const std::unique_ptr<ListCursor> cursor = walkable->open_list_cursor(filters);
    // With 250 rows the pages hold 100, 100 and 50; with exactly 200, a third, empty page ends the
    // loop.
    for (bool last = false; !last;) {
      std::vector<OutputData> page = cursor->next(PAGE_SIZE);
      last = is_last(page);
      for (OutputData& row : page) rows.push_back(std::move(row));
    }
    cursor->close();
    return rows;
  }

  const Signature signature = store.list_signature();
  const bool by_limit = declares(signature, "limit");
  if (!declares(signature, "offset") || (!by_limit && !declares(signature, "top_k"))) {
    return store.list({.filters = filters});
  }
  std::set<std::string> seen;
  for (std::int64_t offset = 0;; offset += PAGE_SIZE) {
    VectorListArgs args{.filters = filters, .offset = offset};
    (by_limit ? args.limit : args.top_k) = PAGE_SIZE;
    std::vector<OutputData> page = store.list(args);
    bool brought_new = false;
    for (OutputData& row : page) {
      // A row whose id was already met is skipped, so rows shifting between pages cannot appear
      // twice in the result.
      if (!seen.insert(row.id).second) continue;
      brought_new = true;
      rows.push_back(std::move(row));
    }
    // A store that ignores the offset answers the same page again: stop there.
    if (is_last(page) || !brought_new) break;
  }
  return rows;
}

}  // namespace mem0
