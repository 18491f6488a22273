/*
 * Works out a whole factor from 1 to 8 on first use: a valid environment setting wins, otherwise
 * the sanitizer factor is multiplied by the machine's load.
 */
#include "support/time_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/sanitizer_build.hpp"

namespace test_support {
namespace {

constexpr int SANITIZER_SCALE = SANITIZER_BUILD ? 3 : 1;

constexpr int MAX_TIME_SCALE = 8;

int busy_machine_scale() {
  double load = 0;
  if (getloadavg(&load, 1) != 1) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // A load of 9 on 4 cores is 2.25, rounded up to 3; a sanitizer build then gets 9, cut to 8.
  return std::max(1, static_cast<int>(std::ceil(load / cores)));
}

int read_time_scale() {
  if (const char* set = std::getenv("VESK_TEST_TIME_SCALE"); set != nullptr && *set != '\0') {
    char* end = nullptr;
    const long value = std::strtol(set, &end, 10);
    if (*end == '\0' && value >= 1) return static_cast<int>(std::min<long>(value, MAX_TIME_SCALE));
  }
  return std::min(SANITIZER_SCALE * busy_machine_scale(), MAX_TIME_SCALE);
}

}  // namespace

int time_scale() {
  static const int scale = read_time_scale();
  return scale;
}

}  // namespace test_support
