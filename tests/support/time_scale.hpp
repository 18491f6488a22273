// The one factor by which a test widens a time limit it sets and the bound it checks against
// that limit, together, so that a test whose point is a limit holds on a slow build or a busy
// machine and its assertion stays able to fail (a call that never ends still fails it).
//
//   test_support::ScopedEnv limit{{"TIMEOUT_SEC", std::to_string(test_support::scaled_seconds(1))}};
//   EXPECT_LT(took, test_support::scaled(std::chrono::seconds(7)));
//
// time_scale(): VESK_TEST_TIME_SCALE when set to a whole number of at least 1; otherwise 3 in a
// sanitizer build (ASan, TSan) times the machine's load per core when the process started
// (the 1-minute load average over the cores, rounded up, at least 1), at most 8 in all. Read
// once per process. Tests never scale a figure they measure: those belong in bench/.
#pragma once

#include <algorithm>
#include <chrono>

namespace test_support {

int time_scale();

// `limit` widened by time_scale().
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * time_scale();
}
// Whole seconds widened by time_scale(), for the library's settings in seconds.
inline int scaled_seconds(int seconds) { return seconds * time_scale(); }

// The most an operation limit (OPERATION_TIMEOUT_SEC) is widened to on the test roads: below the
// 10 s one request may wait there (LoopbackManagerEnv's TIMEOUT_SEC, the Elasticsearch client's
// own timeout), so a request held unanswered is still ended by the operation's limit, never by
// its own timeout first.
inline constexpr int MAX_SCALED_OPERATION_LIMIT_SEC = 8;
inline int scaled_operation_limit_sec(int seconds) {
  return std::min(scaled_seconds(seconds), MAX_SCALED_OPERATION_LIMIT_SEC);
}

}  // namespace test_support
