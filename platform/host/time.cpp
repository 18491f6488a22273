#include "host/time.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "host/detail/zones.hpp"
#include "host/errors.hpp"

namespace host {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Python's datetime range: 0001-01-01T00:00:00 up to, not including, 10000-01-01.
constexpr microseconds MIN_SINCE_EPOCH =
    date::sys_days{date::year{1} / 1 / 1}.time_since_epoch();
constexpr microseconds END_SINCE_EPOCH =
    date::sys_days{date::year{10000} / 1 / 1}.time_since_epoch();

bool in_range(microseconds since_epoch) {
  return since_epoch >= MIN_SINCE_EPOCH && since_epoch < END_SINCE_EPOCH;
}

[[noreturn]] void throw_out_of_range() { throw OverflowError("date value out of range"); }

microseconds checked(microseconds since_epoch) {
  if (!in_range(since_epoch)) throw_out_of_range();
  return since_epoch;
}

// ---------------------------------------------------------------------------------------------
// The local zone.

// Where the local offsets come from: a zone of the tz database, or (zone == nullptr) the C
// library, for TZ texts the database does not name, such as POSIX rule strings.
struct LocalZone {
  const date::time_zone* zone = nullptr;
  std::string name;
};

const date::time_zone* utc_zone() { return detail::find_zone("Etc/UTC"); }

// Resolved on every call: tests and hosts change TZ while the process runs, and the system
// zone is what /etc/localtime says now. The zones come from detail::find_zone, which keeps
// them past exit for threads still reading local time then.
LocalZone resolve_local_zone() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    const std::optional<std::string> name = detail::system_zone_name();
    const date::time_zone* zone = name ? detail::find_zone(*name) : nullptr;
    // No readable /etc/localtime: the C library would use UTC as well.
    if (zone == nullptr) return {utc_zone(), "Etc/UTC"};
    return {zone, *name};
  }
  std::string_view name(tz);
  if (name.empty()) return {utc_zone(), "Etc/UTC"};  // glibc reads an empty TZ as UTC
  if (name.front() == ':') name.remove_prefix(1);
  constexpr std::string_view ZONEINFO = "/usr/share/zoneinfo/";
  if (name.substr(0, ZONEINFO.size()) == ZONEINFO) name.remove_prefix(ZONEINFO.size());
  if (const date::time_zone* zone = detail::find_zone(name)) return {zone, std::string(name)};
  return {nullptr, std::string(tz)};
}

// glibc's localtime_r does not re-read TZ by itself; tzset() does, and the pair must not
// interleave with another thread's.
std::mutex& libc_tz_mutex() {
  static std::mutex mutex;
  return mutex;
}

seconds libc_offset_at(date::sys_seconds instant) {
  std::lock_guard lock(libc_tz_mutex());
  ::tzset();
  std::time_t t = static_cast<std::time_t>(instant.time_since_epoch().count());
  std::tm parts{};
  if (::localtime_r(&t, &parts) == nullptr) throw_out_of_range();
  return seconds{parts.tm_gmtoff};
}

seconds offset_at(const LocalZone& local, date::sys_seconds instant) {
  if (local.zone != nullptr) return local.zone->get_info(instant).offset;
  return libc_offset_at(instant);
}

// Solves wall = u + offset_at(u) for u the way Python's datetime does for fold=0: the
// earlier of two solutions, and for a skipped wall time the solution with the offset in
// force before the change.
seconds offset_of_wall(const LocalZone& local, date::sys_seconds wall) {
  constexpr seconds DAY{24 * 3600};
  auto wall_of = [&](date::sys_seconds u) { return u + offset_at(local, u); };
  const seconds a = offset_at(local, wall);
  const date::sys_seconds u1 = wall - a;
  const date::sys_seconds t1 = wall_of(u1);
  seconds b{};
  if (t1 == wall) {
    // One solution; an earlier one exists only if the offset a day before differs.
    const date::sys_seconds earlier = u1 - DAY;
    b = offset_at(local, earlier);
    if (a == b) return a;
  } else {
    b = t1 - u1;
  }
  const date::sys_seconds u2 = wall - b;
  if (wall_of(u2) == wall) return b;
  if (t1 == wall) return a;
  // In a gap: neither offset gives back the wall time; take the later instant (max(u1, u2)).
  return u1 > u2 ? a : b;
}

