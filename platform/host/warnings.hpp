// The host's warnings (Python's warnings.warn): a category and a text.
//
//   host::warn("DeprecationWarning", "old_option is deprecated; use new_option");
//
//   host::WarningCapture capture;               // in a test
//   run_code();
//   EXPECT_EQ(capture.warnings(), (std::vector<host::Warning>{{"DeprecationWarning", "..."}}));
//
// A warning goes to stderr as "<category>: <text>" unless a capture is active; while one or
// more captures are active every one of them records it instead (like catch_warnings(record=True)).
// Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "host/detail/capture_list.hpp"

namespace host {

struct Warning {
  std::string category;
  std::string text;

  bool operator==(const Warning&) const = default;
};

void warn(std::string category, std::string text);

// Records the warnings issued while it is alive. Not copyable or movable.
class WarningCapture {
 public:
  WarningCapture();

  // The warnings recorded so far, in the order issued.
  std::vector<Warning> warnings() const;
  void clear();

 private:
  friend void warn(std::string category, std::string text);
  void _record(const Warning& warning);

  std::vector<Warning> _warnings;  // guarded by the capture list's lock
  detail::CaptureList<WarningCapture*>::Registration _registration;
};

}  // namespace host
