#include "vesk_memory/clients/utils.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <exception>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/hash.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/constants.hpp"
#include "vesk_memory/clients/dedupe_selection.hpp"

namespace vesk_memory::clients {
namespace {

using vesk_core::Chunk;

vesk_core::Logger& client_utils_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.clients.utils");
  return *instance;
}

// ---------------------------------------------------------------------------------------------
// Time-string conversion.

constexpr std::string_view DATETIME_FULL_PATTERN = "%Y-%m-%d %H:%M:%S";
constexpr std::string_view DATETIME_NO_SEC_PATTERN = "%Y-%m-%d %H:%M";
constexpr std::string_view DATE_ONLY_PATTERN = "%Y-%m-%d";

// The failure kinds a conversion turns into "nothing" with a warning. OverflowError is here so
// that a date at the edge of the calendar (0001-01-01 east of UTC) gives nothing instead of
// escaping to the filter builder.
bool is_handled_conversion_error(const host::Exception& error) {
  return dynamic_cast<const host::ValueError*>(&error) != nullptr ||
         dynamic_cast<const host::TypeError*>(&error) != nullptr ||
         dynamic_cast<const host::AttributeError*>(&error) != nullptr ||
         dynamic_cast<const host::OSError*>(&error) != nullptr ||
         dynamic_cast<const host::OverflowError*>(&error) != nullptr;
}

// The text's code points; the shape tests count characters, not bytes.
std::u32string code_points(std::string_view text) {
  std::u32string result;
  std::size_t pos = 0;
  while (pos < text.size()) result.push_back(host::next_code_point(text, pos));
  return result;
}

[[noreturn]] void throw_no_match(std::string_view text, std::string_view pattern) {
  throw host::ValueError("time data " + host::py_repr_text(text) + " does not match format " +
                         host::py_repr_text(pattern));
}

// Reads a text that passed a shape test by its fixed pattern. `layout` has 'd' where an ASCII
// digit must stand and the literal character elsewhere; a text that breaks it, or whose
// fields are out of range (month 13, February 30th, hour 24), fails with ValueError.
host::LocalTime read_fixed(const std::u32string& points, std::string_view text,
                           std::string_view layout, std::string_view pattern) {
  if (points.size() != layout.size()) throw_no_match(text, pattern);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char32_t cp = points[i];
    const bool ok = layout[i] == 'd' ? (cp >= U'0' && cp <= U'9')
                                     : cp == static_cast<char32_t>(layout[i]);
    if (!ok) throw_no_match(text, pattern);
  }
  const auto parsed = host::parse_datetime(text, pattern);
  if (!parsed) throw_no_match(text, pattern);
  return parsed->local;
}

// The current local date and time, with the offset in force now.
host::LocalDateTime _aware_now_local() { return host::to_local(host::system_clock().now()); }

// The wall time read in the local zone, in UTC_ISO_FORMAT. The offset is the one the zone has
// at that wall time, so a summer date converted in winter keeps its summer offset.
// Throws OverflowError when the instant falls outside years 1..9999.
std::string _naive_wall_time_to_utc_iso(host::LocalTime dt) {
  return host::format_iso_z(host::local_to_utc(dt));
}

std::optional<std::string> _parse_datetime_full_format(std::string_view time_str,
                                                       const std::u32string& points) {
  if (points.size() != DATETIME_FULL_LENGTH || points[10] != U' ') return std::nullopt;
  return _naive_wall_time_to_utc_iso(
      read_fixed(points, time_str, "dddd-dd-dd dd:dd:dd", DATETIME_FULL_PATTERN));
}

std::optional<std::string> _parse_datetime_no_sec_format(std::string_view time_str,
                                                         const std::u32string& points) {
  if (points.size() != DATETIME_NO_SEC_LENGTH || points[10] != U' ') return std::nullopt;
  return _naive_wall_time_to_utc_iso(
      read_fixed(points, time_str, "dddd-dd-dd dd:dd", DATETIME_NO_SEC_PATTERN));
}

std::optional<std::string> _parse_date_only_format(std::string_view time_str,
                                                   const std::u32string& points,
                                                   bool is_end_time) {
  if (points.size() != DATE_ONLY_LENGTH || points[4] != U'-' || points[7] != U'-') {
    return std::nullopt;
  }
  host::LocalTime day = read_fixed(points, time_str, "dddd-dd-dd", DATE_ONLY_PATTERN);
  // The last whole second of the day, not the next midnight.
  if (is_end_time) day += std::chrono::hours{23} + std::chrono::minutes{59} + std::chrono::seconds{59};
  return _naive_wall_time_to_utc_iso(day);
}

std::optional<std::string> _parse_time_only_format(std::string_view time_str,
                                                   const std::u32string& points) {
  if (points.size() != TIME_ONLY_LENGTH || points[2] != U':' || points[5] != U':') {
    return std::nullopt;
  }
  // The pattern reader wants a full date; any valid one will do to check the fields.
  std::string on_some_day = "2000-01-01 " + std::string(time_str);
  std::u32string on_some_day_points = U"2000-01-01 " + points;
  const host::LocalTime reading =
      read_fixed(on_some_day_points, on_some_day, "dddd-dd-dd dd:dd:dd", DATETIME_FULL_PATTERN);
  const auto time_of_day = reading - std::chrono::floor<std::chrono::days>(reading);
  const host::LocalTime today = std::chrono::floor<std::chrono::days>(_aware_now_local().time);
  return _naive_wall_time_to_utc_iso(today + time_of_day);
}

