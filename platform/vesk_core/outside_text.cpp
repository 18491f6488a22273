/*
 * Makes text from outside fit for a log line, and picks which text of an error may stand in a
 * default-level one.
 */
#include "vesk_core/outside_text.hpp"

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_core/exceptions.hpp"

namespace vesk_core {

std::string one_line_cut(std::string_view text, std::size_t limit) {
  const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::string line;
  for (std::size_t at = 0; at < text.size();) {
    // Tested only while input remains, so a text of exactly `limit` bytes comes back whole; a cut
    // one may reach limit + 3.
    if (line.size() >= limit) {
      // The limit fell inside a character: back to its start, so no half a code point stays.
      if (continues(text[at])) {
        while (!line.empty() && continues(line.back())) line.pop_back();
        // Drops the lead byte too: at limit 4, "abcé" has "abc" and half of é, and gives "abc...".
        if (!line.empty()) line.pop_back();
      }
      return line + "...";
    }
    if (text[at] != '\r' && text[at] != '\n') {
      line += text[at++];
      continue;
    }
    while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    line += ' ';
  }
  return line;
}

std::string failure_cause(const host::BaseException& error) {
  if (dynamic_cast<const BaseError*>(&error) != nullptr) return outside_text(error.message());
  const std::string& cause = host::library_cause(error);
  return cause.empty() ? error.class_name() : outside_text(cause);
}

}  // namespace vesk_core
