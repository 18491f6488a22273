#include "mem0/memory/item.hpp"

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/time.hpp"

namespace mem0 {
namespace {

host::Json optional_json(const std::optional<std::string>& text) {
  return text ? host::Json(*text) : host::Json(nullptr);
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
  const auto parsed = host::parse_iso8601(text);
  if (!parsed) return text;
  try {
    return host::isoformat_utc(parsed->aware() ? parsed->to_utc() : parsed->wall_as_utc());
  } catch (const host::OverflowError&) {
    return text;  // representable as written, not once moved to UTC (year 1 or 9999 edges)
  }
}

}  // namespace mem0
