/*
 * Keeps a small ring of resume points under one mutex, matching filters by pointer rather than by
 * content.
 */
#include "mem0/vector_stores/listing_marks.hpp"

namespace mem0 {

std::optional<ListingMarks::Mark> ListingMarks::find(const std::shared_ptr<const Filter>& filter, std::uint64_t writes,
                                                     std::size_t offset) {
  std::lock_guard lock(_mutex);
  std::optional<Mark> best;
  for (const Entry& entry : _entries) {
    // A mark past the offset is no use: with marks at 100, 200 and 300, offset 250 resumes from
    // 200.
    if (entry.filter != filter || entry.writes != writes || entry.mark.matched > offset) continue;
    if (!best || entry.mark.matched > best->matched) best = entry.mark;
  }
  return best;
}

void ListingMarks::note(const std::shared_ptr<const Filter>& filter, std::uint64_t writes, Mark mark) {
  std::lock_guard lock(_mutex);
  for (Entry& entry : _entries) {
    if (entry.filter == filter && entry.writes == writes && entry.mark.matched == mark.matched) return;
  }
  // The stored shared_ptr keeps the filter alive, so its address cannot be reused by another.
  _entries[_next] = Entry{filter, writes, mark};
  _next = (_next + 1) % _entries.size();
}

}  // namespace mem0
