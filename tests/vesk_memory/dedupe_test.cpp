#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/hash.hpp"
#include "host/json.hpp"
#include "host/text.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/dedupe_selection.hpp"
#include "vesk_memory/clients/utils.hpp"

namespace vesk_memory::clients {
namespace {

using vesk_core::Chunk;
using Tags = std::vector<std::string>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A row labelled by a tag in its metadata, so results can be told apart whatever their keys.
Chunk row(std::string tag, std::string id, std::optional<std::string> content,
          std::optional<double> score) {
  return Chunk{.id = std::move(id),
               .content = std::move(content),
               .metadata = host::Json{{"tag", std::move(tag)}},
               .score = score};
}

Tags tags(const std::vector<Chunk>& rows) {
  Tags result;
  for (const Chunk& r : rows) result.push_back(r.metadata.at("tag").get<std::string>());
  return result;
}

TEST(DedupeChunks, SameIdKeepsTheStrictlyHigherScoreOnly) {
  struct Case {
    std::optional<double> first;
    std::optional<double> second;
    std::string kept;
  };
  const Case cases[] = {
      {0.4, 0.7, "second"},
      {0.7, 0.4, "first"},
      {0.5, 0.5, "first"},           // ties keep the first
      {std::nullopt, 0.9, "first"},  // a row without a score is never replaced
      {0.9, std::nullopt, "first"},  // ... and never replaces
      {NaN, 0.9, "first"},           // NaN neither replaces nor is replaced
      {0.9, NaN, "first"},
      {-0.5, 0.0, "second"},
  };
  for (const Case& c : cases) {
    const auto result = dedupe_chunks({row("first", "m1", "tea", c.first),
                                       row("second", "m1", "coffee", c.second)});
    EXPECT_EQ(tags(result), Tags{c.kept});
  }
}

TEST(DedupeChunks, ContentKeyFoldsCaseAndOuterWhitespaceOnly) {
  // Rows without an id are keyed by their trimmed, lower-cased content.
  EXPECT_EQ(tags(dedupe_chunks({row("a", "", "Likes Green Tea", 0.3),
                                row("b", "", "  likes green tea\n", 0.6)})),
            Tags{"b"});
  EXPECT_EQ(tags(dedupe_chunks({row("a", "", "ÄPFEL", 0.6), row("b", "", "äpfel", 0.3)})),
            Tags{"a"});
  // Inner whitespace is kept, so these differ.
  EXPECT_EQ(tags(dedupe_chunks({row("a", "", "likes  tea", 0.6), row("b", "", "likes tea", 0.3)})),
            Tags({"a", "b"}));
  // Whitespace-only contents all hash as the empty text.
  EXPECT_EQ(tags(dedupe_chunks({row("a", "", " ", 0.1), row("b", "", "\t\n", 0.2)})), Tags{"b"});
}

TEST(DedupeChunks, IdAndContentAndPositionKeysNeverMeet) {
  // An id row and an id-less row with the same content are both kept.
  EXPECT_EQ(tags(dedupe_chunks({row("id", "m1", "tea", 0.5), row("content", "", "tea", 0.4)})),
            Tags({"id", "content"}));
  // Rows with neither id nor content are each kept, even when equal.
  EXPECT_EQ(tags(dedupe_chunks({row("x", "", std::nullopt, 0.2), row("x", "", "", 0.2),
                                row("x", "", std::nullopt, 0.2)})),
            Tags({"x", "x", "x"}));
}

TEST(DedupeChunks, AnIdEqualToAContentHashIsStillAnotherKey) {
  // The SHA-1 of the empty text, which whitespace-only content hashes as.
  const std::string empty_text_sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  EXPECT_EQ(tags(dedupe_chunks({row("id", empty_text_sha1, "tea", 0.5), row("content", "", " ", 0.4)})),
            Tags({"id", "content"}));
}

TEST(DedupeChunks, ManyRowsOfShortAndLongIdsKeepTheirBestAtTheFirstPlace) {
  // Ids short enough to live inside the text and long ones, each seen many times in turn with
  // a rising score: every key keeps its last row, in the place of its first.
  const std::vector<std::string> ids = {"a", std::string(40, 'b'), "c", std::string(24, 'd')};
  std::vector<Chunk> rows;
  for (int round = 0; round < 8; ++round) {
    for (const std::string& id : ids) {
      rows.push_back(row(id.substr(0, 1) + std::to_string(round), id, "text", 0.1 * (round + 1)));
    }
  }
  const std::vector<Chunk> kept = dedupe_chunks(std::move(rows));
  EXPECT_EQ(tags(kept), Tags({"a7", "b7", "c7", "d7"}));
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].id, ids[i]);
}

