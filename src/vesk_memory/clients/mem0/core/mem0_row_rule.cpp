/*
 * Decides which rows of an answered page can be used, by the kind and content of their id alone.
 * The page filter asks the defect check about each row in turn, moves the good ones into a new
 * list and logs the others with the returned cause. No state is kept between calls.
 */
#include "vesk_memory/clients/mem0/core/mem0_row_rule.hpp"

#include <utility>

#include "host/pyjson.hpp"
#include "host/text.hpp"

namespace vesk_memory::clients {

std::optional<std::string> memory_row_defect(const host::Json& row, std::string_view id_key) {
  if (!row.is_object()) return std::string(host::py_type_name(row)) + ", not a mapping";
  const auto id = row.find(std::string(id_key));
  if (id == row.end() || id->is_null()) return "no '" + std::string(id_key) + "'";
  if (!id->is_string() && !id->is_number_integer())
    return "'" + std::string(id_key) + "' is " + std::string(host::py_type_name(*id));
  // An id that names nothing: no memory can be read, changed or deleted by it.
  if (id->is_string()) {
    // The text is judged without being trimmed: "  " is refused as blank, while " a " passes and
    // keeps its spaces.
    const std::string& text = id->get_ref<const std::string&>();
    if (text.empty()) return "'" + std::string(id_key) + "' is empty";
    if (host::py_strip_view(text).empty()) return "'" + std::string(id_key) + "' is blank";
  }
  return std::nullopt;
}

void report_dropped_row(vesk_core::Logger& logger, std::string_view source, std::size_t position,
                        std::string_view cause) {
  logger.warning("memory_row_dropped source=%s position=%s cause=%s", source, position, cause);
}

host::Json keep_readable_rows(host::Json rows, std::string_view source, vesk_core::Logger& logger,
                              std::string_view id_key) {
  if (!rows.is_array()) return rows;
  host::Json kept = host::Json::array();
  kept.get_ref<host::Json::array_t&>().reserve(rows.size());
  std::size_t position = 0;
  for (host::Json& row : rows) {
    if (std::optional<std::string> cause = memory_row_defect(row, id_key)) {
      report_dropped_row(logger, source, position, *cause);
    } else {
      kept.push_back(std::move(row));
    }
    // Dropped rows count too, so the logged position is the place in the incoming page: for [row,
    // 7, row] the 7 is logged at position 1.
    ++position;
  }
  return kept;
}

}  // namespace vesk_memory::clients
