// run_given_up_job: runs `job` on the worker pool for an operation that gives up on it after
// `limit`, as an operation past its limit does (the task awaiting the job cancelled, so the job's
// host::current_job_stop_token() is asked). True when the operation gave up (the job had not
// ended by then).
//
//   EXPECT_TRUE(test_support::run_given_up_job([&] { client.call(); }, std::chrono::seconds(1)));
#pragma once

#include <chrono>
#include <functional>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"
#include "support/run_task.hpp"

namespace test_support {

inline bool run_given_up_job(std::function<void()> job, std::chrono::milliseconds limit) {
  return run_task([](std::function<void()> job, std::chrono::milliseconds limit) -> host::Task<bool> {
    try {
      co_await host::wait_for(host::to_thread(std::move(job)), limit);
    } catch (const host::TimeoutError&) {
      co_return true;
    }
    co_return false;
  }(std::move(job), limit));
}

}  // namespace test_support