TEST(DedupeChunks, KeysPastAPageAreFoundAgainWhereverTheyFirstCame) {
  // Far more keys than one page of rows holds, by id and by content alike, each seen again
  // after all the others with a higher score: every key is kept once, its better row in the
  // place of its first.
  for (const bool by_content : {false, true}) {
    SCOPED_TRACE(by_content);
    std::vector<Chunk> rows;
    Tags expected;
    for (int round = 0; round < 2; ++round) {
      for (int key = 0; key < 150; ++key) {
        const std::string tag = std::to_string(round) + ":" + std::to_string(key);
        rows.push_back(row(tag, by_content ? "" : "id" + std::to_string(key), "text " + std::to_string(key),
                           0.1 * (round + 1)));
        if (round == 1) expected.push_back(tag);
      }
    }
    EXPECT_EQ(tags(dedupe_chunks(std::move(rows))), expected);
  }
}

TEST(DedupeChunks, ReplacementKeepsItsPlaceInAStableSort) {
  // A (id 1, 0.5), B (id 2, 0.7), C (id 1, 0.7): C takes A's place, ahead of B.
  EXPECT_EQ(tags(dedupe_chunks({row("A", "1", "a", 0.5), row("B", "2", "b", 0.7),
                                row("C", "1", "c", 0.7)})),
            Tags({"C", "B"}));
}

TEST(DedupeChunks, SortsHighestFirstWithMissingAndZeroScoresAsZero) {
  EXPECT_EQ(tags(dedupe_chunks({row("0.5 first", "1", std::nullopt, 0.5),
                                row("none", "2", std::nullopt, std::nullopt),
                                row("0.5 second", "3", std::nullopt, 0.5),
                                row("-0.2", "4", std::nullopt, -0.2), row("0", "5", std::nullopt, 0.0)})),
            Tags({"0.5 first", "0.5 second", "none", "0", "-0.2"}));
}

TEST(DedupeChunks, NaNScoresRankBelowEveryNumberInInputOrder) {
  EXPECT_EQ(tags(dedupe_chunks({row("nan 1", "1", std::nullopt, NaN),
                                row("0.1", "2", std::nullopt, 0.1),
                                row("-inf", "3", std::nullopt, -INF),
                                row("nan 2", "4", std::nullopt, NaN),
                                row("none", "5", std::nullopt, std::nullopt),
                                row("0.2", "6", std::nullopt, 0.2)})),
            Tags({"0.2", "0.1", "none", "-inf", "nan 1", "nan 2"}));
}

TEST(DedupeChunks, EmptyInputGivesEmptyResult) {
  EXPECT_TRUE(dedupe_chunks({}).empty());
}

// The rule as written, the plain way: one kept row per key, chosen by a scan, then a stable
// sort of the rows. What dedupe_chunks() answers must be the same rows in the same order.
std::vector<Chunk> reference_dedupe(std::vector<Chunk> chunks) {
  std::vector<Chunk> kept;
  std::unordered_map<std::string, std::size_t> slot_of;
  for (Chunk& chunk : chunks) {
    std::string key;
    if (!chunk.id.empty()) {
      key = "id:" + chunk.id;
    } else if (chunk.content && !chunk.content->empty()) {
      key = "content:" + host::sha1_hex(host::lower(host::py_strip(*chunk.content)));
    } else {
      kept.push_back(std::move(chunk));
      continue;
    }
    const auto [it, inserted] = slot_of.try_emplace(key, kept.size());
    if (inserted) {
      kept.push_back(std::move(chunk));
    } else if (chunk.score && kept[it->second].score && *chunk.score > *kept[it->second].score) {
      kept[it->second] = std::move(chunk);
    }
  }
  const auto key_of = [](const Chunk& c) { return c.score && *c.score != 0.0 ? *c.score : 0.0; };
  std::stable_sort(kept.begin(), kept.end(), [&](const Chunk& a, const Chunk& b) {
    if (std::isnan(key_of(a))) return false;
    if (std::isnan(key_of(b))) return true;
    return key_of(a) > key_of(b);
  });
  return kept;
}

