#include "host/threads.hpp"

#include "host/errors.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <vector>

namespace {

TEST(NamedThread, CarriesItsNameCutToFifteenBytes) {
  struct Case {
    std::string name;
    std::string kept;
  };
  const Case cases[] = {
      {"vesk-scheduler", "vesk-scheduler"},
      {"vesk-memory-background-loop", "vesk-memory-bac"},
      {"vesk-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x", "vesk-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"workers-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "workers-\xc3\xa9\xc3\xa9\xc3\xa9"},  // never half a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> seen;
    auto thread = host::start_named_thread(c.name, [&] { seen.set_value(host::current_thread_name()); });
    EXPECT_EQ(seen.get_future().get(), c.kept);
  }
}

TEST(NamedThread, GetsItsStopTokenAndStopsWhenTheJthreadGoes) {
  std::promise<void> stopped;
  {
    auto thread = host::start_named_thread("vesk-stopper", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped.set_value();
    });
  }
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(NamedThread, AnEscapingErrorEndsTheThreadNotTheProcess) {
  auto thread = host::start_named_thread("vesk-thrower", [] { throw std::runtime_error("boom"); });
  thread.join();
}

TEST(NamedThread, ARefusedStartRaisesThreadStartErrorNamingTheThreadAndTheReason) {
  bool ran = false;
  {
    host::ScopedThreadStartFailure no_threads(EAGAIN);
    try {
      auto thread = host::start_named_thread("vesk-refused", [&] { ran = true; });
      ADD_FAILURE() << "started";
    } catch (const host::ThreadStartError& error) {
      EXPECT_EQ(std::string(error.what()), "could not start thread 'vesk-refused': Resource temporarily unavailable");
      EXPECT_EQ(error.thread_name(), "vesk-refused");
      EXPECT_EQ(error.error_number(), EAGAIN);
      EXPECT_NE(dynamic_cast<const host::RuntimeError*>(&error), nullptr);
    }
  }
  EXPECT_FALSE(ran);
  auto thread = host::start_named_thread("vesk-again", [&] { ran = true; });
  thread.join();
  EXPECT_TRUE(ran);
}

// Sanitizers map their shadow memory up front and need more as threads start: no cap fits them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_THREADS_TEST_SANITIZED 1
#endif
#endif
#if !defined(VESK_THREADS_TEST_SANITIZED)
// The system's own refusal: a child whose address space is capped just above what it uses has
// no room for new thread stacks (the few stacks of ended threads the C library keeps for reuse
// go first, so it starts threads until one is refused).
TEST(NamedThread, AnAddressSpaceCapGivesThreadStartErrorNotSystemError) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::vector<std::jthread> threads;
    threads.reserve(64);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit cap{used + (1 << 20), used + (1 << 20)};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(10);
    try {
      // Each thread waits for the child's end; _exit ends them without a join.
      while (threads.size() < 64) threads.push_back(host::start_named_thread("vesk-capped", [] { pause(); }));
      _exit(11);  // all started: the cap left room
    } catch (const host::ThreadStartError& error) {
      _exit(error.thread_name() == "vesk-capped" && !error.reason().empty() ? 0 : 12);
    } catch (const std::system_error&) {
      _exit(13);
    } catch (...) {
      _exit(14);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no cap, 11: started, 13: std::system_error, 14: another error";
}
#endif

}  // namespace
