#include "host/warnings.hpp"

#include <cstdio>

#include "host/no_destructor.hpp"

namespace host {
namespace {

// A warning may be issued from an exit hook after ordinary statics are gone.
detail::CaptureList<WarningCapture*>& captures() {
  static NoDestructor<detail::CaptureList<WarningCapture*>> list;
  return *list;
}

}  // namespace

void warn(std::string category, std::string text) {
  const Warning warning{std::move(category), std::move(text)};
  const std::size_t recorded =
      captures().for_each([&](WarningCapture* capture) { capture->_record(warning); });
  if (recorded > 0) return;
  // One write per warning, so lines from several threads never interleave.
  const std::string line = warning.category + ": " + warning.text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

WarningCapture::WarningCapture() : _registration(captures(), this) {}

std::vector<Warning> WarningCapture::warnings() const {
  return captures().locked([&] { return _warnings; });
}

void WarningCapture::clear() {
  captures().locked([&] { _warnings.clear(); });
}

void WarningCapture::_record(const Warning& warning) { _warnings.push_back(warning); }

}  // namespace host
