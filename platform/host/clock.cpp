/*
 * Handles time as microsecond counts since the epoch. The fixed and stepping clocks keep theirs in
 * one atomic, so threads can read and change it without a lock.
 */
#include "host/clock.hpp"

#include "host/no_destructor.hpp"

namespace host {

UtcTime SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
}

FixedClock::FixedClock(UtcTime instant) : _micros(instant.time_since_epoch().count()) {}

UtcTime FixedClock::now() const {
  return UtcTime{std::chrono::microseconds{_micros.load()}};
}

void FixedClock::set(UtcTime instant) { _micros.store(instant.time_since_epoch().count()); }

void FixedClock::advance(std::chrono::microseconds by) { _micros.fetch_add(by.count()); }

SteppingClock::SteppingClock(UtcTime start, std::chrono::microseconds step)
    : _step(step.count()), _next(start.time_since_epoch().count()) {}

UtcTime SteppingClock::now() const {
  // fetch_add returns the value before the addition: with start 100 and step 5, successive calls
  // give 100, 105, 110, and concurrent callers each take their own step.
  return UtcTime{std::chrono::microseconds{_next.fetch_add(_step)}};
}

Clock& system_clock() {
  // Never destroyed: code running from exit hooks may still ask for the time.
  static NoDestructor<SystemClock> clock;
  return *clock;
}

}  // namespace host
