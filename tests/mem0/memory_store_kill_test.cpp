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

#include "memory_store_state_check.hpp"
#include "memory_store_write_stream.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mem0 {
namespace {

using memory_store_stream::holds_state_of;
using memory_store_stream::StoreWriteStream;

// The writer child: its acknowledgements read from one pipe, its permits to write sent on
// another.
class KilledWriter {
 public:
  KilledWriter(const std::string& path, std::int64_t done) {
    int reports[2];
    int permits[2];
    if (pipe(reports) != 0) throw std::runtime_error("no pipe");
    if (pipe(permits) != 0) {
      close(reports[0]);
      close(reports[1]);
      throw std::runtime_error("no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, reports[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, permits[0], STDIN_FILENO);
    for (const int fd : {reports[0], reports[1], permits[0], permits[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const std::string done_text = std::to_string(done);
    char* argv[] = {const_cast<char*>(VESK_MEMORY_STORE_WRITER), const_cast<char*>(path.c_str()),
                    const_cast<char*>(done_text.c_str()), nullptr};
    const int spawned = posix_spawn(&_pid, VESK_MEMORY_STORE_WRITER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(reports[1]);
    close(permits[0]);
    _reading = reports[0];
    _permitting = permits[1];
    if (spawned != 0) {
      _pid = 0;
      throw std::runtime_error("cannot start " + std::string(VESK_MEMORY_STORE_WRITER));
    }
  }
  ~KilledWriter() {
    kill_now();
    close(_reading);
    if (_permitting >= 0) close(_permitting);
  }
  KilledWriter(const KilledWriter&) = delete;
  KilledWriter& operator=(const KilledWriter&) = delete;

  // Lets the child start `writes` more writes (a pipe's buffer holds far more permits).
  void permit(std::int64_t writes) {
    const std::string bytes(static_cast<std::size_t>(writes), 'w');
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = write(_permitting, bytes.data() + sent, bytes.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the writer takes no permits");
      sent += static_cast<std::size_t>(n);
    }
  }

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
  int _permitting = -1;
  int _status = 0;
};

MemoryVectorStore::Options stream_store_at(const std::string& path) {
  return {.collection_name = memory_store_stream::STREAM_COLLECTION,
          .embedding_model_dims = static_cast<std::int64_t>(memory_store_stream::STREAM_DIMS),
          .path = path};
}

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
    SCOPED_TRACE(testing::Message() << "round " << round << ", killed after " << acknowledged
                                    << " acknowledgements, with " << ahead << " more writes permitted");
    const std::int64_t done = state.written();
    std::int64_t last_acknowledged = done;
    {
      KilledWriter writer(path, done);
      const auto opened = writer.next_report();
      ASSERT_EQ(opened, std::optional<std::int64_t>(done)) << "the writer did not open the file";
      writer.permit(acknowledged + ahead);
      while (last_acknowledged < done + acknowledged) {
        const auto report = writer.next_report();
        ASSERT_EQ(report, std::optional<std::int64_t>(last_acknowledged + 1));
        last_acknowledged = *report;
      }
      const int status = writer.kill_now();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: " << status;
    }

    MemoryVectorStore reopened(stream_store_at(path));
    // The file holds the writes up to some number from the last acknowledged one to the last
    // permitted one: exactly one of those prefixes.
    const std::int64_t last_permitted = done + acknowledged + ahead;
    StoreWriteStream candidate = state;
    while (candidate.written() < last_acknowledged) candidate.next();
    std::string mismatches;
    bool matched = false;
    for (;;) {
      const auto held = holds_state_of(reopened, candidate);
      matched = static_cast<bool>(held);
      if (matched || candidate.written() == last_permitted) break;
      mismatches += "\n  through write " + std::to_string(candidate.written()) + ": " + held.message();
      candidate.next();
    }
    ASSERT_TRUE(matched) << "the file holds none of the stream's prefixes through writes " << last_acknowledged
                         << " to " << last_permitted << ":" << mismatches << "\n  through write "
                         << candidate.written() << ": " << holds_state_of(reopened, candidate).message();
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
