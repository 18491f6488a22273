/*
 * Gathers vesk_core log lines in memory so a test can read them back. The constructor registers a
 * sink and the destructor removes it; in between, write() appends from the logging threads under
 * the sink's mutex. The readers work on a copy of the records, so no lock is held while a test
 * looks at the result.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>

namespace test_support {

void PrintTo(const LogRecord& record, std::ostream* os) {
  *os << "{" << record.logger << ", " << vesk_core::to_string(record.level) << ", \""
      << record.text << "\"}";
}

void PrintTo(const LogLine& line, std::ostream* os) {
  *os << vesk_core::to_string(line.level) << " \"" << line.text << "\"";
}

class LogCapture::Sink final : public vesk_core::LogSink {
 public:
  explicit Sink(std::optional<std::string> logger) : _logger(std::move(logger)) {}

  void write(const std::string& logger, vesk_core::LogLevel level,
             const std::string& line) override {
    // The name is const, so this check needs no lock; when no name is set, lines of every logger
    // pass.
    if (_logger && logger != *_logger) return;
    std::lock_guard lock(_mutex);
    _records.push_back({logger, level, line});
    _threads.push_back(std::this_thread::get_id());  // lines are written on the logging thread
  }

  std::vector<LogRecord> records() const {
    std::lock_guard lock(_mutex);
    return _records;
  }

  std::vector<LogRecord> records_of(std::thread::id thread) const {
    std::lock_guard lock(_mutex);
    std::vector<LogRecord> out;
    // Index i names the same line in both vectors, because write() and clear() change the two
    // under one lock.
    for (std::size_t i = 0; i < _records.size(); ++i)
      if (_threads[i] == thread) out.push_back(_records[i]);
    return out;
  }

  void clear() {
    std::lock_guard lock(_mutex);
    _records.clear();
    _threads.clear();
  }

 private:
  const std::optional<std::string> _logger;
  mutable std::mutex _mutex;
  std::vector<LogRecord> _records;       // guarded by _mutex
  std::vector<std::thread::id> _threads;  // guarded by _mutex: the thread of each record
};

LogCapture::LogCapture(std::optional<std::string> logger)
    : _sink(std::make_shared<Sink>(std::move(logger))) {
  vesk_core::add_log_sink(_sink);
}

LogCapture::~LogCapture() { vesk_core::remove_log_sink(_sink); }

std::vector<LogRecord> LogCapture::lines() const { return _sink->records(); }

std::vector<LogRecord> LogCapture::lines_of(std::thread::id thread) const { return _sink->records_of(thread); }

std::vector<LogLine> LogCapture::level_lines() const {
  std::vector<LogLine> out;
  for (const LogRecord& record : _sink->records()) out.push_back({record.level, record.text});
  return out;
}

// Without a level each record passes. With one the match is exact, so higher levels are not
// included.
std::vector<std::string> LogCapture::texts(std::optional<vesk_core::LogLevel> level) const {
  std::vector<std::string> out;
  for (const LogRecord& record : _sink->records())
    if (!level || record.level == *level) out.push_back(record.text);
  return out;
}

// Compares whole texts: a captured "touch failed" is not found by asking for "touch".
bool LogCapture::contains(std::string_view text) const {
  const auto records = _sink->records();
  return std::any_of(records.begin(), records.end(),
                     [&](const LogRecord& record) { return record.text == text; });
}

void LogCapture::clear() { _sink->clear(); }

}  // namespace test_support
