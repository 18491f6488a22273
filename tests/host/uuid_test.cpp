/*
 * Checks the text form and the uniqueness of the ids that host::uuid4() returns. The first test
 * reads an id character by character. The others put ids into a std::set, which drops duplicates,
 * so a repeat shows up as a size below the number of ids drawn. The ids come from one thread, from
 * eight threads at once, and from a forked child that sends its own back through a pipe.
 */
#include "host/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Uuid4, IsLowerCaseVersion4WithTheRfcVariant) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = host::uuid4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 opens the third group of the 8-4-4-4-12 layout and holds the version. Index 19
    // opens the fourth, where the variant's leading bits 10 leave 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(Uuid4, DoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(host::uuid4());
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(Uuid4, ThreadsNeverShareIds) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 2000;
  // Sized up front with one inner vector per thread, so the outer vector does not reallocate and
  // the pushes need no lock.
  std::vector<std::vector<std::string>> made(THREADS);
  {
    // The closing brace joins the jthreads, so `made` is read only after the last push.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&made, t] {
        for (int i = 0; i < PER_THREAD; ++i) made[t].push_back(host::uuid4());
      });
    }
  }
  std::set<std::string> seen;
  for (const auto& ids : made) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

// A forked child starts from a copy of its parent's generator; it must not hand out the ids
// the parent hands out next.
TEST(Uuid4, AForkedChildDrawsOtherIdsThanItsParent) {
  (void)host::uuid4();  // the parent's generator is running before the fork
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += host::uuid4();
    const ssize_t written = write(pipe_ends[1], ids.data(), ids.size());
    // _exit() keeps the child from running on into the rest of the tests or flushing stdio buffers
    // copied from the parent.
    _exit(written == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  // While the parent holds this write end open, read() below cannot report end of file, even after
  // the child has exited.
  close(pipe_ends[1]);
  std::string from_child;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) from_child.append(buffer, n);
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(from_child.size(), 4u * 36u);

  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.insert(host::uuid4());
  for (std::size_t k = 0; k < from_child.size(); k += 36) seen.insert(from_child.substr(k, 36));
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