TEST(DedupeChunks, AgreesWithThePlainRuleOnGeneratedRowsFullOfTies) {
  // Scores from a handful of values (ties everywhere, zero and missing alike, NaN, infinities),
  // ids and contents from small pools (many duplicates, empty ones, texts equal but for case
  // and outer blanks), lists of 0 to 1,200 rows: past the keys looked up in place, and in input
  // orders both sorted and not.
  const std::vector<std::optional<double>> scores = {std::nullopt, 0.0, -0.0, 0.5, 0.5, 0.25, -1.0, NaN, INF, -INF, 1.0};
  const std::vector<std::string> contents = {"", "tea", " Tea ", "TEA", "coffee", "water\n", "a b"};
  std::uint64_t state = 12345;
  const auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  for (const std::size_t size : {0, 1, 2, 3, 17, 33, 64, 200, 1'200}) {
    for (const std::uint64_t id_pool : {1, 5, 40, 100'000}) {
      for (const bool presorted : {false, true}) {
        std::vector<Chunk> rows;
        for (std::size_t i = 0; i < size; ++i) {
          const bool has_id = next(4) != 0;
          std::optional<std::string> content;
          if (next(5) != 0) content = contents[next(contents.size())];
          rows.push_back(row(std::to_string(i), has_id ? "m" + std::to_string(next(id_pool)) : "", content,
                             scores[next(scores.size())]));
        }
        if (presorted) rows = reference_dedupe(std::move(rows));
        const std::vector<Chunk> expected = reference_dedupe(rows);
        EXPECT_EQ(tags(dedupe_chunks(rows)), tags(expected))
            << size << " rows, ids from " << id_pool << (presorted ? ", deduplicated and sorted already" : "");
      }
    }
  }
}

TEST(DedupeSelection, TwoRankedRunsAndEveryLimitAgreeWithThePlainRule) {
  // A merge hands over a ranked list and then another list, ranked or not, and may want only
  // the first few rows: the ranked start is kept as it is, the rest sorted, the two merged, and
  // the limit taken, which must answer what the plain rule cut to the limit answers. Scores tie
  // across the two lists (a tie keeps the first list's row first), and the second list repeats
  // keys of the first, replacing some of its rows.
  const std::vector<std::optional<double>> scores = {std::nullopt, 0.0, -0.0, 0.5, 0.25, -1.0, NaN, INF, 1.0};
  const std::vector<std::string> contents = {"", "tea", " Tea ", "coffee"};
  std::uint64_t state = 777;
  const auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  const auto generated = [&](std::size_t size, const std::string& prefix) {
    std::vector<Chunk> rows;
    for (std::size_t i = 0; i < size; ++i) {
      rows.push_back(row(prefix + std::to_string(i), next(4) != 0 ? "m" + std::to_string(next(60)) : "",
                         contents[next(contents.size())], scores[next(scores.size())]));
    }
    return rows;
  };
  for (const std::size_t first_size : {0, 1, 7, 40, 300}) {
    for (const std::size_t second_size : {0, 1, 9, 50, 300}) {
      for (const bool second_ranked : {false, true}) {
        std::vector<Chunk> rows = reference_dedupe(generated(first_size, "a"));
        std::vector<Chunk> second = generated(second_size, "b");
        if (second_ranked) second = reference_dedupe(std::move(second));
        rows.insert(rows.end(), second.begin(), second.end());
        const std::vector<Chunk> expected = reference_dedupe(rows);
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{5}, expected.size() / 2,
                                         expected.size(), static_cast<std::size_t>(-1)}) {
          DedupeSelection selection(rows.size());
          for (const Chunk& r : rows) selection.add(r.id, r.content ? &*r.content : nullptr, r.score);
          std::vector<Chunk> chosen;
          for (const std::size_t position : selection.order(limit)) chosen.push_back(rows[position]);
          const Tags all = tags(expected);
          EXPECT_EQ(tags(chosen), Tags(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size()))))
              << first_size << " ranked rows, then " << second_size << (second_ranked ? " ranked" : "")
              << " rows, limit " << limit;
        }
      }
    }
  }
}

TEST(DedupeSelection, AMarkFollowsTheKeyWhicheverRowOfItIsKept) {
  // Rows added marked lend their mark to every row of their key: the kept row tells whether its
  // key met a marked row, whether it was that row or not; a key of its own (no id, no content)
  // carries its own mark alone.
  const std::string tea = "tea";
  const std::string tea_again = " TEA";
  DedupeSelection selection;
  selection.add("m1", nullptr, 0.2, true);    // 0: replaced by 1, marked
  selection.add("m1", nullptr, 0.9, false);   // 1
  selection.add("m2", nullptr, 0.5, false);   // 2: no marked row of m2
  selection.add("", &tea, 0.4, false);        // 3: replaced by 4
  selection.add("", &tea_again, 0.6, true);   // 4
  selection.add("", nullptr, 0.1, true);      // 5: a key of its own
  selection.add("", nullptr, 0.05, false);    // 6: another
  const std::vector<std::size_t> order = selection.order();
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 4, 2, 5, 6}));
  std::vector<bool> marks;
  for (const std::size_t position : order) marks.push_back(selection.marked(position));
  EXPECT_EQ(marks, (std::vector<bool>{true, true, false, true, false}));
  EXPECT_TRUE(selection.marked(0));
  EXPECT_TRUE(selection.marked(3));
}

