// A descriptor shortage (no descriptor left for a socket, an event loop, a file or a pipe) told
// in the library's words: the cause a default-level line may quote, naming the process's limit.
//
//   if (host::is_descriptor_shortage(ec))
//     throw host::with_library_cause(ConnectError("..." + ec.message()), host::descriptor_shortage_cause(ec));
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace host {

// The process (EMFILE) or the system (ENFILE) has no descriptor left.
bool is_descriptor_shortage(const boost::system::error_code& ec) noexcept;

// "too many open files (descriptor limit <n>)", "too many open files" when the limit cannot be
// read or there is none, "too many open files in the system" for the system's shortage.
std::string descriptor_shortage_cause(const boost::system::error_code& ec);

}  // namespace host
