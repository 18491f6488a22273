// Group commit of a file-backed "memory" store: inserts that arrive while a commit runs share
// the next one, each answered only once that commit is made; a commit that fails fails every
// insert it carried and applies none, while an insert refused on its own (a vector of another
// width) fails alone; a process killed among concurrent inserts loses none it answered.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "mem0/memory_store_writer_child.hpp"
#include "mem0/memory_store_write_stream.hpp"
#include "support/temp_dir.hpp"

namespace store_group_commit_test {
namespace {

using mem0::KilledWriter;
using mem0::MemoryVectorStore;
using mem0::OutputData;
using memory_store_stream::stream_payload;
using memory_store_stream::stream_store_at;
using memory_store_stream::stream_vector;

void insert_row(MemoryVectorStore& store, const std::string& id, std::size_t width = memory_store_stream::STREAM_DIMS) {
  std::vector<float> vector = stream_vector(id, 0);
  vector.resize(width, 0.25F);
  store.insert({vector}, {stream_payload(id, 0)}, {id});
}

std::set<std::string> ids_in(MemoryVectorStore& store) {
  std::set<std::string> ids;
  for (const OutputData& row : store.list({.limit = 1000})) ids.insert(row.id);
  return ids;
}

// Clears the hook whatever the test's end.
struct HookCleared {
  ~HookCleared() { MemoryVectorStore::set_insert_commit_hook({}); }
};

TEST(MemoryVectorStoreGroupCommit, InsertsQueuedDuringACommitShareTheNextWhichAnswersOrFailsThemAll) {
  constexpr int WAITING = 5;  // inserts that queue while the first commit is held
  for (const bool second_commit_fails : {false, true}) {
    SCOPED_TRACE(second_commit_fails ? "the shared commit fails" : "the shared commit is made");
    test_support::TempDir dir;
    const std::string path = (dir.path() / "vectors.db").string();
    HookCleared cleared;
    std::optional<MemoryVectorStore> store(std::in_place, stream_store_at(path));
    // The first commit is held until every other insert waits in the queue; the next commit
    // carries them, and fails when asked to.
    std::mutex mutex;
    std::vector<std::pair<std::vector<std::string>, std::size_t>> commits;
    std::promise<void> first_held;
    std::future<void> first_held_seen = first_held.get_future();
    MemoryVectorStore::set_insert_commit_hook([&](const std::vector<std::string>& ids, std::size_t inserts) {
      std::size_t commit = 0;
      {
        std::lock_guard lock(mutex);
        commit = commits.size();
        commits.emplace_back(ids, inserts);
      }
      if (commit == 0) {
        first_held.set_value();
        // A guard against a hang, not a timing: the others queue at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (store->queued_inserts() < WAITING && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      } else if (commit == 1 && second_commit_fails) {
        throw host::OSError("disk full");
      }
    });

    std::thread first([&] { insert_row(*store, "first"); });
    if (first_held_seen.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      first.join();
      FAIL() << "the first insert never committed";
    }
    // One of the waiting inserts is refused on its own: a vector of another width.
    std::vector<std::exception_ptr> outcomes(WAITING);
    std::vector<std::thread> waiting;
    for (int i = 0; i < WAITING; ++i) {
      waiting.emplace_back([&, i] {
        try {
          insert_row(*store, "w" + std::to_string(i), i == 2 ? memory_store_stream::STREAM_DIMS + 1 : memory_store_stream::STREAM_DIMS);
        } catch (const std::exception&) {
          outcomes[i] = std::current_exception();
        }
      });
    }
    first.join();
    for (std::thread& thread : waiting) thread.join();

    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].second, 1u);
    // The four accepted inserts in one commit, the refused one in none.
    EXPECT_EQ(commits[1].second, static_cast<std::size_t>(WAITING - 1));
    EXPECT_EQ(std::set<std::string>(commits[1].first.begin(), commits[1].first.end()),
              (std::set<std::string>{"w0", "w1", "w3", "w4"}));
    std::set<std::string> expected = {"first"};
    for (int i = 0; i < WAITING; ++i) {
      SCOPED_TRACE("insert w" + std::to_string(i));
      if (i == 2) {
        EXPECT_THROW(std::rethrow_exception(outcomes[i]), host::ValueError);
      } else if (second_commit_fails) {
        ASSERT_TRUE(outcomes[i]);
        EXPECT_THROW(std::rethrow_exception(outcomes[i]), host::OSError);
      } else {
        EXPECT_FALSE(outcomes[i]);
        expected.insert("w" + std::to_string(i));
      }
    }
    EXPECT_EQ(ids_in(*store), expected);
    EXPECT_EQ(store->queued_inserts(), 0u);
    // The store goes on writing, and the file holds what it answered.
    MemoryVectorStore::set_insert_commit_hook({});
    insert_row(*store, "after");
    expected.insert("after");
    store.reset();
    MemoryVectorStore reopened(stream_store_at(path));
    EXPECT_EQ(ids_in(reopened), expected);
  }
}

// Concurrent inserts in a child process killed among them: reopened, the file holds every
// insert the child answered, and of each thread's inserts (made one after another) a first
// run, whole.
TEST(MemoryVectorStoreGroupCommit, ConcurrentInsertsAnsweredSurviveAKill) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "vectors.db").string();
  constexpr int ANSWERED = 400;
  std::map<std::int64_t, std::int64_t> answered;  // by thread, the highest n answered
  {
    KilledWriter writer(path, 0, "concurrent");
    ASSERT_EQ(writer.next_report(), std::optional<std::int64_t>(0)) << "the child did not open the file";
    writer.permit(1);
    for (int i = 0; i < ANSWERED; ++i) {
      const auto report = writer.next_report();
      ASSERT_TRUE(report) << "the child stopped after " << i << " answers";
      const std::int64_t thread = *report / memory_store_stream::CONCURRENT_REPORT_BASE;
      const std::int64_t n = *report % memory_store_stream::CONCURRENT_REPORT_BASE;
      answered[thread] = std::max(answered[thread], n);
    }
    const int status = writer.kill_now();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
  }
  MemoryVectorStore reopened(stream_store_at(path));
  std::map<std::int64_t, std::set<std::int64_t>> held;
  for (const OutputData& row : reopened.list({.limit = 100'000})) {
    const auto dash = row.id.find('-');
    ASSERT_TRUE(row.id.starts_with("c") && dash != std::string::npos) << row.id;
    held[std::stoll(row.id.substr(1, dash - 1))].insert(std::stoll(row.id.substr(dash + 1)));
    EXPECT_EQ(row.payload->value("data", host::Json()), stream_payload(row.id, 0)["data"]) << row.id;
  }
  for (const auto& [thread, last] : answered) {
    SCOPED_TRACE("thread " + std::to_string(thread));
    const std::set<std::int64_t>& rows = held[thread];
    ASSERT_FALSE(rows.empty());
    EXPECT_GE(*rows.rbegin(), last) << "an answered insert is missing";
    EXPECT_EQ(static_cast<std::int64_t>(rows.size()), *rows.rbegin() + 1) << "a thread's rows are not a first run";
  }
}

}  // namespace
}  // namespace store_group_commit_test
