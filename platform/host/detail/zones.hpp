// Internal to platform/host; do not include directly.
//
// The time zones host/time reads, by IANA name, each loaded once and kept for the rest of the
// process:
//
//   const date::time_zone* zone = host::detail::find_zone("Europe/Lisbon");
//   if (zone != nullptr) offset = zone->get_info(instant).offset;
//
// NOTE: the date library keeps its own database in a function-local static that exit
// destroys, while detached threads (maintenance schedulers) may still read local time for a
// moment. These zones are never destroyed, so such a late read still finds them; only the
// first read of a zone touches the library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace host::detail {

// The zone of the tz database named exactly `name`, ready to answer get_info() without
// reading files again; nullptr when the database names no such zone or its file cannot be
// read. Thread-safe; the pointer stays valid until the process ends.
const date::time_zone* find_zone(std::string_view name);

// The name of the zone /etc/localtime selects (its link target under a "zoneinfo" folder,
// else the name in /etc/timezone), when the tz database knows it; nothing otherwise.
std::optional<std::string> system_zone_name();

}  // namespace host::detail
