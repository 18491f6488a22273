#include "host/threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "host/errors.hpp"

namespace host {

namespace {
// The kernel's limit (16 bytes with the terminating NUL).
constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;
}  // namespace

void set_current_thread_name(const std::string& name) {
  std::string cut = name.substr(0, MAX_THREAD_NAME_BYTES);
  if (cut.size() < name.size()) {
    // Step back over a UTF-8 character the cut would split (continuation bytes 10xxxxxx).
    std::size_t end = cut.size();
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    cut.resize(end);
  }
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[MAX_THREAD_NAME_BYTES + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

namespace detail {

void run_thread_body(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const BaseException& e) {
    std::fprintf(stderr, "Exception in thread %s: %s: %s\n", name.c_str(), e.class_name().c_str(),
                 e.message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception in thread %s: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "Exception in thread %s: unknown error\n", name.c_str());
  }
}

}  // namespace detail

}  // namespace host
