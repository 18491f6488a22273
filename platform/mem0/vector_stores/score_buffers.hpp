// ScoreBuffers: the score arrays of one store's searches, kept between searches.
//
//   mem0::ScoreBuffers buffers;
//   mem0::ScoreBuffers::Lease scores = buffers.take(rows);   // room for `rows` scores
//   scores.data()[row] = ...;                                 // handed back when the lease ends
//
// A large store's search would otherwise allocate its scores afresh each time, and have the
// system zero and map megabytes of new pages while the scan threads wait. A buffer is kept by
// the store whose rows it scored, so it goes with the store, and at most MAX_KEPT are kept: a
// few searches at once reuse theirs, more allocate and give the extra back. Their floats are not
// initialised: a scan writes every row's score before any is read.
// NOTE: thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace mem0 {

class ScoreBuffers {
 public:
  // Buffers kept between searches: as many as searches usually run at once on one store.
  static constexpr std::size_t MAX_KEPT = 4;

  struct Buffer {
    std::unique_ptr<float[]> floats;
    std::size_t size = 0;
  };

  class Lease {
   public:
    Lease(ScoreBuffers& owner, Buffer buffer) : _owner(owner), _buffer(std::move(buffer)) {}
    ~Lease() { _owner._give_back(std::move(_buffer)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    float* data() const noexcept { return _buffer.floats.get(); }

   private:
    ScoreBuffers& _owner;
    Buffer _buffer;
  };

  ScoreBuffers() { _kept.reserve(MAX_KEPT); }

  // A buffer of at least `rows` floats, kept or new.
  Lease take(std::size_t rows);

 private:
  void _give_back(Buffer buffer) noexcept;

  std::mutex _mutex;
  std::vector<Buffer> _kept;  // guarded by _mutex; reserved for MAX_KEPT
};

}  // namespace mem0
