#include "host/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "host/errors.hpp"

namespace host {

namespace {
// The kernel's limit (16 bytes with the terminating NUL).
constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;
}  // namespace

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

void run_thread_body(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    report_thread_error(name, std::current_exception());
  }
}

}  // namespace detail

}  // namespace host
