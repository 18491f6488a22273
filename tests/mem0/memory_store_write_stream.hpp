// A deterministic stream of writes on a "memory" store, and what the store holds after any
// prefix of it: the writer child of the kill-and-reopen test runs it, the test replays it to know
// what a reopened file must hold.
//
//   StoreWriteStream stream;            // the state before the first write
//   StoreWriteStream::Write w = stream.next();   // the next write, already counted in the state
//   stream.apply_to(store, w);
//
// The writes mix inserts of one to five new rows in one call, updates of a row's vector and
// payload, deletes, and inserts of an id already stored (which replace the row and keep its age).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace memory_store_stream {

constexpr std::size_t STREAM_DIMS = 16;
constexpr const char* STREAM_COLLECTION = "stream";

// The vector of `id` as written by write number `rev`: distinct for every (id, rev).
inline std::vector<float> stream_vector(const std::string& id, std::int64_t rev) {
  std::uint64_t state = std::hash<std::string>{}(id) ^ (static_cast<std::uint64_t>(rev) * 0x9E3779B97F4A7C15ull);
  std::vector<float> vector(STREAM_DIMS);
  for (float& x : vector) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<float>(static_cast<double>(state >> 40) / static_cast<double>(1ull << 24) - 0.5);
  }
  return vector;
}

// The options of a store of the stream's collection kept in the file at `path`.
inline mem0::MemoryVectorStore::Options stream_store_at(const std::string& path) {
  return {.collection_name = STREAM_COLLECTION, .embedding_model_dims = static_cast<std::int64_t>(STREAM_DIMS),
          .path = path};
}

// The writer child's concurrent inserts: its threads, the id of a thread's n-th row, and the
// base of its reports (thread * CONCURRENT_REPORT_BASE + n).
constexpr std::int64_t CONCURRENT_WRITERS = 4;
constexpr std::int64_t CONCURRENT_REPORT_BASE = 1'000'000;
inline std::string concurrent_row_id(std::int64_t thread, std::int64_t n) {
  return "c" + std::to_string(thread) + "-" + std::to_string(n);
}

inline host::Json stream_payload(const std::string& id, std::int64_t rev) {
  return {{"user_id", "u" + std::to_string(rev % 3)}, {"data", id + " as of write " + std::to_string(rev)}, {"rev", rev}};
}

class StoreWriteStream {
 public:
  enum class Kind { insert, update, remove, reinsert };
  struct Write {
    std::int64_t number = 0;  // 1 for the first write of the stream
    Kind kind = Kind::insert;
    std::vector<std::string> ids;
  };

  // The next write; the state now holds its effect.
  Write next() {
    Write write{++_written, Kind::insert, {}};
    const std::int64_t n = write.number;
    const int choice = static_cast<int>(n % 6);
    if (_order.empty() || choice <= 2) {
      for (std::int64_t j = 0; j <= (n / 6) % 5; ++j) {
        const std::string id = "r" + std::to_string(n) + "-" + std::to_string(j);
        write.ids.push_back(id);
        _order.push_back(id);
        _rev[id] = n;
      }
      return write;
    }
    const std::size_t at = static_cast<std::size_t>(n * 7) % _order.size();
    const std::string id = _order[at];
    write.ids.push_back(id);
    if (choice == 4) {
      write.kind = Kind::remove;
      _order.erase(_order.begin() + static_cast<std::ptrdiff_t>(at));
      _rev.erase(id);
    } else {
      write.kind = choice == 3 ? Kind::update : Kind::reinsert;
      _rev[id] = n;  // keeps its place: a row written again keeps its age
    }
    return write;
  }

  static void apply_to(mem0::MemoryVectorStore& store, const Write& write) {
    switch (write.kind) {
      case Kind::insert:
      case Kind::reinsert: {
        std::vector<std::vector<float>> vectors;
        std::vector<host::Json> payloads;
        for (const std::string& id : write.ids) {
          vectors.push_back(stream_vector(id, write.number));
          payloads.push_back(stream_payload(id, write.number));
        }
        store.insert(vectors, payloads, write.ids);
        return;
      }
      case Kind::update:
        store.update(write.ids[0], stream_vector(write.ids[0], write.number),
                     stream_payload(write.ids[0], write.number));
        return;
      case Kind::remove:
        store.delete_(write.ids[0]);
        return;
    }
  }

  std::int64_t written() const { return _written; }
  // Live ids, oldest first.
  const std::vector<std::string>& order() const { return _order; }
  // The write that last wrote each live id.
  const std::map<std::string, std::int64_t>& revisions() const { return _rev; }

 private:
  std::int64_t _written = 0;
  std::vector<std::string> _order;
  std::map<std::string, std::int64_t> _rev;
};

}  // namespace memory_store_stream
