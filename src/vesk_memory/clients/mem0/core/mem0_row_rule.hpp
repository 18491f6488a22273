// The one rule for the rows of a page a memory service or a store answers: a row the library
// can read is a mapping with an id (a whole number, or a text that is not empty or blank). Any
// other row (a number, a null, a text, a mapping without its id or with an id naming nothing)
// is dropped with the warning
//   "memory_row_dropped source=<what answered> position=<0-based place> cause=<why>"
// and the rest of the page is kept: one stray entry never costs the caller the other rows.
//
//   host::Json rows = keep_readable_rows(std::move(page), "Mem0 retrieve answer", *logger);
//   if (std::optional<std::string> cause = memory_row_defect(hit, "_id")) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "vesk_core/logging.hpp"

namespace vesk_memory::clients {

// Why `row` is no readable row (its id under `id_key`), or nothing when it is one.
std::optional<std::string> memory_row_defect(const host::Json& row, std::string_view id_key = "id");

// Writes the drop line for the row at `position` of `source`'s page.
void report_dropped_row(vesk_core::Logger& logger, std::string_view source, std::size_t position,
                        std::string_view cause);

// `rows` (a list) without its unreadable rows, in order; each dropped row logged. Anything but
// a list is returned as given.
host::Json keep_readable_rows(host::Json rows, std::string_view source, vesk_core::Logger& logger,
                              std::string_view id_key = "id");

}  // namespace vesk_memory::clients
