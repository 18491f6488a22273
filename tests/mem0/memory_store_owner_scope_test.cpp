// A search or listing whose filter names owners reads those owners' rows alone from the owner
// index; it must answer exactly what the scan of every row answers: the same rows, the same
// scores to the bit, the same order, ties included. The scan is reached with the same filter
// joined under "OR" to a condition no row meets, which no owner list bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

struct OwnerScopeHit {
  std::string id;
  std::optional<double> score;
  bool operator==(const OwnerScopeHit&) const = default;
  friend void PrintTo(const OwnerScopeHit& hit, std::ostream* out) {
    *out << hit.id << "@" << (hit.score ? std::to_string(*hit.score) : "none");
  }
};

std::vector<OwnerScopeHit> owner_scope_hits(const std::vector<OutputData>& rows) {
  std::vector<OwnerScopeHit> hits;
  for (const OutputData& row : rows) hits.push_back({row.id, row.score});
  return hits;
}

// The same rows as `filter`, by a filter no owner list bounds: the store scans every row.
host::Json owner_scope_scanned(const host::Json& filter) {
  return {{"OR", host::Json::array({filter, {{"topic", "no row holds this"}}})}};
}

// One of a few directions at one of a few lengths: many rows score exactly alike.
std::vector<float> owner_scope_vector(std::mt19937& random) {
  const float direction = static_cast<float>(random() % 4);
  const float length = 1.0f + static_cast<float>(random() % 3);
  return {length, length * direction, length * (3.0f - direction), length * 0.5f};
}

// Random stores of many owners (so one owner's rows are a small share of the store), written,
// rewritten, moved between owners, deleted and reopened; after each round every filter's search
// and listing equals the scan's.
TEST(MemoryStoreOwnerScope, OwnerSearchesAndListingsAnswerAsTheScanOfEveryRow) {
  for (const std::uint32_t seed : {3u, 29u, 101u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    test_support::TempDir dir;
    const std::string path = (dir.path() / "owners.db").string();
    const auto open = [&] { return std::make_unique<MemoryVectorStore>(MemoryVectorStore::Options{.path = path}); };
    std::unique_ptr<MemoryVectorStore> store = open();
    constexpr std::size_t owners = 80;
    const auto owner = [](std::size_t n) { return "u" + std::to_string(n); };
    const auto payload_for = [&](std::size_t pick) {
      host::Json payload = {{"user_id", owner(pick % owners)}, {"topic", pick % 3 == 0 ? "tea" : "other"}};
      if (pick % 4 == 1) payload["agent_id"] = "a" + std::to_string(pick % 7);
      return payload;
    };
    host::Json many = host::Json::array();  // more owners than a listing walks side by side
    for (std::size_t n = 0; n < 40; ++n) many.push_back(owner(n * 2));
    host::Json few = host::Json::array();  // a search scores their rows alone
    for (std::size_t n = 0; n < 12; ++n) few.push_back(owner(n * 5));
    const std::vector<host::Json> filters = {
        {{"user_id", "u1"}},
        {{"user_id", "u2"}, {"topic", "tea"}},
        {{"user_id", "u3"}, {"agent_id", "a3"}},
        {{"OR", host::Json::array({{{"user_id", "u4"}}, {{"agent_id", "a4"}}})}},
        {{"user_id", {{"in", host::Json::array({"u5", "u6", "u7"})}}}},
        {{"user_id", {{"in", few}}}},
        {{"user_id", {{"in", many}}}},
        {{"user_id", {{"in", many}}}, {"topic", "tea"}},
        {{"user_id", "nobody"}},
    };
    std::set<std::string> stored;
    for (int round = 0; round < 6; ++round) {
      std::vector<std::vector<float>> vectors;
      std::vector<host::Json> payloads;
      std::vector<std::string> batch;
      for (std::size_t i = 0; i < 300; ++i) {
        const std::string id = "m" + std::to_string(random() % 2'000);
        if (std::find(batch.begin(), batch.end(), id) != batch.end()) continue;
        vectors.push_back(owner_scope_vector(random));
        payloads.push_back(payload_for(random()));
        batch.push_back(id);
      }
      store->insert(vectors, payloads, batch);
      stored.insert(batch.begin(), batch.end());
      for (int i = 0; i < 60 && !stored.empty(); ++i) {  // owners change, vectors change, rows go
        const std::string id = *std::next(stored.begin(), static_cast<std::ptrdiff_t>(random() % stored.size()));
        switch (random() % 3) {
          case 0: store->update(id, std::nullopt, payload_for(random())); break;
          case 1: store->update(id, owner_scope_vector(random), std::nullopt); break;
          default: store->delete_many({id}); stored.erase(id);
        }
      }
      if (round % 2 == 1) {
        store.reset();
        store = open();
      }
      std::mt19937 queries(seed + static_cast<std::uint32_t>(round));
      for (const host::Json& filter : filters) {
        SCOPED_TRACE("round " + std::to_string(round) + ", filter " + filter.dump());
        for (const std::int64_t k : {1, 3, 10, 1'000}) {
          const std::vector<float> query = owner_scope_vector(queries);
          const auto scoped = store->search({.vectors = query, .filters = filter, .top_k = k});
          const auto scanned = store->search({.vectors = query, .filters = owner_scope_scanned(filter), .top_k = k});
          ASSERT_EQ(owner_scope_hits(scoped), owner_scope_hits(scanned)) << "k " << k;
        }
        for (const auto& [offset, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1'000}, {0, 3}, {4, 5}}) {
          ASSERT_EQ(owner_scope_hits(store->list({.filters = filter, .limit = limit, .offset = offset})),
                    owner_scope_hits(store->list({.filters = owner_scope_scanned(filter), .limit = limit, .offset = offset})))
              << "offset " << offset << ", limit " << limit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace mem0
