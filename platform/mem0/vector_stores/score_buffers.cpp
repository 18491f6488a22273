#include "mem0/vector_stores/score_buffers.hpp"

#include <utility>

namespace mem0 {

ScoreBuffers::Lease ScoreBuffers::take(std::size_t rows) {
  Buffer buffer;
  {
    std::lock_guard lock(_mutex);
    if (!_kept.empty()) {
      buffer = std::move(_kept.back());
      _kept.pop_back();
    }
  }
  if (buffer.size < rows) {
    buffer.floats.reset();  // the old one goes before the larger one comes
    // Room for some growth, so a store that gains rows does not reallocate at every search.
    const std::size_t size = rows + rows / 8;
    buffer.floats.reset(new float[size]);
    buffer.size = size;
  }
  return Lease(*this, std::move(buffer));
}

void ScoreBuffers::_give_back(Buffer buffer) noexcept {
  if (!buffer.floats) return;
  std::lock_guard lock(_mutex);
  // Reserved up front, so keeping a buffer never allocates (and never throws here).
  if (_kept.capacity() < MAX_KEPT) return;
  if (_kept.size() < MAX_KEPT) _kept.push_back(std::move(buffer));
}

}  // namespace mem0
