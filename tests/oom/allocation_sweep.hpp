// Runs a scenario once to count the allocations of its operation, then once for each of a
// generated set of those allocations, failing that one; each run on a thread of its own,
// waited for on an event up to a deadline, so a hang is reported as a failure of its point, and
// with a terminate handler that names the point before the process ends.
//
//   oom_test::sweep("add", [&](oom_test::Point& point) {
//     ... set up, unarmed ...
//     oom_test::run_in_window(point, [&] { return manager.add(args); });   // a loop of its own
//     ... read back what is stored, unarmed ...
//   });
//
// Each run must end, raise std::bad_alloc exactly when its failure came (and return otherwise),
// and pass the scenario's own checks of what it stored afterwards.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oom/allocation_failure.hpp"
#include "support/run_task.hpp"

namespace oom_test {

// One run of a scenario: the allocation it fails (0 for the counting run) and what its
// operation ended with.
class Point {
 public:
  explicit Point(std::uint64_t nth) : _nth(nth) {}

  std::uint64_t nth() const noexcept { return _nth; }

  // Starts the operation's window: counting, or armed to fail the chosen allocation.
  void arm();
  // Ends the window; `error` is what the operation raised, if anything.
  void disarm(std::exception_ptr error = nullptr);

  bool disarmed() const noexcept { return _disarmed; }
  std::uint64_t counted() const noexcept { return _counted; }
  const Injection& injection() const noexcept { return _injection; }
  const std::exception_ptr& error() const noexcept { return _error; }

 private:
  std::uint64_t _nth;
  bool _armed = false;
  bool _disarmed = false;
  std::uint64_t _counted = 0;
  Injection _injection;
  std::exception_ptr _error;
};

// Runs the task `start()` makes on a fresh event loop within the point's window (the loop's
// own work included: a failure may also end the loop's run); what it raised goes to the point.
template <class Start>
void run_in_window(Point& point, Start start) {
  std::exception_ptr failure;
  point.arm();
  try {
    test_support::run_task(start());
  } catch (...) {
    failure = std::current_exception();
  }
  point.disarm(failure);
}

// The allocations to fail of an operation that made `allocations`: the first ones, every k-th
// (about `spread` in all) and the last ones, ascending, each once.
std::vector<std::uint64_t> sweep_points(std::uint64_t allocations, std::uint64_t spread = 40);

// What the sweep of one scenario covered.
struct SweepFigures {
  std::uint64_t allocations = 0;  // of the counting run
  std::size_t points = 0;
  std::size_t failed_on_calling_thread = 0;
  std::size_t failed_on_other_threads = 0;
  std::uint64_t spared_json_destructors = 0;
  // Runs that succeeded because the failed allocation was a worker thread's start, which a pool
  // with threads running takes in its stride (the job waits for a busy worker).
  std::size_t absorbed_by_design = 0;
};

// Sweeps `scenario` (see the file comment), recording failures with GoogleTest. Stops at the
// first hang: the hung run is left running on its own thread, owning its state.
SweepFigures sweep(const std::string& name, std::function<void(Point&)> scenario, std::uint64_t spread = 40);

// The error's text for a failure message: its class and message, or "none".
std::string describe(const std::exception_ptr& error);

}  // namespace oom_test
