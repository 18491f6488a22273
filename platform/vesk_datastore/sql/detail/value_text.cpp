/*
 * Writes times and doubles as text and reads times back. parse_time moves one cursor through the
 * text: read_digits and expect advance it only on a match, and the chain stops at the first
 * mismatch. Syntax, fraction and calendar failures all end in the same ValueError.
 */
#include "vesk_datastore/sql/detail/value_text.hpp"

#include <date/date.h>

#include <cctype>
#include <cstdio>

#include "host/errors.hpp"

namespace vesk_datastore::detail {

namespace {

// Reads exactly `width` digits at `pos`; false when they are not there.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // isdigit is undefined for negative values, hence the cast to unsigned char.
    const char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view chars) {
  if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_time(host::UtcTime instant) { return date::format("%F %T", instant); }

host::UtcTime parse_time(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // PostgreSQL leaves out trailing zeros of the fraction, and the whole fraction when zero.
  const bool ok = read_digits(text, pos, 4, year) && expect(text, pos, "-") &&
                  read_digits(text, pos, 2, month) && expect(text, pos, "-") &&
                  read_digits(text, pos, 2, day) && expect(text, pos, " T") &&
                  read_digits(text, pos, 2, hour) && expect(text, pos, ":") &&
                  read_digits(text, pos, 2, minute) && expect(text, pos, ":") &&
                  read_digits(text, pos, 2, second);
  long micros = 0;
  bool fraction_ok = true;
  if (ok && pos < text.size()) {
    // Needs a dot and one to six digits: "." alone, a seventh digit or a zone suffix such as "+00"
    // is refused.
    fraction_ok = text[pos++] == '.' && pos < text.size() && text.size() - pos <= 6;
    // The first digit counts 100000 microseconds: ".5" gives 500000 and ".000006" gives 6.
    int scale = 100000;
    for (; fraction_ok && pos < text.size(); ++pos, scale /= 10) {
      if (!std::isdigit(static_cast<unsigned char>(text[pos]))) fraction_ok = false;
      else micros += (text[pos] - '0') * scale;
    }
  }
  const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  // ok() refuses dates such as 2026-02-30. Second 60 passes and rolls over: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!ok || !fraction_ok || !ymd.ok() || hour > 23 || minute > 59 || second > 60) {
    throw host::ValueError("Invalid stored time: '" + std::string(text) + "'");
  }
  return date::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::microseconds(micros);
}

std::string format_double(double value) {
  char buffer[32];
  // 17 significant digits identify any finite double; the longest such text, 24 characters, fits
  // the buffer.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

}  // namespace vesk_datastore::detail