TEST(DedupeSelection, RowsAddedAfterACutMeetTheKeptRowsAloneAsIfAddedAnew) {
  // The plain way: the rows so far deduplicated, sorted and cut, then the next rows appended to
  // the kept rows and the whole deduplicated again; a mark follows the key through every round
  // (a forgotten key starts with no mark). Stages of 0 to 150 rows from small pools of ids and
  // contents, so later rows meet kept keys, cut keys and new ones, tie and replace; selections
  // sized for few rows and for many (keys looked up in a list, then in the table).
  const std::vector<std::optional<double>> scores = {std::nullopt, 0.0, 0.5, 0.25, -1.0, NaN, INF, 1.0};
  const std::vector<std::string> contents = {"", "tea", " Tea ", "coffee", "water"};
  std::uint64_t state = 4242;
  const auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  const auto key_of = [](const Chunk& r) -> std::optional<std::string> {
    if (!r.id.empty()) return "id:" + r.id;
    if (r.content && !r.content->empty()) return "content:" + host::sha1_hex(host::lower(host::py_strip(*r.content)));
    return std::nullopt;
  };
  const std::vector<std::size_t> limits = {0, 1, 3, 10, 40, static_cast<std::size_t>(-1)};
  for (int round = 0; round < 200; ++round) {
    const std::size_t stages = 1 + next(3);
    std::vector<Chunk> rows;     // every row, by position
    std::vector<bool> row_marked;
    std::vector<std::size_t> model;  // the kept positions, in order
    std::map<std::string, bool> key_marked;
    std::size_t expected_rows = 0;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> cuts;
    for (std::size_t stage = 0; stage < stages; ++stage) {
      sizes.push_back(next(4) == 0 ? next(3) : next(150));
      cuts.push_back(limits[next(limits.size())]);
      expected_rows += sizes.back();
    }
    rows.reserve(expected_rows);  // the selection reads the ids where they lie
    DedupeSelection selection(next(2) == 0 ? 4 : expected_rows);
    std::ostringstream trace;
    for (std::size_t stage = 0; stage < stages; ++stage) {
      std::vector<Chunk> current;
      for (const std::size_t position : model) current.push_back(rows[position]);
      for (std::size_t i = 0; i < sizes[stage]; ++i) {
        const std::size_t position = rows.size();
        rows.push_back(row(std::to_string(position), next(3) != 0 ? "m" + std::to_string(next(30)) : "",
                           contents[next(contents.size())], scores[next(scores.size())]));
        row_marked.push_back(next(3) == 0);
        selection.add(rows.back().id, rows.back().content ? &*rows.back().content : nullptr, rows.back().score,
                      row_marked.back());
        if (const auto key = key_of(rows.back())) key_marked[*key] = key_marked[*key] || row_marked.back();
        current.push_back(rows.back());
      }
      std::vector<std::size_t> kept;
      for (const Chunk& r : reference_dedupe(std::move(current)))
        kept.push_back(std::stoul(r.metadata.at("tag").get<std::string>()));
      kept.resize(std::min(kept.size(), cuts[stage]));
      std::set<std::string> live;
      for (const std::size_t position : kept)
        if (const auto key = key_of(rows[position])) live.insert(*key);
      std::erase_if(key_marked, [&](const auto& entry) { return !live.contains(entry.first); });
      model = std::move(kept);
      trace << sizes[stage] << " rows, cut to " << static_cast<std::ptrdiff_t>(cuts[stage]) << "; ";
      if (stage + 1 < stages) selection.cut(cuts[stage]);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + trace.str());
    const std::vector<std::size_t> chosen = selection.order(cuts.back());
    ASSERT_EQ(chosen, model);
    for (const std::size_t position : chosen) {
      const auto key = key_of(rows[position]);
      EXPECT_EQ(selection.marked(position), key ? key_marked.at(*key) : row_marked[position]) << "row " << position;
    }
  }
}

TEST(MergeAndDedupeChunks, SkipsAbsentAndEmptyListsThenDedupes) {
  EXPECT_TRUE(merge_and_dedupe_chunks().empty());
  EXPECT_TRUE(merge_and_dedupe_chunks(std::nullopt, std::vector<Chunk>{}).empty());

  const std::vector<Chunk> r = {row("r1", "m1", "tea", 0.4), row("r2", "", "coffee", 0.2)};
  const std::vector<Chunk> s = {row("s1", "m1", "tea", 0.8), row("s2", "m3", "water", 0.5)};
  const std::optional<std::vector<Chunk>> absent;
  std::vector<Chunk> r_then_s = r;
  r_then_s.insert(r_then_s.end(), s.begin(), s.end());

  const auto merged = merge_and_dedupe_chunks(absent, r, std::vector<Chunk>{}, s);
  EXPECT_EQ(merged, dedupe_chunks(r_then_s));
  EXPECT_EQ(tags(merged), Tags({"s1", "s2", "r2"}));
  EXPECT_EQ(merge_and_dedupe_chunks(std::optional<std::vector<Chunk>>(s), std::nullopt),
            dedupe_chunks(s));
}

}  // namespace
}  // namespace vesk_memory::clients
