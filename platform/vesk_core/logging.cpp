#include "vesk_core/logging.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/detail/capture_list.hpp"
#include "host/no_destructor.hpp"
#include "host/pyjson.hpp"

namespace vesk_core {

std::string_view to_string(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "error";
}

LogSink::~LogSink() = default;

namespace detail {

std::string log_text(const host::Json& value) { return host::py_str(value); }
std::string log_text(const host::Value& value) { return host::py_str(value); }
std::string log_text(const host::BaseException& error) { return error.message(); }
std::string log_text(const std::exception& error) { return error.what(); }

}  // namespace detail

namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warning;
    default: return LogLevel::error;
  }
}

// The test seam: sinks added at run time. Never destroyed, so loggers stay usable from
// other objects' destructors and exit hooks.
host::detail::CaptureList<std::shared_ptr<LogSink>>& sink_registry() {
  static host::NoDestructor<host::detail::CaptureList<std::shared_ptr<LogSink>>> registry;
  return *registry;
}

// The spdlog sink that hands each line to the registered LogSinks. The sinks are called
// outside the registry lock so one may add or remove sinks while lines are written.
class RegistrySink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto& registry = sink_registry();
    if (registry.empty()) return;
    const std::vector<std::shared_ptr<LogSink>> sinks = registry.snapshot();
    const std::string logger(msg.logger_name.data(), msg.logger_name.size());
    const std::string line(msg.payload.data(), msg.payload.size());
    const LogLevel level = from_spdlog(msg.level);
    for (const auto& sink : sinks) {
      try {
        sink->write(logger, level, line);
      } catch (...) {
        // A failing sink must not take the caller's operation down with it.
      }
    }
  }
  void flush_() override {}
};

std::optional<LogLevel> parse_level(const char* text) {
  if (!text) return std::nullopt;
  const std::string level = host::lower(host::py_strip(text));
  if (level == "debug") return LogLevel::debug;
  if (level == "info") return LogLevel::info;
  if (level == "warning" || level == "warn") return LogLevel::warning;
  if (level == "error") return LogLevel::error;
  return std::nullopt;
}

// The sinks every logger shares, built at the first logger use.
struct Backend {
  LogLevel console_level = LogLevel::warning;
  std::shared_ptr<spdlog::sinks::sink> console;
  std::shared_ptr<spdlog::sinks::sink> registry;
};

Backend make_backend() {
  Backend b;
  b.console_level = parse_level(std::getenv("VESK_LOG_LEVEL")).value_or(LogLevel::warning);
  b.console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  b.console->set_level(to_spdlog(b.console_level));
  b.registry = std::make_shared<RegistrySink>();
  b.registry->set_level(spdlog::level::trace);
  return b;
}

const Backend& backend() {
  // Never destroyed, like the sink registry.
  static const host::NoDestructor<Backend> instance(make_backend());
  return *instance;
}

}  // namespace

void add_log_sink(std::shared_ptr<LogSink> sink) {
  if (sink) sink_registry().add(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<LogSink>& sink) { sink_registry().remove(sink); }

// ---- Logger ------------------------------------------------------------------------------

struct Logger::Impl {
  std::shared_ptr<spdlog::logger> logger;
};

Logger::Logger(std::string name, std::unique_ptr<Impl> impl)
    : _name(std::move(name)), _impl(std::move(impl)) {}

Logger::~Logger() = default;

bool Logger::is_enabled_for(LogLevel level) const noexcept {
  return level >= backend().console_level || !sink_registry().empty();
}

std::string Logger::render(std::string_view format, std::span<const std::string> args) {
  if (args.empty()) return std::string(format);
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's' && next < args.size()) {
        out += args[next++];
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  for (; next < args.size(); ++next) {
    out += ' ';
    out += args[next];
  }
  return out;
}

void Logger::write(LogLevel level, std::string_view format,
                   std::span<const std::string> args) const noexcept {
  if (!is_enabled_for(level)) return;
  try {
    const std::string line = render(format, args);
    _impl->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // Logging is best effort: a full disk or a broken pipe must not fail the operation.
  }
}

// ---- LoggerManager -----------------------------------------------------------------------

std::shared_ptr<Logger> LoggerManager::get_logger(const std::string& name) const {
  // Never destroyed, like the sink registry: a logger held in a function-local static may be
  // used during exit.
  struct Loggers {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Logger>> by_name;  // guarded by mutex
  };
  static host::NoDestructor<Loggers> loggers;
  std::lock_guard lock(loggers->mutex);
  auto& slot = loggers->by_name[name];
  if (!slot) {
    const Backend& shared = backend();
    auto logger = std::make_shared<spdlog::logger>(
        name, spdlog::sinks_init_list{shared.console, shared.registry});
    logger->set_level(spdlog::level::trace);  // the sinks filter by level
    logger->flush_on(spdlog::level::warn);
    slot = std::make_shared<Logger>(name, std::make_unique<Logger::Impl>(Logger::Impl{logger}));
  }
  return slot;
}

}  // namespace vesk_core