// ---------------------------------------------------------------------------------------------
// Writing.

struct Fields {
  int year, month, day, hour, minute, second, micro;
};

Fields split(microseconds since_epoch) {
  const auto days = std::chrono::floor<date::days>(since_epoch);
  const date::year_month_day ymd{date::sys_days{days}};
  const auto rest = since_epoch - days;
  const long long total = rest.count();
  return Fields{int(ymd.year()),
                int(unsigned(ymd.month())),
                int(unsigned(ymd.day())),
                int(total / 3'600'000'000LL),
                int(total / 60'000'000LL % 60),
                int(total / 1'000'000LL % 60),
                int(total % 1'000'000LL)};
}

// Writes `value` as exactly `width` digits, zero-padded. REQUIRES: 0 <= value < 10^width.
char* put_digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Timestamps are written on every stored row and every answer: digits are placed directly,
// which costs a fraction of a formatted print. Fields come from split(), so only the year can
// leave its width, and only for instants the checked range refuses.
std::string date_and_time(const Fields& f) {
  if (f.year < 0 || f.year > 9999) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return buffer;
  }
  char buffer[19];
  char* out = put_digits(buffer, f.year, 4);
  *out++ = '-';
  out = put_digits(out, f.month, 2);
  *out++ = '-';
  out = put_digits(out, f.day, 2);
  *out++ = 'T';
  out = put_digits(out, f.hour, 2);
  *out++ = ':';
  out = put_digits(out, f.minute, 2);
  *out++ = ':';
  put_digits(out, f.second, 2);
  return std::string(buffer, sizeof buffer);
}

// "." and the fraction of the second in `digits` (3 or 6) digits.
void append_fraction(std::string& text, int micro, int digits) {
  char buffer[7];
  buffer[0] = '.';
  put_digits(buffer + 1, digits == 3 ? micro / 1000 : micro, digits);
  text.append(buffer, static_cast<std::size_t>(digits) + 1);
}

std::string offset_text(seconds offset) {
  const char sign = offset < seconds::zero() ? '-' : '+';
  const long long total = offset < seconds::zero() ? -offset.count() : offset.count();
  char buffer[64];
  if (total % 60 == 0) {
    std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", sign, total / 3600, total / 60 % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld:%02lld", sign, total / 3600,
                  total / 60 % 60, total % 60);
  }
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Reading ISO-8601.

bool is_iso_digit(char c) { return c >= '0' && c <= '9'; }

// `count` digits at `pos` as a number, or -1.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_iso_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Monday of ISO week 1 is the Monday on or before January 4th.
std::optional<date::sys_days> iso_week_date(int year, int week, int weekday) {
  if (year < 1 || weekday < 1 || weekday > 7) return std::nullopt;
  const date::sys_days jan4{date::year{year} / 1 / 4};
  const date::sys_days week1 = jan4 - (date::weekday{jan4} - date::Monday);
  // A year has 53 weeks when it starts on a Thursday, or is a leap year starting on a Wednesday.
  const date::weekday jan1{date::sys_days{date::year{year} / 1 / 1}};
  const bool long_year =
      jan1 == date::Thursday || (jan1 == date::Wednesday && date::year{year}.is_leap());
  if (week < 1 || week > (long_year ? 53 : 52)) return std::nullopt;
  return week1 + date::days{(week - 1) * 7 + (weekday - 1)};
}

