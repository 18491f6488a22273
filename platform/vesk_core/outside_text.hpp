// Texts from outside the library in log lines: a server's answer, a driver's message, the
// caller's own values. They go to debug lines only, one line each, cut; default-level lines
// carry only what the library composed (the operation, the error class, the field, the rule or
// limit broken, the endpoint, a status).
//
//   logger->debug("postgresql_notice message=%s", vesk_core::outside_text(notice));
//   logger->warning("Knowledge delete failed ...: %s", vesk_core::failure_cause(error));  // "RuntimeError"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/errors_fwd.hpp"

namespace vesk_core {

// The bound of a text from outside the library in a log line.
inline constexpr std::size_t OUTSIDE_TEXT_LIMIT = 300;
// The bound of a field's name or path (a metadata key, "a.b[0].c", a filter key) where a
// default-level line or a public message names it: a key is the caller's, and may be long. Room
// for the path of a value nested to the depth limit under short keys.
inline constexpr std::size_t FIELD_NAME_LIMIT = 256;

// `text` on one line (each run of line breaks, with the indentation after it, one space), cut
// after `limit` bytes at a character's start, with "..." after.
std::string one_line_cut(std::string_view text, std::size_t limit);
// An outside text made fit for a debug line: one line, cut after OUTSIDE_TEXT_LIMIT bytes.
inline std::string outside_text(std::string_view text) { return one_line_cut(text, OUTSIDE_TEXT_LIMIT); }
// A field's name made fit for a default-level line or a public message.
inline std::string field_name_text(std::string_view name) { return one_line_cut(name, FIELD_NAME_LIMIT); }

// What a default-level line tells of `error` where a line gives "the error's text": its library
// cause (host::library_cause), cut, or for one of the public errors (vesk_core::BaseError, whose
// messages the library writes) its message; else its class name alone ("ValueError"). Never a
// message that may hold an outside text: that goes to a debug line through
// outside_text(error.message()).
std::string failure_cause(const host::BaseException& error);

}  // namespace vesk_core
