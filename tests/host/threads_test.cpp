#include "host/threads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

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

}  // namespace