std::optional<date::sys_days> parse_date_part(std::string_view text) {
  if (text.size() < 7) return std::nullopt;
  const int year = digits_at(text, 0, 4);
  if (year < 1) return std::nullopt;
  const bool dashed = text[4] == '-';
  std::size_t pos = dashed ? 5 : 4;
  if (pos < text.size() && text[pos] == 'W') {
    // YYYY-Www[-D] or YYYYWww[D]
    const int week = digits_at(text, pos + 1, 2);
    if (week < 0) return std::nullopt;
    pos += 3;
    int weekday = 1;
    if (pos < text.size()) {
      if ((text[pos] == '-') != dashed) return std::nullopt;
      pos += dashed ? 1 : 0;
      weekday = digits_at(text, pos, 1);
      if (weekday < 0) return std::nullopt;
      pos += 1;
    }
    if (pos != text.size()) return std::nullopt;
    return iso_week_date(year, week, weekday);
  }
  // YYYY-MM-DD or YYYYMMDD
  const int month = digits_at(text, pos, 2);
  pos += 2;
  if (month < 0 || pos >= text.size() || (text[pos] == '-') != dashed) return std::nullopt;
  pos += dashed ? 1 : 0;
  const int day = digits_at(text, pos, 2);
  if (day < 0 || pos + 2 != text.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month(unsigned(month)),
                                 date::day(unsigned(day))};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

struct ClockReading {
  int hour = 0, minute = 0, second = 0, micro = 0;
};

// hh[[:]mm[[:]ss[(.|,)f+]]], the colons used everywhere or nowhere.
std::optional<ClockReading> parse_clock(std::string_view text, bool allow_fraction) {
  ClockReading reading;
  int* parts[] = {&reading.hour, &reading.minute, &reading.second};
  std::size_t pos = 0;
  bool colons = false;
  for (int i = 0; i < 3; ++i) {
    const int value = digits_at(text, pos, 2);
    if (value < 0) return std::nullopt;
    *parts[i] = value;
    pos += 2;
    if (pos == text.size() || i == 2) break;
    if (i == 0) colons = text[pos] == ':';
    if (colons) {
      if (text[pos] != ':') return std::nullopt;
      ++pos;
    }
  }
  if (pos < text.size()) {
    if (!allow_fraction || (text[pos] != '.' && text[pos] != ',')) return std::nullopt;
    ++pos;
    if (pos == text.size()) return std::nullopt;
    int scale = 100000;
    for (; pos < text.size(); ++pos) {
      if (!is_iso_digit(text[pos])) return std::nullopt;
      reading.micro += (text[pos] - '0') * scale;  // past the sixth digit scale is 0
      scale /= 10;
    }
  }
  return reading;
}

struct TimeOfDay {
  microseconds since_midnight;
  std::optional<seconds> utc_offset;
};

std::optional<TimeOfDay> parse_time_part(std::string_view text) {
  const std::size_t zone_at = text.find_first_of("+-Z");
  const auto clock = parse_clock(text.substr(0, zone_at), true);
  if (!clock || clock->hour > 23 || clock->minute > 59 || clock->second > 59) return std::nullopt;
  TimeOfDay result{std::chrono::hours{clock->hour} + std::chrono::minutes{clock->minute} +
                       seconds{clock->second} + microseconds{clock->micro},
                   std::nullopt};
  if (zone_at == std::string_view::npos) return result;
  const std::string_view zone = text.substr(zone_at);
  if (zone == "Z") {
    result.utc_offset = seconds::zero();
    return result;
  }
  if (zone[0] == 'Z') return std::nullopt;
  const std::string_view amount = zone.substr(1);
  if (amount.size() != 2 && amount.size() != 4 && amount.size() != 5 && amount.size() != 6 &&
      amount.size() != 8) {
    return std::nullopt;
  }
  const auto offset = parse_clock(amount, false);
  if (!offset || offset->hour > 23 || offset->minute > 59 || offset->second > 59) {
    return std::nullopt;
  }
  const seconds size = std::chrono::hours{offset->hour} + std::chrono::minutes{offset->minute} +
                       seconds{offset->second};
  result.utc_offset = zone[0] == '-' ? -size : size;
  return result;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string local_zone_name() { return resolve_local_zone().name; }

LocalDateTime to_local(UtcTime instant) {
  checked(instant.time_since_epoch());
  const LocalZone local = resolve_local_zone();
  const seconds offset =
      offset_at(local, std::chrono::floor<seconds>(date::sys_time<microseconds>{instant}));
  return {LocalTime{checked(instant.time_since_epoch() + offset)}, offset};
}

seconds local_utc_offset(LocalTime wall) {
  const LocalZone local = resolve_local_zone();
  return offset_of_wall(local,
                        date::sys_seconds{std::chrono::floor<seconds>(wall.time_since_epoch())});
}

UtcTime local_to_utc(LocalTime wall) {
  return UtcTime{checked(wall.time_since_epoch() - local_utc_offset(wall))};
}

UtcTime ParsedDateTime::to_utc() const {
  if (!utc_offset) return local_to_utc(local);
  return UtcTime{checked(local.time_since_epoch() - *utc_offset)};
}

std::optional<ParsedDateTime> parse_iso8601(std::string_view text) {
  if (text.size() < 7 || !is_ascii(text)) return std::nullopt;
  const std::size_t separator = text.find_first_of("T ");
  const auto day = parse_date_part(text.substr(0, separator));
  if (!day) return std::nullopt;
  ParsedDateTime result{LocalTime{day->time_since_epoch()}, std::nullopt, true};
  if (separator != std::string_view::npos) {
    const auto time = parse_time_part(text.substr(separator + 1));
    if (!time) return std::nullopt;
    result.local += time->since_midnight;
    result.utc_offset = time->utc_offset;
    result.date_only = false;
  }
  if (!in_range(result.local.time_since_epoch())) return std::nullopt;
  return result;
}

namespace {

// date's readers of seconds and of UTC offsets go on with a value they never set when the
// text is unreadable there: seconds without a digit are converted from an unset number, and
// an offset of "-" without digits is negated from its "no offset" mark, both undefined
// behaviour. So each such field must start readably; the text up to it is read with the
// pattern up to it, and a text that fails before that point fails the whole reading anyway.
struct FieldStart {
  std::string_view directive;
  // Whether the field can be read from `next`, the (up to three) characters where it starts.
  bool (*readable)(std::string_view next);
};

// Whether a leading minus sign is followed by `digits` digits (true when there is none).
bool minus_has_digits(std::string_view next, std::size_t digits) {
  if (next.empty() || next[0] != '-') return true;
  return next.size() > digits && std::all_of(next.begin() + 1, next.begin() + 1 + digits, is_iso_digit);
}

constexpr FieldStart CHECKED_FIELDS[] = {
    {"%S", [](std::string_view next) { return !next.empty() && (is_iso_digit(next[0]) || next[0] == '.'); }},
    // %z reads a sign and exactly two hour digits; %Ez and %Oz one or two.
    {"%z", [](std::string_view next) { return minus_has_digits(next, 2); }},
    {"%Ez", [](std::string_view next) { return minus_has_digits(next, 1); }},
    {"%Oz", [](std::string_view next) { return minus_has_digits(next, 1); }},
};

// `Precision`: that of the reading itself, which decides how many digits %S takes.
template <class Precision>
bool fields_start_readably(std::string_view text, const std::string& pattern) {
  for (const FieldStart& field : CHECKED_FIELDS) {
    for (std::size_t at = pattern.find(field.directive); at != std::string::npos;
         at = pattern.find(field.directive, at + field.directive.size())) {
      std::istringstream in{std::string(text)};
      date::fields<Precision> before;
      date::from_stream(in, pattern.substr(0, at).c_str(), before);
      if (in.fail()) return false;
      char next[3];
      in.read(next, sizeof next);
      if (!field.readable(std::string_view(next, static_cast<std::size_t>(in.gcount())))) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<ParsedDateTime> parse_datetime(std::string_view text, std::string_view format) {
  // date::parse reads a fraction with %S itself when the time point is finer than seconds;
  // without "%S.%f" a fraction must not match, as with strptime.
  std::string pattern(format);
  // %T is %H:%M:%S, spelled out so its seconds are checked like any other; the locale forms
  // that read seconds inside (%c, %r, %X) are not offered.
  for (std::size_t at = pattern.find("%T"); at != std::string::npos; at = pattern.find("%T", at)) {
    pattern.replace(at, 2, "%H:%M:%S");
  }
  for (const char* refused : {"%c", "%r", "%X", "%Ec", "%EX"}) {
    if (pattern.find(refused) != std::string::npos) return std::nullopt;
  }
  bool fraction = false;
  if (const auto at = pattern.find("%S.%f"); at != std::string::npos) {
    pattern.replace(at, 5, "%S");
    fraction = true;
  }
  if (pattern.find("%f") != std::string::npos) return std::nullopt;
  const bool readable = fraction ? fields_start_readably<microseconds>(text, pattern)
                                 : fields_start_readably<seconds>(text, pattern);
  if (!readable) return std::nullopt;

  std::istringstream in{std::string(text)};
  constexpr std::chrono::minutes NO_OFFSET = std::chrono::minutes::min();
  std::chrono::minutes offset = NO_OFFSET;
  microseconds since_epoch{};
  if (fraction) {
    date::local_time<microseconds> parsed;
    date::from_stream(in, pattern.c_str(), parsed, static_cast<std::string*>(nullptr), &offset);
    since_epoch = parsed.time_since_epoch();
  } else {
    date::local_seconds parsed;
    date::from_stream(in, pattern.c_str(), parsed, static_cast<std::string*>(nullptr), &offset);
    since_epoch = parsed.time_since_epoch();
  }
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  if (!in_range(since_epoch)) return std::nullopt;
  ParsedDateTime result{LocalTime{since_epoch}, std::nullopt, false};
  if (offset != NO_OFFSET) result.utc_offset = offset;
  return result;
}

std::string format_iso_z(UtcTime instant, int fraction_digits) {
  if (fraction_digits != 0 && fraction_digits != 3 && fraction_digits != 6) {
    throw ValueError("fraction_digits must be 0, 3 or 6");
  }
  const Fields f = split(checked(instant.time_since_epoch()));
  std::string text = date_and_time(f);
  if (fraction_digits > 0) append_fraction(text, f.micro, fraction_digits);
  text += 'Z';
  return text;
}

std::string isoformat(LocalTime wall, std::optional<seconds> utc_offset) {
  const Fields f = split(checked(wall.time_since_epoch()));
  std::string text = date_and_time(f);
  if (f.micro != 0) append_fraction(text, f.micro, 6);
  if (utc_offset) text += offset_text(*utc_offset);
  return text;
}

std::string isoformat(const LocalDateTime& local) { return isoformat(local.time, local.utc_offset); }

std::string isoformat_utc(UtcTime instant) {
  return isoformat(LocalTime{instant.time_since_epoch()}, seconds::zero());
}

namespace {

// The number written by `count` digits from `from`; -1 when one is not a digit.
int isoformat_utc_digits(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<UtcTime> parse_isoformat_utc(std::string_view text) {
  if (text.size() != 25 && text.size() != 32) return std::nullopt;
  if (!text.ends_with("+00:00") || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || (text.size() == 32 && text[19] != '.')) {
    return std::nullopt;
  }
  const int year = isoformat_utc_digits(text, 0, 4);
  const int month = isoformat_utc_digits(text, 5, 2);
  const int day = isoformat_utc_digits(text, 8, 2);
  const int hour = isoformat_utc_digits(text, 11, 2);
  const int minute = isoformat_utc_digits(text, 14, 2);
  const int second = isoformat_utc_digits(text, 17, 2);
  const int micros = text.size() == 32 ? isoformat_utc_digits(text, 20, 6) : 0;
  if (year < 1 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59 || micros < 0) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return UtcTime{std::chrono::sys_days{date}.time_since_epoch() + std::chrono::hours(hour) +
                 std::chrono::minutes(minute) + std::chrono::seconds(second) + std::chrono::microseconds(micros)};
}

}  // namespace host
