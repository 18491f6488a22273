// A large "memory" store file, written fast: its rows go in through SQL in the store's own format
// (its table, ids, sequence numbers, vectors as float bytes, payloads as the store serialises
// them), a transaction of 10,000 rows at a time. The library's adds would take minutes for a
// million rows. A benchmark checks that the store reads back what was written.
//
//   vesk_bench::fill_store_file(options, 1'000'000, [](std::size_t i) {
//     return vesk_bench::FilledRow{.id = id_of(i), .vector = vector_of(i), .payload = payload_of(i)};
//   });
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "sqlite/connection.hpp"

namespace vesk_bench {

struct FilledRow {
  std::string id;
  std::vector<float> vector;  // of length 1, as the store keeps them
  host::Json payload;
};

inline constexpr std::size_t STORE_FILL_SQL_BATCH = 10'000;

// Makes the store file at `options.path` (the store's own table and settings) and writes rows
// 0 .. count-1, row i given by `row_of(i)` and inserted i-th, so the last row is the newest.
template <class RowOf>
void fill_store_file(const mem0::MemoryVectorStore::Options& options, std::size_t count, RowOf row_of) {
  {
    mem0::MemoryVectorStore made(options);
  }
  auto db = sqlite::connect(*options.path, std::chrono::seconds(10));
  for (std::size_t first = 0; first < count; first += STORE_FILL_SQL_BATCH) {
    std::vector<sqlite::Params> rows;
    for (std::size_t i = first; i < std::min(count, first + STORE_FILL_SQL_BATCH); ++i) {
      FilledRow row = row_of(i);
      sqlite::Blob blob(row.vector.size() * sizeof(float));
      std::memcpy(blob.data(), row.vector.data(), blob.size());
      rows.push_back({options.collection_name, std::move(row.id), static_cast<std::int64_t>(i + 1), std::move(blob),
                      row.payload.dump()});
    }
    db->execute("BEGIN");
    db->executemany("INSERT INTO vector_rows (collection, id, seq, vector, payload) VALUES (?, ?, ?, ?, ?)", rows);
    db->execute("COMMIT");
  }
  db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  db->close();
}

}  // namespace vesk_bench
