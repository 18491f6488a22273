// Named loggers that take Python-style "%s" format strings.
//
//   static const auto logger = vesk_core::LoggerManager().get_logger("vesk_memory.clients.utils");
//   logger->warning("memory_retrieval_touch_failed memory_count=%s error_type=%s", n, e.class_name());
//
// Each value is turned into text the way Python's "%s" would (texts raw, True/False/None,
// Python's float repr, lists and mappings as Python prints them, an error as its message),
// each "%s" is replaced in order and "%%" becomes "%". A message given without values is
// written exactly as is.
//
// Lines go to stderr from level warning up; the environment variable VESK_LOG_LEVEL
// (debug, info, warning, error; any other value is ignored), read once at the first logger
// use, changes that threshold.
// Every line of every level also goes to the sinks added with add_log_sink (tests use these
// through tests/support/log_capture.hpp).
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/value.hpp"

namespace vesk_core {

enum class LogLevel { debug, info, warning, error };

// "debug", "info", "warning", "error".
std::string_view to_string(LogLevel level) noexcept;

// Receives every rendered line, from any thread; implementations synchronise themselves.
// NOTE: a sink must not log through a Logger from write().
class LogSink {
 public:
  virtual ~LogSink();
  virtual void write(const std::string& logger, LogLevel level, const std::string& line) = 0;
};

// Process-wide sink registry. Adding the same sink twice delivers lines to it once.
void add_log_sink(std::shared_ptr<LogSink> sink);
void remove_log_sink(const std::shared_ptr<LogSink>& sink);

namespace detail {

// Python's str() of one "%s" value.
inline std::string log_text(std::string_view text) { return std::string(text); }
inline std::string log_text(const std::string& text) { return text; }
inline std::string log_text(const char* text) { return text ? std::string(text) : "None"; }
inline std::string log_text(char c) { return std::string(1, c); }
inline std::string log_text(bool value) { return host::py_str(value); }
inline std::string log_text(std::nullptr_t) { return "None"; }
inline std::string log_text(std::nullopt_t) { return "None"; }
template <class I>
  requires std::integral<I> && (!std::same_as<I, bool>) && (!std::same_as<I, char>)
std::string log_text(I value) {
  return std::to_string(value);
}
template <std::floating_point F>
std::string log_text(F value) {
  return host::py_str(static_cast<double>(value));
}
std::string log_text(const host::Json& value);
std::string log_text(const host::Value& value);
std::string log_text(const host::BaseException& error);
std::string log_text(const std::exception& error);
template <class T>
std::string log_text(const std::optional<T>& value) {
  return value ? log_text(*value) : std::string("None");
}
// Enumerations with a to_string found by argument-dependent lookup.
template <class E>
  requires std::is_enum_v<E> && requires(E e) { std::string_view(to_string(e)); }
std::string log_text(E value) {
  return std::string(to_string(value));
}

}  // namespace detail

class Logger {
 public:
  const std::string& name() const noexcept { return _name; }

  template <class... Args>
  void debug(std::string_view format, const Args&... args) noexcept {
    log(LogLevel::debug, format, args...);
  }
  template <class... Args>
  void info(std::string_view format, const Args&... args) noexcept {
    log(LogLevel::info, format, args...);
  }
  template <class... Args>
  void warning(std::string_view format, const Args&... args) noexcept {
    log(LogLevel::warning, format, args...);
  }
  template <class... Args>
  void error(std::string_view format, const Args&... args) noexcept {
    log(LogLevel::error, format, args...);
  }

  // Never throws, like write(): a value's text that cannot be made (out of memory) drops the
  // line, so a line logged in a destructor, an error handler or a worker cannot end the process
  // or take the caller's operation down.
  template <class... Args>
  void log(LogLevel level, std::string_view format, const Args&... args) noexcept {
    if (!is_enabled_for(level)) return;  // nobody listens: skip the text conversions
    if constexpr (sizeof...(Args) == 0) {
      write(level, format, {});
    } else {
      try {
        const std::string texts[] = {detail::log_text(args)...};
        write(level, format, texts);
      } catch (...) {
        // Best effort, as write() is.
      }
    }
  }

  // Whether a line of `level` would reach stderr or a sink.
  bool is_enabled_for(LogLevel level) const noexcept;

  // Renders `format` with the texts of its values and writes the line. With no values the
  // format is the message itself. NOTE: a "%s" without a value stays as is and surplus values
  // are appended, each after a space, so a faulty call still loses nothing. Never throws.
  void write(LogLevel level, std::string_view format, std::span<const std::string> args) const noexcept;

  // The line write() would produce.
  static std::string render(std::string_view format, std::span<const std::string> args);

  struct Impl;
  Logger(std::string name, std::unique_ptr<Impl> impl);  // built by LoggerManager only
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  std::string _name;
  std::unique_ptr<Impl> _impl;
};

// Hands out the process-wide logger of a name; cheap to construct, safe from any thread.
class LoggerManager {
 public:
  // The same Logger object for the same name, for the life of the process.
  std::shared_ptr<Logger> get_logger(const std::string& name) const;
};

}  // namespace vesk_core
