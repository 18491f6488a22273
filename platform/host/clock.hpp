// Clocks: where the project reads "now" from, so tests can pin or step time.
//
//   host::FixedClock clock(start);
//   auto t = clock.now();                 // always `start` until set()/advance()
//   auto real = host::system_clock().now();
//
// Instants are UTC with microsecond precision (what a Python datetime holds).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace host {

// A UTC instant with microsecond precision.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// Source of the current UTC instant. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime now() const = 0;
};

// The operating system's real-time clock.
class SystemClock final : public Clock {
 public:
  UtcTime now() const override;
};

// Always answers the same instant until told otherwise.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(UtcTime instant);

  UtcTime now() const override;
  void set(UtcTime instant);
  void advance(std::chrono::microseconds by);

 private:
  std::atomic<std::int64_t> _micros;
};

// Answers `start` first, then moves forward by `step` on every call to now().
class SteppingClock final : public Clock {
 public:
  SteppingClock(UtcTime start, std::chrono::microseconds step);

  UtcTime now() const override;

 private:
  const std::int64_t _step;
  mutable std::atomic<std::int64_t> _next;
};

// The process-wide system clock; the default wherever a clock is not injected.
// The reference stays valid for the life of the process.
Clock& system_clock();

}  // namespace host
