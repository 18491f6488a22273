// A file-backed "memory" store killed in the middle of a stream of writes loses none it has
// acknowledged: reopened, the file holds exactly what some prefix of the stream wrote, at least
// every acknowledged write, never part of one (a write of several rows is all there or absent),
// rows in their insertion order, and the store goes on writing from there.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_store_state_check.hpp"
#include "memory_store_writer_child.hpp"
#include "memory_store_write_stream.hpp"
#include "support/temp_dir.hpp"

namespace mem0 {
namespace {

using memory_store_stream::holds_a_prefix;
using memory_store_stream::holds_state_of;
using memory_store_stream::stream_store_at;
using memory_store_stream::StoreWriteStream;
using memory_store_stream::write_and_kill;

TEST(MemoryVectorStoreKill, EveryAcknowledgedWriteSurvivesAKillAtAnyPoint) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  StoreWriteStream state;  // what the file holds, as far as the test has checked
  constexpr int KILLS = 40;
  for (int round = 0; round < KILLS; ++round) {
    // 0 kills just after the open; the rest after a few acknowledgements, the count varied from
    // round to round. The child may start 0 to 3 writes past the last one acknowledged, so the
    // kill lands while it waits, or anywhere in those writes.
    const std::int64_t acknowledged = (round * 7) % 23;
    const std::int64_t ahead = round % 4;
    SCOPED_TRACE(::testing::Message() << "round " << round << ", killed after " << acknowledged
                                    << " acknowledgements, with " << ahead << " more writes permitted");
    const memory_store_stream::KilledWrites writes = write_and_kill(path, state.written(), acknowledged, ahead);
    if (HasFatalFailure()) return;
    MemoryVectorStore reopened(stream_store_at(path));
    // The file holds the writes up to some number from the last acknowledged one to the last
    // permitted one: exactly one of those prefixes.
    ASSERT_TRUE(holds_a_prefix(reopened, state, writes));
  }

  // The store goes on from the file it was killed over, in this process too.
  {
    MemoryVectorStore reopened(stream_store_at(path));
    for (int i = 0; i < 12; ++i) StoreWriteStream::apply_to(reopened, state.next());
    EXPECT_TRUE(holds_state_of(reopened, state));
  }
  EXPECT_TRUE(holds_state_of(*std::make_unique<MemoryVectorStore>(stream_store_at(path)), state));
}

// A bulk delete is one step of the file: the process killed inside it, its rows deleted but not
// committed, leaves every row in the file; a delete the hook fails is rolled back whole and the
// store goes on; one that completes leaves none.
TEST(MemoryVectorStoreKill, ABulkDeleteIsAppliedWholeOrNotAtAll) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  StoreWriteStream state;
  {
    MemoryVectorStore store(stream_store_at(path));
    for (int i = 0; i < 60; ++i) StoreWriteStream::apply_to(store, state.next());
  }
  {
    KilledWriter deleter(path, state.written(), "delete-all");
    ASSERT_EQ(deleter.next_report(), std::optional<std::int64_t>(state.written())) << "the child did not open the file";
    deleter.permit(1);
    EXPECT_EQ(deleter.next_report(), std::nullopt);
    const int status = deleter.kill_now();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;
  }
  MemoryVectorStore reopened(stream_store_at(path));
  EXPECT_TRUE(holds_state_of(reopened, state));

  std::vector<std::string> ids;
  for (const OutputData& row : reopened.list({})) ids.push_back(row.id);
  ASSERT_FALSE(ids.empty());
  MemoryVectorStore::set_bulk_delete_hook([](const std::vector<std::string>&) { throw host::OSError("disk gone"); });
  EXPECT_THROW(reopened.delete_many(ids), host::OSError);
  MemoryVectorStore::set_bulk_delete_hook({});
  EXPECT_TRUE(holds_state_of(reopened, state));
  EXPECT_EQ(reopened.delete_many(ids), std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(reopened.size(), 0u);
}

}  // namespace
}  // namespace mem0
