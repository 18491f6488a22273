// Text forms of stored values shared by the SQL engines. Do not include directly.
#pragma once

#include <string>
#include <string_view>

#include "host/clock.hpp"

namespace vesk_datastore::detail {

// "2026-01-02 03:04:05.000006": UTC without a zone, fixed width, so text order is time order.
std::string format_time(host::UtcTime instant);
// Reads "YYYY-MM-DD HH:MM:SS[.ffffff]" (a "T" separator accepted). Throws host::ValueError.
host::UtcTime parse_time(std::string_view text);

// A double written so that reading it back gives the same double.
std::string format_double(double value);

}  // namespace vesk_datastore::detail
