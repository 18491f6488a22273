// Whether a "memory" store holds exactly the state of a write stream (memory_store_write_stream.hpp):
// the same rows newest first, each owner's rows newest first through the owner index, each row
// with the payload and the vector of the write that last wrote it.
//
//   EXPECT_TRUE(memory_store_stream::holds_state_of(reopened, stream));
//
// A failure names what differs: rows missing, rows extra, the same rows in another order, or a
// row as another write left it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <optional>

#include "memory_store_write_stream.hpp"
#include "memory_store_writer_child.hpp"

namespace memory_store_stream {

inline std::string joined_ids(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : " ") + id;
  return text;
}

// How `listed` differs from `expected`, both newest first; empty when they are equal.
inline std::string listing_difference(const std::vector<std::string>& listed, const std::vector<std::string>& expected) {
  if (listed == expected) return {};
  const std::set<std::string> held(listed.begin(), listed.end());
  const std::set<std::string> wanted(expected.begin(), expected.end());
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::ranges::set_difference(wanted, held, std::back_inserter(missing));
  std::ranges::set_difference(held, wanted, std::back_inserter(extra));
  std::string text;
  if (!missing.empty()) text += "missing rows: " + joined_ids(missing) + "; ";
  if (!extra.empty()) text += "extra rows: " + joined_ids(extra) + "; ";
  if (missing.empty() && extra.empty()) text += "the same rows in another order; ";
  return text + "listed: " + joined_ids(listed) + "; expected: " + joined_ids(expected);
}

inline ::testing::AssertionResult holds_state_of(mem0::MemoryVectorStore& store, const StoreWriteStream& stream) {
  const std::vector<mem0::OutputData> listed = store.list({});
  std::vector<std::string> ids;
  for (const mem0::OutputData& row : listed) ids.push_back(row.id);
  const std::vector<std::string> expected(stream.order().rbegin(), stream.order().rend());
  if (const std::string difference = listing_difference(ids, expected); !difference.empty()) {
    return ::testing::AssertionFailure() << difference;
  }
  for (const mem0::OutputData& row : listed) {
    const std::int64_t rev = stream.revisions().at(row.id);
    if (*row.payload != stream_payload(row.id, rev)) {
      return ::testing::AssertionFailure() << row.id << " holds the payload " << row.payload->dump()
                                           << " instead of that of write " << rev;
    }
    const auto best = store.search({.vectors = stream_vector(row.id, rev), .top_k = 1});
    if (best.empty() || best[0].id != row.id || *best[0].score < 0.9999) {
      return ::testing::AssertionFailure() << row.id << " does not hold the vector of write " << rev;
    }
  }
  // Each owner's listing, which reads the owner index the open built beside the rows.
  for (const std::string owner : {"u0", "u1", "u2"}) {
    std::vector<std::string> owned;
    for (const std::string& id : expected) {
      if (stream_payload(id, stream.revisions().at(id)).at("user_id") == owner) owned.push_back(id);
    }
    std::vector<std::string> owner_ids;
    for (const mem0::OutputData& row : store.list({.filters = {{"user_id", owner}}})) owner_ids.push_back(row.id);
    if (const std::string difference = listing_difference(owner_ids, owned); !difference.empty()) {
      return ::testing::AssertionFailure() << "rows of " << owner << ": " << difference;
    }
  }
  return ::testing::AssertionSuccess();
}

// The writes a killed writer child may have left in its file: every one it acknowledged, and
// perhaps some of those it was permitted beyond.
struct KilledWrites {
  std::int64_t last_acknowledged = 0;
  std::int64_t last_permitted = 0;
};

// Starts a writer child on `path` (the file holding the stream's first `done` writes), lets it
// write `acknowledged` writes and start `ahead` more, and kills it once the first ones are
// acknowledged, so the kill lands while it waits or anywhere in the writes beyond. Fails the test
// (fatally: check HasFatalFailure) when the child does not open the file or ends on its own.
inline KilledWrites write_and_kill(const std::string& path, std::int64_t done, std::int64_t acknowledged,
                                   std::int64_t ahead) {
  KilledWrites writes{.last_acknowledged = done, .last_permitted = done + acknowledged + ahead};
  mem0::KilledWriter writer(path, done);
  const auto opened = writer.next_report();
  [&] { ASSERT_EQ(opened, std::optional<std::int64_t>(done)) << "the writer did not open the file"; }();
  if (::testing::Test::HasFatalFailure()) return writes;
  writer.permit(acknowledged + ahead);
  while (writes.last_acknowledged < done + acknowledged) {
    const auto report = writer.next_report();
    [&] { ASSERT_EQ(report, std::optional<std::int64_t>(writes.last_acknowledged + 1)); }();
    if (::testing::Test::HasFatalFailure()) return writes;
    writes.last_acknowledged = *report;
  }
  const int status = writer.kill_now();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: " << status;
  return writes;
}

// Whether `reopened` holds the state of exactly one prefix of the stream through a write from
// `writes.last_acknowledged` to `writes.last_permitted`; `state` (the stream as far as the file
// was known to hold it) is moved on to that prefix when it does.
inline ::testing::AssertionResult holds_a_prefix(mem0::MemoryVectorStore& reopened, StoreWriteStream& state,
                                                 const KilledWrites& writes) {
  StoreWriteStream candidate = state;
  while (candidate.written() < writes.last_acknowledged) candidate.next();
  std::string mismatches;
  for (;;) {
    const auto held = holds_state_of(reopened, candidate);
    if (held) {
      state = candidate;
      return ::testing::AssertionSuccess();
    }
    mismatches += "\n  through write " + std::to_string(candidate.written()) + ": " + held.message();
    if (candidate.written() == writes.last_permitted) break;
    candidate.next();
  }
  return ::testing::AssertionFailure() << "the file holds none of the stream's prefixes through writes "
                                       << writes.last_acknowledged << " to " << writes.last_permitted << ":"
                                       << mismatches;
}

}  // namespace memory_store_stream
