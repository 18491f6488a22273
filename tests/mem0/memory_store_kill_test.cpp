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
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_store_write_stream.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mem0 {
namespace {

using memory_store_stream::StoreWriteStream;

// The writer child, its acknowledgements read from a pipe.
class KilledWriter {
 public:
  KilledWriter(const std::string& path, std::int64_t done) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string done_text = std::to_string(done);
    char* argv[] = {const_cast<char*>(VESK_MEMORY_STORE_WRITER), const_cast<char*>(path.c_str()),
                    const_cast<char*>(done_text.c_str()), nullptr};
    const int spawned = posix_spawn(&_pid, VESK_MEMORY_STORE_WRITER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    _reading = fds[0];
    if (spawned != 0) {
      close(_reading);
      throw std::runtime_error("cannot start " + std::string(VESK_MEMORY_STORE_WRITER));
    }
  }
  ~KilledWriter() {
    kill_now();
    close(_reading);
  }
  KilledWriter(const KilledWriter&) = delete;
  KilledWriter& operator=(const KilledWriter&) = delete;

  // The next number the child reported, or nothing when it stopped reporting.
  std::optional<std::int64_t> next_report() {
    std::int64_t number = 0;
    auto* bytes = reinterpret_cast<char*>(&number);
    std::size_t got = 0;
    while (got < sizeof(number)) {
      const ssize_t n = read(_reading, bytes + got, sizeof(number) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return number;
  }

  // Kills the child and waits for it; its wait status.
  int kill_now() {
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, &_status, 0);
      _pid = 0;
    }
    return _status;
  }

 private:
  pid_t _pid = 0;
  int _reading = -1;
  int _status = 0;
};

MemoryVectorStore::Options stream_store_at(const std::string& path) {
  return {.collection_name = memory_store_stream::STREAM_COLLECTION,
          .embedding_model_dims = static_cast<std::int64_t>(memory_store_stream::STREAM_DIMS),
          .path = path};
}

// Whether `store` holds exactly the state of `stream`: the same rows newest first, each with
// the payload and the vector of the write that last wrote it.
::testing::AssertionResult holds_state_of(MemoryVectorStore& store, const StoreWriteStream& stream) {
  const std::vector<OutputData> listed = store.list({});
  std::vector<std::string> ids;
  for (const OutputData& row : listed) ids.push_back(row.id);
  std::vector<std::string> expected(stream.order().rbegin(), stream.order().rend());
  if (ids != expected) return ::testing::AssertionFailure() << "other rows or another order";
  for (const OutputData& row : listed) {
    const std::int64_t rev = stream.revisions().at(row.id);
    if (*row.payload != memory_store_stream::stream_payload(row.id, rev)) {
      return ::testing::AssertionFailure() << row.id << " holds " << row.payload->dump();
    }
    const auto best = store.search({.vectors = memory_store_stream::stream_vector(row.id, rev), .top_k = 1});
    if (best.empty() || best[0].id != row.id || *best[0].score < 0.9999) {
      return ::testing::AssertionFailure() << row.id << " does not hold the vector of write " << rev;
    }
  }
  return ::testing::AssertionSuccess();
}

// The largest write number among the stored payloads.
std::int64_t last_payload_write(MemoryVectorStore& store) {
  std::int64_t last = 0;
  for (const OutputData& row : store.list({})) last = std::max(last, row.payload->at("rev").get<std::int64_t>());
  return last;
}

TEST(MemoryVectorStoreKill, EveryAcknowledgedWriteSurvivesAKillAtAnyPoint) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  StoreWriteStream state;  // what the file holds, as far as the test has checked
  constexpr int KILLS = 40;
  for (int round = 0; round < KILLS; ++round) {
    // 0 kills just after the open (in the first write, or before it); the rest after a few
    // acknowledgements, the count varied from round to round.
    const std::int64_t acknowledged = (round * 7) % 23;
    SCOPED_TRACE(testing::Message() << "round " << round << ", killed after " << acknowledged << " acknowledgements");
    const std::int64_t done = state.written();
    std::int64_t last_acknowledged = done;
    {
      KilledWriter writer(path, done);
      const auto opened = writer.next_report();
      ASSERT_EQ(opened, std::optional<std::int64_t>(done)) << "the writer did not open the file";
      while (last_acknowledged < done + acknowledged) {
        const auto report = writer.next_report();
        ASSERT_EQ(report, std::optional<std::int64_t>(last_acknowledged + 1));
        last_acknowledged = *report;
      }
      const int status = writer.kill_now();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: " << status;
    }

    MemoryVectorStore reopened(stream_store_at(path));
    // The file holds the writes up to some number at or past the last acknowledged one: past
    // the last write whose payload it holds by a delete at most (deletes never follow each other).
    StoreWriteStream candidate = state;
    while (candidate.written() < last_acknowledged) candidate.next();
    const std::int64_t last_possible = std::max(last_acknowledged, last_payload_write(reopened)) + 1;
    bool matched = holds_state_of(reopened, candidate);
    while (!matched && candidate.written() < last_possible) {
      candidate.next();
      matched = holds_state_of(reopened, candidate);
    }
    ASSERT_TRUE(matched) << "the file holds no prefix of the stream from write " << last_acknowledged << " on: "
                         << holds_state_of(reopened, candidate).message();
    state = candidate;
  }

  // The store goes on from the file it was killed over, in this process too.
  MemoryVectorStore reopened(stream_store_at(path));
  for (int i = 0; i < 12; ++i) StoreWriteStream::apply_to(reopened, state.next());
  EXPECT_TRUE(holds_state_of(reopened, state));
  EXPECT_TRUE(holds_state_of(*std::make_unique<MemoryVectorStore>(stream_store_at(path)), state));
}

}  // namespace
}  // namespace mem0
