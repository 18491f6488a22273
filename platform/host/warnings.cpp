#include "host/warnings.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace host {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<WarningCapture*> captures;  // guarded by mutex
};

Registry& registry() {
  // Never destroyed: a warning may be issued from an exit hook after statics are gone.
  static Registry* const instance = new Registry();
  return *instance;
}

}  // namespace

void warn(std::string category, std::string text) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.captures.empty()) {
    // One write per warning, so lines from several threads never interleave.
    const std::string line = category + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  const Warning warning{std::move(category), std::move(text)};
  for (WarningCapture* capture : r.captures) capture->_record(warning);
}

WarningCapture::WarningCapture() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(this);
}

WarningCapture::~WarningCapture() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
}

std::vector<Warning> WarningCapture::warnings() const {
  std::lock_guard lock(registry().mutex);
  return _warnings;
}

void WarningCapture::clear() {
  std::lock_guard lock(registry().mutex);
  _warnings.clear();
}

void WarningCapture::_record(const Warning& warning) { _warnings.push_back(warning); }

}  // namespace host