// Any ISO-8601 date and time; nothing (silently) when the text is none.
std::optional<std::string> _parse_iso_format(std::string_view time_str) {
  std::string text;
  for (char c : time_str) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  const auto parsed = host::parse_iso8601(text);
  if (!parsed) return std::nullopt;
  if (!parsed->aware()) return _naive_wall_time_to_utc_iso(parsed->local);
  return host::format_iso_z(parsed->to_utc());
}

// ---------------------------------------------------------------------------------------------
// Deduplication.

// Puts chunks[order[i]] at position i, for every i, by moving rows along the cycles of the
// permutation `order` (of every position): no second list of rows is allocated. A fresh list
// of a thousand rows is fresh memory, which the system hands over a page fault at a time: that,
// not the moves, was most of what merging a hybrid search's rows cost.
void gather_in_place(std::vector<Chunk>& chunks, const std::vector<std::size_t>& order) {
  std::vector<bool> placed(chunks.size(), false);
  for (std::size_t start = 0; start < chunks.size(); ++start) {
    if (placed[start]) continue;
    placed[start] = true;
    if (order[start] == start) continue;
    Chunk held = std::move(chunks[start]);
    std::size_t at = start;
    for (std::size_t from = order[at]; from != start; from = order[at]) {
      chunks[at] = std::move(chunks[from]);
      placed[from] = true;
      at = from;
    }
    chunks[at] = std::move(held);
  }
}

// ---------------------------------------------------------------------------------------------
// Keyed hashing.

// Python's error class for text that cannot be encoded.
class UnicodeEncodeError : public virtual host::ValueError {
 public:
  explicit UnicodeEncodeError(std::string message) { set_message(std::move(message)); }
  std::string class_name() const override { return "UnicodeEncodeError"; }
};

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

std::string escaped_surrogate(char32_t cp) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) text += DIGITS[(cp >> shift) & 0xF];
  return text;
}

// The text of the error strict UTF-8 encoding would raise, or nothing when the text encodes.
// Stray bytes read as the surrogates U+DC80..U+DCFF (see host/text.hpp); a run of adjacent
// surrogates is reported as one range, positions counted in code points.
std::optional<std::string> utf8_encoding_error(std::string_view text) {
  std::size_t pos = 0;
  std::size_t index = 0;
  while (pos < text.size()) {
    const char32_t cp = host::next_code_point(text, pos);
    if (!is_surrogate(cp)) {
      ++index;
      continue;
    }
    std::size_t end = index + 1;
    while (pos < text.size()) {
      std::size_t next = pos;
      if (!is_surrogate(host::next_code_point(text, next))) break;
      pos = next;
      ++end;
    }
    if (end == index + 1) {
      return "'utf-8' codec can't encode character '" + escaped_surrogate(cp) + "' in position " +
             std::to_string(index) + ": surrogates not allowed";
    }
    return "'utf-8' codec can't encode characters in position " + std::to_string(index) + "-" +
           std::to_string(end - 1) + ": surrogates not allowed";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> convert_to_utc_iso(std::optional<std::string> time_str,
                                              bool is_end_time) {
  if (!time_str || time_str->empty()) return std::nullopt;
  const std::string text = host::py_strip(*time_str);
  const std::u32string points = code_points(text);
  try {
    if (auto result = _parse_datetime_full_format(text, points)) return result;
    if (auto result = _parse_datetime_no_sec_format(text, points)) return result;
    if (auto result = _parse_date_only_format(text, points, is_end_time)) return result;
    if (auto result = _parse_time_only_format(text, points)) return result;
    return _parse_iso_format(text);
  } catch (const host::Exception& error) {
    if (!is_handled_conversion_error(error)) throw;
    client_utils_logger().warning("memory_time_parse_failed error_type=%s", error.class_name());
    return std::nullopt;
  }
}

std::vector<Chunk> dedupe_chunks(std::vector<Chunk> chunks) {
  // The kept row of every key is chosen first, reading the rows in place, so a key is a view of
  // the row's id rather than a text of its own; the rows move once, at the end.
  DedupeSelection selection(chunks.size());
  for (const Chunk& chunk : chunks) selection.add(chunk.id, chunk.content ? &*chunk.content : nullptr, chunk.score);
  // The kept rows in score order, then the others, in one permutation applied in place.
  std::vector<std::size_t> order = selection.order();
  const std::size_t kept = order.size();
  std::vector<bool> is_kept(chunks.size(), false);
  for (const std::size_t position : order) is_kept[position] = true;
  for (std::size_t position = 0; position < chunks.size(); ++position) {
    if (!is_kept[position]) order.push_back(position);
  }
  gather_in_place(chunks, order);
  chunks.resize(kept);
  return chunks;
}

std::string hash_text(std::string_view text) {
  if (auto reason = utf8_encoding_error(text)) {
    host::RuntimeError error("Failed to hash text: encoding error: " + *reason);
    error.set_cause(std::make_exception_ptr(UnicodeEncodeError(*reason)));
    throw error;
  }
  const std::string salt = host::sha256_hex(std::string(text) + "_lumo_frag").substr(0, 32);
  const std::string key = salt + "|" + std::string(PEPPER);
  return host::hmac_sha256_hex(key, text);
}

}  // namespace vesk_memory::clients
