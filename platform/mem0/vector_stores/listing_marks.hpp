// ListingMarks: where recent listings by offset of the "memory" store reached, so that the same
// page read again, or the page after it, resumes there instead of asking the filter of every row
// before it.
//
//   if (auto mark = marks.find(filter, writes, offset)) { /* pass offset - mark->matched rows below mark->seq */ }
//   marks.note(filter, writes, {.matched = offset, .seq = seq_of_the_last_row_passed});
//
// A mark holds only while the store's rows are as they were (`writes`, the store's count of
// changes to its rows): any write makes every older mark useless. Filters are told apart by the
// compiled object (vector_stores/filter_cache.hpp hands out one per filter text).
// NOTE: thread-safe: readers of the store note and find marks side by side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "mem0/vector_stores/filters.hpp"

namespace mem0 {

class ListingMarks {
 public:
  struct Mark {
    // Rows the filter admitted, newest first, up to and including the row of `seq`.
    std::size_t matched = 0;
    std::uint64_t seq = 0;
  };

  // The furthest mark of `filter` at most `offset` rows in, noted while the rows were at `writes`.
  std::optional<Mark> find(const std::shared_ptr<const Filter>& filter, std::uint64_t writes, std::size_t offset);
  void note(const std::shared_ptr<const Filter>& filter, std::uint64_t writes, Mark mark);

 private:
  struct Entry {
    std::shared_ptr<const Filter> filter;  // null while unused
    std::uint64_t writes = 0;
    Mark mark;
  };

  std::mutex _mutex;
  std::array<Entry, 16> _entries;  // guarded by _mutex
  std::size_t _next = 0;           // the entry replaced next, oldest first; guarded by _mutex
};

}  // namespace mem0
