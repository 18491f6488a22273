#include "host/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <exception>

#include "host/errors.hpp"

namespace host {

namespace {
// The kernel's limit (16 bytes with the terminating NUL).
constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;

// The errno every start fails with while a ScopedThreadStartFailure lives; 0 otherwise.
std::atomic<int> injected_start_failure{0};
}  // namespace

ThreadStartError::ThreadStartError(std::string thread_name, int error_number)
    : _thread_name(std::move(thread_name)), _error_number(error_number) {
  set_message("could not start thread '" + _thread_name + "': " + reason());
}

std::string ThreadStartError::reason() const {
  // The system's own table of texts: no caller's or outside party's words can be in it.
  char buffer[256] = {};
  return strerror_r(_error_number, buffer, sizeof buffer);
}

ScopedThreadStartFailure::ScopedThreadStartFailure(int error_number) {
  [[maybe_unused]] const int before = injected_start_failure.exchange(error_number);
  assert(before == 0 && "one ScopedThreadStartFailure at a time");
}

ScopedThreadStartFailure::~ScopedThreadStartFailure() { injected_start_failure.store(0); }

void set_current_thread_name(const std::string& name) noexcept {
  // A buffer of its own, not a substring: a thread names itself before its body's error
  // handling, where running out of memory would end the process.
  char cut[MAX_THREAD_NAME_BYTES + 1] = {};
  std::size_t end = std::min(name.size(), MAX_THREAD_NAME_BYTES);
  if (end < name.size()) {
    // Step back over a UTF-8 character the cut would split (continuation bytes 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  }
  name.copy(cut, end);
  pthread_setname_np(pthread_self(), cut);
}

std::string current_thread_name() {
  char buffer[MAX_THREAD_NAME_BYTES + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

namespace detail {

namespace {

// Writes "Exception in thread <name>: ..." for an error that ended a thread's body. Never
// throws: the error's text may need memory there is none of, and then the line says less.
void report_thread_error(const std::string& name, const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const BaseException& e) {
    try {
      std::fprintf(stderr, "Exception in thread %s: %s: %s\n", name.c_str(), e.class_name().c_str(),
                   e.message().c_str());
    } catch (...) {
      std::fprintf(stderr, "Exception in thread %s: %s\n", name.c_str(), e.what());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception in thread %s: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "Exception in thread %s: unknown error\n", name.c_str());
  }
}

}  // namespace

void check_thread_start(const std::string& name) {
  if (const int error_number = injected_start_failure.load(std::memory_order_relaxed); error_number != 0)
    throw ThreadStartError(name, error_number);
}

void run_thread_body(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    report_thread_error(name, std::current_exception());
  }
}

}  // namespace detail

}  // namespace host
