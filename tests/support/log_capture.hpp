// LogCapture: collects the lines every vesk_core logger writes while it is alive.
//
//   test_support::LogCapture logs;
//   run_the_code_under_test();
//   EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
//             std::vector<std::string>{"memory_retrieval_touch_failed memory_count=2 error_type=ValueError"});
//
// Captures every level, whatever VESK_LOG_LEVEL says. Safe to use while other threads log.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesk_core/logging.hpp"

namespace test_support {

struct LogRecord {
  std::string logger;
  vesk_core::LogLevel level;
  std::string text;

  bool operator==(const LogRecord&) const = default;
};

// Readable failure messages in GoogleTest.
void PrintTo(const LogRecord& record, std::ostream* os);

// A line without its logger's name, for whole-line comparisons when one logger is captured.
struct LogLine {
  vesk_core::LogLevel level;
  std::string text;

  bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* os);

class LogCapture {
 public:
  // Captures the lines of every logger, or only of the logger named `logger`.
  explicit LogCapture(std::optional<std::string> logger = std::nullopt);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured records, oldest first.
  std::vector<LogRecord> lines() const;
  // The captured records written on the thread `thread`, oldest first: a task's own lines, when
  // tasks of several loops log at once.
  std::vector<LogRecord> lines_of(std::thread::id thread) const;
  // The captured lines as level and text, oldest first.
  std::vector<LogLine> level_lines() const;
  // The captured texts, of one level or of all.
  std::vector<std::string> texts(std::optional<vesk_core::LogLevel> level = std::nullopt) const;
  // Whether some captured line is exactly `text`.
  bool contains(std::string_view text) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> _sink;
};

}  // namespace test_support
