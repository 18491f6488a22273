#include "mem0/memory/item.hpp"

#include <chrono>
#include <string_view>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/time.hpp"

namespace mem0 {
namespace {

host::Json optional_json(const std::optional<std::string>& text) {
  return text ? host::Json(*text) : host::Json(nullptr);
}

int number_at(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Whether `text` is already what normalising gives: "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" naming
// a real date and time, with a fraction only when it is not zero. Stored rows hold such texts,
// so reads skip the parse and the re-formatting.
bool is_normalized_utc(std::string_view text) {
  constexpr std::string_view UTC_SUFFIX = "+00:00";
  if (text.size() != 25 && text.size() != 32) return false;
  if (text.substr(text.size() - UTC_SUFFIX.size()) != UTC_SUFFIX) return false;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  const int year = number_at(text, 0, 4);
  const int month = number_at(text, 5, 2);
  const int day = number_at(text, 8, 2);
  const int hour = number_at(text, 11, 2);
  const int minute = number_at(text, 14, 2);
  const int second = number_at(text, 17, 2);
  if (year < 1 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return false;
  if (text.size() == 25) return true;
  return text[19] == '.' && number_at(text, 20, 6) > 0;
}

}  // namespace

host::Json MemoryItem::model_dump(bool include_score) const {
  host::Json dumped = host::Json::object();
  dumped["id"] = id;
  dumped["memory"] = memory;
  dumped["hash"] = optional_json(hash);
  dumped["metadata"] = metadata;
  if (include_score) dumped["score"] = score ? host::Json(*score) : host::Json(nullptr);
  dumped["created_at"] = optional_json(created_at);
  dumped["updated_at"] = optional_json(updated_at);
  return dumped;
}

std::optional<std::string> _normalize_iso_timestamp_to_utc(const host::Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return host::py_str(value);
  const auto& text = value.get_ref<const std::string&>();
  if (is_normalized_utc(text)) return text;
  const auto parsed = host::parse_iso8601(text);
  if (!parsed) return text;
  try {
    return host::isoformat_utc(parsed->aware() ? parsed->to_utc() : parsed->wall_as_utc());
  } catch (const host::OverflowError&) {
    return text;  // representable as written, not once moved to UTC (year 1 or 9999 edges)
  }
}

}  // namespace mem0
