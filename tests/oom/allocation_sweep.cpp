#include "oom/allocation_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <set>
#include <thread>

#include "host/detail/worker_pool.hpp"
#include "host/errors.hpp"

namespace oom_test {
namespace {

// Long enough for any run on a loaded machine; a run still going then is hung.
constexpr std::chrono::seconds RUN_DEADLINE{120};

// The point running now, for the terminate handler, which may not allocate.
std::atomic<const char*> current_name{nullptr};
std::atomic<std::uint64_t> current_nth{0};

[[noreturn]] void report_terminate() {
  const char* name = current_name.load();
  std::fprintf(stderr, "std::terminate while allocation %llu of scenario \"%s\" failed\n",
               static_cast<unsigned long long>(current_nth.load()), name != nullptr ? name : "?");
  std::fflush(stderr);
  std::abort();
}

struct Shared {
  std::function<void(Point&)> scenario;
  Point point;
  std::promise<void> done;
};

// Runs the scenario for `point` on its own thread; false when it did not end by the deadline.
bool run_bounded(const std::shared_ptr<Shared>& shared) {
  std::future<void> ended = shared->done.get_future();
  std::thread runner([shared] {
    try {
      shared->scenario(shared->point);
    } catch (...) {
      if (!shared->point.disarmed()) shared->point.disarm(std::current_exception());
      ADD_FAILURE() << "allocation " << shared->point.nth() << ": the scenario failed outside its operation: "
                    << describe(std::current_exception());
    }
    if (!shared->point.disarmed()) {
      shared->point.disarm();
      ADD_FAILURE() << "allocation " << shared->point.nth() << ": the scenario never disarmed";
    }
    shared->done.set_value();
  });
  if (ended.wait_for(RUN_DEADLINE) != std::future_status::ready) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

// Posts that could not start a worker thread while others ran: their jobs waited for a busy
// worker and the operation went on. Whether a post needs a new thread depends on how soon the
// pool's workers went idle, so a loaded machine meets this where a quiet one does not.
std::uint64_t thread_starts_absorbed() {
  return host::detail::worker_pool().thread_starts_absorbed() + host::detail::compute_pool().thread_starts_absorbed();
}

}  // namespace

void Point::arm() {
  _armed = true;
  if (_nth == 0) start_counting();
  else fail_allocation(_nth);
}

void Point::disarm(std::exception_ptr error) {
  if (_disarmed) return;
  if (_armed) {
    if (_nth == 0) _counted = stop_counting();
    else _injection = oom_test::disarm();
  }
  _disarmed = true;
  _error = std::move(error);
}

std::vector<std::uint64_t> sweep_points(std::uint64_t allocations, std::uint64_t spread) {
  constexpr std::uint64_t EDGE = 6;
  std::set<std::uint64_t> points;
  for (std::uint64_t n = 1; n <= std::min(allocations, EDGE); ++n) points.insert(n);
  const std::uint64_t step = std::max<std::uint64_t>(1, allocations / std::max<std::uint64_t>(1, spread));
  for (std::uint64_t n = step; n <= allocations; n += step) points.insert(n);
  for (std::uint64_t n = allocations > EDGE ? allocations - EDGE + 1 : 1; n <= allocations; ++n) points.insert(n);
  return {points.begin(), points.end()};
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "none";
  try {
    std::rethrow_exception(error);
  } catch (const host::BaseException& e) {
    return e.class_name() + ": " + e.message();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  } catch (...) {
    return "a foreign exception";
  }
}

SweepFigures sweep(const std::string& name, std::function<void(Point&)> scenario, std::uint64_t spread) {
  SweepFigures figures;
  const std::terminate_handler previous = std::set_terminate(report_terminate);
  current_name.store(name.c_str());

  // The counting run: the operation must succeed unarmed.
  auto counting = std::make_shared<Shared>(Shared{scenario, Point(0), {}});
  current_nth.store(0);
  if (!run_bounded(counting)) {
    ADD_FAILURE() << name << ": the counting run hung";
    std::set_terminate(previous);
    return figures;
  }
  EXPECT_EQ(counting->point.error(), nullptr) << name << ": " << describe(counting->point.error());
  figures.allocations = counting->point.counted();
  EXPECT_GT(figures.allocations, 0u) << name;

  // VESK_OOM_POINT=<n> runs that point alone (with VESK_OOM_TRACE=1 the failing allocation's
  // stack is written to stderr).
  std::vector<std::uint64_t> points = sweep_points(figures.allocations, spread);
  if (const char* only = std::getenv("VESK_OOM_POINT")) points = {std::strtoull(only, nullptr, 10)};
  for (const std::uint64_t nth : points) {
    auto run = std::make_shared<Shared>(Shared{scenario, Point(nth), {}});
    const std::uint64_t absorbed_before = thread_starts_absorbed();
    current_nth.store(nth);
    if (!run_bounded(run)) {
      ADD_FAILURE() << name << ": hung when allocation " << nth << " of " << figures.allocations << " failed";
      break;
    }
    ++figures.points;
    const Point& point = run->point;
    if (!point.injection().fired) {
      // A run may allocate less than the counting one (a pool or cache already warm).
      EXPECT_EQ(point.error(), nullptr) << name << " at allocation " << nth << " (not reached): "
                                        << describe(point.error());
      continue;
    }
    ++(point.injection().on_arming_thread ? figures.failed_on_calling_thread : figures.failed_on_other_threads);
    figures.spared_json_destructors += point.injection().spared_json_destructors;
    if (point.error() == nullptr && thread_starts_absorbed() != absorbed_before) {
      ++figures.absorbed_by_design;
      continue;
    }
    bool raised_bad_alloc = false;
    try {
      if (point.error()) std::rethrow_exception(point.error());
    } catch (const std::bad_alloc&) {
      raised_bad_alloc = true;
    } catch (...) {
    }
    EXPECT_TRUE(raised_bad_alloc) << name << " at allocation " << nth << " of " << figures.allocations << " ("
                                  << (point.injection().on_arming_thread ? "calling thread" : "another thread")
                                  << ") raised: " << describe(point.error());
  }
  current_name.store(nullptr);
  std::set_terminate(previous);
  std::printf("[ sweep    ] %s: %llu allocations, %zu points, failed %zu on the calling thread, %zu on others, "
              "%llu passed on from the JSON destructor, %zu absorbed by design\n",
              name.c_str(), static_cast<unsigned long long>(figures.allocations), figures.points,
              figures.failed_on_calling_thread, figures.failed_on_other_threads,
              static_cast<unsigned long long>(figures.spared_json_destructors), figures.absorbed_by_design);
  return figures;
}

}  // namespace oom_test
