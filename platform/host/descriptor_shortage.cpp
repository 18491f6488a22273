/*
 * Tells the process's descriptor shortage from the system-wide one and words its cause, quoting
 * the process's soft limit where one can be read.
 */
#include "host/descriptor_shortage.hpp"

#include <sys/resource.h>

namespace host {

bool is_descriptor_shortage(const boost::system::error_code& ec) noexcept {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

std::string descriptor_shortage_cause(const boost::system::error_code& ec) {
  if (ec == boost::system::errc::too_many_files_open_in_system) return "too many open files in the system";
  rlimit limit{};
  // RLIM_INFINITY is a marker, not a count, so it must not reach the message.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "too many open files";
  return "too many open files (descriptor limit " + std::to_string(limit.rlim_cur) + ")";
}

}  // namespace host
