/*
 * Checks how a log call turns a format text and its values into one line, where that line goes,
 * and how loggers are shared by name. Most tests put a LogCapture on the stack, log through a
 * logger fetched from LoggerManager, then compare the captured records. A capture listens only
 * while it lives, so it has to exist before the first log call. The console test starts without
 * one on purpose, because a live capture changes which levels count as enabled.
 */
#include "vesk_core/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/log_capture.hpp"

namespace vesk_core {
namespace {

using host::Json;
using host::Value;
using test_support::LogCapture;
using test_support::LogRecord;
using Texts = std::vector<std::string>;

// A temporary manager is enough because loggers are shared by name across manager objects, so each
// call yields the same logger.
std::shared_ptr<Logger> test_logger() {
  return LoggerManager().get_logger("vesk_core.tests.logging");
}

TEST(Logger, RendersPercentSLikePython) {
  LogCapture logs;
  // Text is quoted only inside a container: "a" in the list becomes 'a', while the plain value "x"
  // stays bare. A float keeps its fraction (1.0), an integer has none (3), and an empty optional
  // reads None.
  test_logger()->warning("ok=%s missing=%s items=%s score=%s name=%s count=%s", true,
                         std::optional<int>(), Json::array({"a", 1, nullptr}), 1.0, "x", 3);
  EXPECT_EQ(logs.lines(),
            std::vector<LogRecord>({{"vesk_core.tests.logging", LogLevel::warning,
                                     "ok=True missing=None items=['a', 1, None] score=1.0 "
                                     "name=x count=3"}}));
}

TEST(Logger, ConvertsEachKindOfValueAsPythonsStr) {
  LogCapture logs;
  auto logger = test_logger();
  logger->info("%s", std::string_view("view"));
  logger->info("%s", std::string("text"));
  logger->info("%s|%s", false, std::optional<std::string>("set"));
  // 2.5f is exact in binary, so widening it to double adds no stray digits. Negative zero has to
  // keep its sign.
  logger->info("%s|%s|%s", 1e-05, 2.5f, -0.0);
  // The smallest long long has no positive counterpart, so rendering must not depend on negating
  // it.
  logger->info("%s|%s", std::numeric_limits<long long>::min(), 42u);
  logger->info("%s", Json{{"k", "v"}, {"n", 1.5}});
  logger->info("%s", Json("raw text"));
  logger->info("%s", Value::map({{"k", Value::list({true, nullptr})}}));
  logger->info("%s", host::ValueError("bad input"));
  logger->info("%s", LogLevel::error);
  logger->info("%s", std::nullopt);
  EXPECT_EQ(logs.texts(LogLevel::info),
            Texts({"view", "text", "False|set", "1e-05|2.5|-0.0", "-9223372036854775808|42",
                   "{'k': 'v', 'n': 1.5}", "raw text", "{'k': [True, None]}", "bad input", "error",
                   "None"}));
}

TEST(Logger, MessageWithoutValuesIsWrittenAsIs) {
  LogCapture logs;
  // Without values the text is not scanned at all, so both %% and %s stay. With the value 50 in
  // the next call, %s is filled and %% shrinks to one percent sign.
  test_logger()->error("Initializing 100%% of %s");
  test_logger()->error("rate %s%% done", 50);
  EXPECT_EQ(logs.texts(), Texts({"Initializing 100%% of %s", "rate 50% done"}));
}

TEST(Logger, FaultyCallStillLosesNothing) {
  LogCapture logs;
  // A placeholder without a value stays in the text. Values without a placeholder are appended,
  // each after a space, so "a=1" grows to "a=1 2 three".
  test_logger()->warning("a=%s b=%s", 1);
  test_logger()->warning("a=%s", 1, 2, "three");
  // Only %s takes a value: %d and the lone % stay as written, which leaves the 1 over to be
  // appended.
  test_logger()->warning("odd %d %", 1);
  EXPECT_EQ(logs.texts(), Texts({"a=1 b=%s", "a=1 2 three", "odd %d % 1"}));
}

TEST(Logger, EveryLevelReachesTheSinksWithItsLoggerName) {
  LogCapture logs;
  auto first = LoggerManager().get_logger("first");
  auto second = LoggerManager().get_logger("second");
  first->debug("d");
  second->info("i");
  first->warning("w");
  second->error("e");
  EXPECT_EQ(logs.lines(), std::vector<LogRecord>({{"first", LogLevel::debug, "d"},
                                                  {"second", LogLevel::info, "i"},
                                                  {"first", LogLevel::warning, "w"},
                                                  {"second", LogLevel::error, "e"}}));
  EXPECT_EQ(logs.texts(LogLevel::warning), Texts({"w"}));
  EXPECT_TRUE(logs.contains("i"));
  EXPECT_FALSE(logs.contains("x"));
  logs.clear();
  EXPECT_TRUE(logs.lines().empty());
}

TEST(LogCapture, FiltersByLoggerAndStopsWhenDestroyed) {
  LogCapture all;
  {
    // Two captures listen at once here; the named one sees "one" alone, and its end must not
    // detach the outer one, which still receives "three".
    LogCapture only_first("first");
    LoggerManager().get_logger("first")->info("one");
    LoggerManager().get_logger("second")->info("two");
    EXPECT_EQ(only_first.texts(), Texts({"one"}));
  }
  LoggerManager().get_logger("first")->info("three");
  EXPECT_EQ(all.texts(), Texts({"one", "two", "three"}));
}

TEST(LoggerManager, SameLoggerPerNameFromAnyThread) {
  const auto logger = LoggerManager().get_logger("vesk_memory.clients.utils");
  EXPECT_EQ(logger->name(), "vesk_memory.clients.utils");
  // Compares the pointers, so this demands the same object and not just an equal name. A dotted
  // prefix of the name is a different logger.
  EXPECT_EQ(LoggerManager().get_logger("vesk_memory.clients.utils"), logger);
  EXPECT_NE(LoggerManager().get_logger("vesk_memory.clients"), logger);

  std::vector<std::shared_ptr<Logger>> seen(8);
  {
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed. The
    // jthreads join at the end of this scope, before the elements are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = LoggerManager().get_logger("threaded"); });
  }
  for (const auto& logger_seen : seen) EXPECT_EQ(logger_seen, seen.front());
}

TEST(Logger, LinesFromManyThreadsAreAllCaptured) {
  LogCapture logs("threaded");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        auto logger = LoggerManager().get_logger("threaded");
        for (int i = 0; i < 50; ++i) logger->debug("thread=%s line=%s", t, i);
      });
  }
  // 4 threads times 50 lines; the joins above guarantee that every call has returned.
  EXPECT_EQ(logs.lines().size(), 200u);
  EXPECT_TRUE(logs.contains("thread=3 line=49"));
}

TEST(Logger, ConsoleShowsWarningsAndUpByDefault) {
  // The variable can move the console threshold, and the expectations below hold for the default
  // only.
  if (std::getenv("VESK_LOG_LEVEL") != nullptr) GTEST_SKIP() << "VESK_LOG_LEVEL is set";
  auto logger = test_logger();
  EXPECT_FALSE(logger->is_enabled_for(LogLevel::debug));  // no sink, below the threshold
  EXPECT_FALSE(logger->is_enabled_for(LogLevel::info));
  EXPECT_TRUE(logger->is_enabled_for(LogLevel::warning));
  ::testing::internal::CaptureStderr();
  logger->info("quiet line");
  logger->error("loud line %s", 7);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("quiet line"), std::string::npos);
  EXPECT_NE(err.find("loud line 7"), std::string::npos) << err;
  LogCapture logs;
  EXPECT_TRUE(logger->is_enabled_for(LogLevel::debug));  // a sink listens to every level
}

}  // namespace
}  // namespace vesk_core
