// The owner index of the "memory" store: after a generated stream of adds (new rows and rows
// given to the owner later, out of order), removals and moves, a walk over one or several lists
// reads exactly the model's rows newest first, each once; skipping (whole blocks at a time) and
// starting below an age land where reading row by row lands.
#include "mem0/vector_stores/owner_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace mem0 {
namespace {

// Rows by seq: the model of one list (row positions are unique here, seqs too).
using ModelList = std::map<std::uint64_t, std::size_t>;

std::vector<std::uint64_t> walked_seqs(OwnerWalk walk) {
  std::vector<std::uint64_t> seqs;
  while (const std::optional<OwnerEntry> entry = walk.next()) seqs.push_back(entry->seq);
  return seqs;
}

// The union of the models, newest first.
std::vector<std::uint64_t> model_seqs(const std::vector<const ModelList*>& models, std::optional<std::uint64_t> before) {
  std::set<std::uint64_t> seqs;
  for (const ModelList* model : models) {
    for (const auto& [seq, row] : *model) {
      if (!before || seq < *before) seqs.insert(seq);
    }
  }
  return {seqs.rbegin(), seqs.rend()};
}

TEST(OwnerRows, WalksSkipsAndResumesAsTheModelAfterGeneratedWrites) {
  struct Run {
    std::uint32_t seed;
    std::size_t steps;
    // Percent of steps that remove a row: high rates keep gaps in most blocks.
    std::uint32_t remove_percent;
  };
  for (const Run run : {Run{1, 3'000, 20}, Run{2, 3'000, 45}, Run{3, 1'500, 60}}) {
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    std::mt19937 random(run.seed);
    OwnerRows lists[2];
    ModelList models[2];
    std::uint64_t next_seq = 1;
    // Rows held by both lists share (seq, row), as a row of one user and agent does.
    for (std::size_t step = 0; step < run.steps; ++step) {
      const std::size_t pick = random() % 2;
      const std::uint32_t action = random() % 100;
      if (action < run.remove_percent && !models[pick].empty()) {
        auto it = models[pick].begin();
        std::advance(it, static_cast<std::ptrdiff_t>(random() % models[pick].size()));
        ASSERT_TRUE(lists[pick].remove(it->first, it->second));
        models[pick].erase(it);
      } else if (action < run.remove_percent + 10 && next_seq > 2) {
        // A row given to this owner later keeps its age: it goes into the middle.
        const std::uint64_t seq = 1 + random() % (next_seq - 1);
        if (models[0].contains(seq) || models[1].contains(seq)) continue;
        lists[pick].add(seq, seq * 10);
        models[pick][seq] = seq * 10;
      } else if (action < run.remove_percent + 15 && !models[pick].empty()) {
        auto it = models[pick].begin();
        std::advance(it, static_cast<std::ptrdiff_t>(random() % models[pick].size()));
        // A row moves in every list holding it, as the store moves it.
        const auto [seq, row] = *it;
        for (std::size_t list = 0; list < 2; ++list) {
          const auto held = models[list].find(seq);
          if (held == models[list].end() || held->second != row) continue;
          lists[list].move(seq, row, row + 1);
          ++held->second;
        }
      } else {
        const std::uint64_t seq = next_seq++;
        for (std::size_t list = 0; list < 2; ++list) {
          if (list != pick && random() % 4 != 0) continue;
          lists[list].add(seq, seq * 10);
          models[list][seq] = seq * 10;
        }
      }
    }
    for (std::size_t list = 0; list < 2; ++list) {
      EXPECT_EQ(lists[list].live(), models[list].size());
      // Rows as the model holds them, positions included.
      std::vector<std::pair<std::uint64_t, std::size_t>> held;
      for (const OwnerEntry& entry : lists[list].entries()) {
        if (entry.row != OwnerRows::GAP) held.emplace_back(entry.seq, entry.row);
      }
      const std::vector<std::pair<std::uint64_t, std::size_t>> modelled(models[list].begin(), models[list].end());
      EXPECT_EQ(held, modelled);
    }
    const std::vector<std::vector<std::size_t>> combinations = {{0}, {1}, {0, 1}};
    for (const std::vector<std::size_t>& combination : combinations) {
      std::vector<const OwnerRows*> walked;
      std::vector<const ModelList*> modelled;
      for (std::size_t list : combination) {
        walked.push_back(&lists[list]);
        modelled.push_back(&models[list]);
      }
      const std::vector<std::uint64_t> all = model_seqs(modelled, std::nullopt);
      ASSERT_EQ(walked_seqs(OwnerWalk(walked)), all);
      for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256},
                                      std::size_t{257}, all.size() / 2, all.size(), all.size() + 3}) {
        SCOPED_TRACE("skip " + std::to_string(count) + " of " + std::to_string(all.size()));
        OwnerWalk walk(walked);
        const std::size_t passed = walk.skip(count);
        ASSERT_EQ(passed, std::min(count, all.size()));
        const std::vector<std::uint64_t> rest = walked_seqs(walk);
        ASSERT_EQ(rest, std::vector<std::uint64_t>(all.begin() + static_cast<std::ptrdiff_t>(passed), all.end()));
        // A walk started below the last row passed goes on where this one did.
        if (passed > 0) {
          OwnerWalk resumed(walked);
          resumed.skip(count);
          ASSERT_TRUE(resumed.last_seq().has_value());
          EXPECT_EQ(walked_seqs(OwnerWalk(walked, resumed.last_seq())), rest);
          EXPECT_EQ(model_seqs(modelled, resumed.last_seq()), rest);
        }
      }
    }
  }
}

}  // namespace
}  // namespace mem0
