// Time texts from callers and stored rows: the ISO-8601 reader, the fixed-pattern reader and
// the caller time converter, read in zones with and without clock changes. The converter's
// answer must keep its one format: 20 characters of UTC that read back as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/time.hpp"
#include "support/guard.hpp"
#include "vesk_memory/clients/utils.hpp"

namespace {

// UTC; a zone with yearly clock changes; one whose summer shift is 30 minutes.
constexpr const char* ZONES[] = {"UTC", "America/New_York", "Australia/Lord_Howe"};

constexpr const char* PATTERNS[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f%z", "%Y-%m-%dT%H:%M:%S%Ez", "%Y-%m-%d"};

void read_iso(const std::string& text) {
  const auto parsed = host::parse_iso8601(text);
  if (!parsed) return;
  host::format_iso_z(parsed->to_utc(), 6);
  host::isoformat(parsed->local, parsed->utc_offset);
}

void read_patterns(const std::string& text) {
  for (const char* pattern : PATTERNS) {
    if (const auto parsed = host::parse_datetime(text, pattern)) host::format_iso_z(parsed->to_utc(), 3);
  }
}

void convert(const std::string& text) {
  for (const bool is_end_time : {false, true}) {
    const std::optional<std::string> utc = vesk_memory::clients::convert_to_utc_iso(text, is_end_time);
    if (!utc) continue;
    const auto again = host::parse_iso8601(*utc);
    if (utc->size() != 20 || utc->back() != 'Z' || !again || host::format_iso_z(again->to_utc()) != *utc) {
      vesk_fuzz::report_finding("convert_to_utc_iso answered outside its format", *utc);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::initialise_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vesk_fuzz::text_of(data, size));
  for (const char* zone : ZONES) {
    setenv("TZ", zone, 1);
    vesk_fuzz::expect_library_errors_only([&] { read_iso(text); });
    vesk_fuzz::expect_library_errors_only([&] { read_patterns(text); });
    vesk_fuzz::expect_library_errors_only([&] { convert(text); });
  }
  return 0;
}
