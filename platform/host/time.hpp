// UTC and local time; ISO-8601 reading and writing.
//
//   auto parsed = host::parse_iso8601("2026-01-02T03:04:05+01:00");
//   if (parsed && parsed->aware()) host::UtcTime t = parsed->to_utc();
//   std::string text = host::format_iso_z(clock.now(), 3);   // "2026-01-02T02:04:05.000Z"
//
// The local zone is read from TZ on every call (an IANA name, optionally written ":Name" or as
// a path under /usr/share/zoneinfo/; an empty TZ means UTC; any other text, such as a POSIX
// rule string, is handed to the C library). Without TZ it is the system's configured zone.
//
// Date-times are those a Python datetime can hold: years 1 to 9999, microsecond precision.
// Readers answer std::nullopt for anything outside that range; converters and writers throw
// host::OverflowError("date value out of range").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/clock.hpp"

namespace host {

// A wall-clock reading with no zone attached (Python's naive datetime).
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// A wall-clock reading in the local zone together with the offset in force then.
struct LocalDateTime {
  LocalTime time;
  std::chrono::seconds utc_offset;  // local minus UTC; -05:00 is -18000s

  bool operator==(const LocalDateTime&) const = default;
};

// The name of the local zone as resolved now ("America/New_York", "Etc/UTC", or the TZ text
// when only the C library understands it).
std::string local_zone_name();

// `instant` as a local wall-clock reading with its offset.
// Throws OverflowError when the local reading falls outside years 1..9999.
LocalDateTime to_local(UtcTime instant);

// The UTC offset the local zone has at the wall-clock reading `wall` (not the offset in force
// now). A reading that occurs twice (clocks turned back) takes the first occurrence; a reading
// skipped by a clock change takes the offset in force before the change. This is Python's
// fold=0 rule.
std::chrono::seconds local_utc_offset(LocalTime wall);

// `wall` read in the local zone, as a UTC instant (wall - local_utc_offset(wall)).
// Throws OverflowError when the result falls outside years 1..9999.
UtcTime local_to_utc(LocalTime wall);

// A date-time as read from text: the wall clock as written and the offset if one was given.
struct ParsedDateTime {
  LocalTime local;
  std::optional<std::chrono::seconds> utc_offset;  // absent: a naive reading
  bool date_only = false;                          // the text held no time of day

  bool aware() const { return utc_offset.has_value(); }
  // The instant: an aware reading minus its offset; a naive one read in the local zone (as
  // Python's astimezone() does). Throws OverflowError outside years 1..9999.
  UtcTime to_utc() const;
  // The wall clock taken as UTC, ignoring any offset (Python's replace(tzinfo=timezone.utc)).
  UtcTime wall_as_utc() const { return UtcTime{local.time_since_epoch()}; }

  bool operator==(const ParsedDateTime&) const = default;
};

// Reads what Python 3.11's datetime.fromisoformat() reads:
//   dates   YYYY-MM-DD, YYYYMMDD, YYYY-Www, YYYYWww, YYYY-Www-D, YYYYWwwD
//   then optionally "T" or " " and a time: hh, hh:mm, hh:mm:ss, hhmm, hhmmss, seconds with a
//   "." or "," fraction of 1 or more digits (digits past the sixth are dropped)
//   then optionally "Z" or an offset +hh, +hhmm, +hh:mm, +hhmmss, +hh:mm:ss (or "-").
// Answers std::nullopt for anything else and for invalid fields (month 13, hour 24, year 0000).
// NOTE: stricter than Python where Python's reading is surprising: only "T" or " " separate
// date and time (Python takes any character), a fraction follows seconds only (Python reads
// "12:30.5" as 12:30:00.5), and an offset has no fraction and minutes and seconds below 60
// (Python reads "+05:60" as +06:00).
std::optional<ParsedDateTime> parse_iso8601(std::string_view text);

// Reads `text` against a fixed pattern in the style of strptime, e.g. "%Y-%m-%d %H:%M:%S".
// The whole text must match and the pattern must name a full date. "%S.%f" reads seconds with
// a 1-6 digit fraction; "%z" reads +hhmm and "%Ez" reads +hh:mm, making the result aware.
// Answers std::nullopt when the text does not match or the year is outside 1..9999, and for
// the locale forms %c, %r and %X.
std::optional<ParsedDateTime> parse_datetime(std::string_view text, std::string_view format);

// "2026-01-02T03:04:05Z", "...05.123Z" or "...05.123456Z" for 0, 3 or 6 fraction digits; the
// fraction is truncated, not rounded. Throws ValueError for another digit count.
std::string format_iso_z(UtcTime instant, int fraction_digits = 0);

// Python's isoformat(): "2026-01-02T03:04:05", with ".ffffff" only when the microseconds are
// not zero, and with the offset as "+hh:mm" (":ss" added when it has seconds) when given.
std::string isoformat(LocalTime wall, std::optional<std::chrono::seconds> utc_offset = {});
std::string isoformat(const LocalDateTime& local);
// isoformat() of `instant` in UTC: "2026-01-02T03:04:05+00:00".
std::string isoformat_utc(UtcTime instant);
// The instant of "YYYY-MM-DDTHH:MM:SS+00:00" or "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", the form
// isoformat_utc() writes and stored rows hold, read without the general parser (hot paths read
// it per row); std::nullopt for any other text, which the general parser then decides.
std::optional<UtcTime> parse_isoformat_utc(std::string_view text);

}  // namespace host
