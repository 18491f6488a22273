#include "mem0/memory/item.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/time.hpp"

namespace mem0 {
namespace {

host::Json optional_json(const std::optional<std::string>& text) {
  return text ? host::Json(*text) : host::Json(nullptr);
}

// Whether `text` is already what normalising gives: the form isoformat_utc() writes, with a
// fraction only when it is not zero. Stored rows hold such texts, so reads skip the parse and
// the re-formatting.
bool is_normalized_utc(std::string_view text) {
  return host::parse_isoformat_utc(text) && (text.size() == 25 || text.substr(20, 6) != "000000");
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

host::Json normalized_iso_timestamp_json(host::Json&& value) {
  if (value.is_string() && is_normalized_utc(value.get_ref<const std::string&>())) return std::move(value);
  std::optional<std::string> text = _normalize_iso_timestamp_to_utc(std::as_const(value));
  return text ? host::Json(std::move(*text)) : host::Json(nullptr);
}

}  // namespace mem0
