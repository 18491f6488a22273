#include "vesk_memory/utils/caller_json.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "host/text.hpp"

namespace vesk_memory::utils {
namespace {

using host::Json;

// One mapping or list being walked, and the child under way.
struct JsonWalkFrame {
  const Json* container;
  std::size_t next = 0;     // the child to visit next
  std::size_t current = 0;  // the child under way (valid once next > 0)
};

std::size_t child_count(const Json& container) { return container.size(); }

// The path of the child under way in each of `frames`, outermost first: only for a report.
std::string path_of(const std::vector<JsonWalkFrame>& frames, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    const JsonWalkFrame& frame = frames[i];
    if (frame.container->is_object()) {
      if (!path.empty()) path += '.';
      path += frame.container->get_ref<const Json::object_t&>().data()[frame.current].first;
    } else {
      path += '[' + std::to_string(frame.current) + ']';
    }
  }
  return path;
}

}  // namespace

std::optional<CallerJsonDefect> first_caller_json_defect(const Json& value, const CallerJsonRules& rules) {
  using Kind = CallerJsonDefect::Kind;
  std::vector<JsonWalkFrame> frames;
  // Checks one value whose place is the child under way of every frame; a container becomes
  // the innermost frame.
  const auto visit = [&](const Json& item) -> std::optional<CallerJsonDefect> {
    if (item.is_string()) {
      if (!host::is_valid_utf8(item.get_ref<const std::string&>()))
        return CallerJsonDefect{.kind = Kind::invalid_utf8_text, .path = path_of(frames, frames.size())};
    } else if (item.is_number_unsigned()) {
      if (rules.finite_numbers && item.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return CallerJsonDefect{.kind = Kind::integer_out_of_range, .path = path_of(frames, frames.size())};
    } else if (item.is_number_float()) {
      if (rules.finite_numbers && !std::isfinite(item.get<double>()))
        return CallerJsonDefect{.kind = Kind::non_finite_number, .path = path_of(frames, frames.size())};
    } else if (item.is_object() || item.is_array()) {
      if (frames.size() == MAX_CALLER_JSON_DEPTH)
        return CallerJsonDefect{.kind = Kind::too_deep, .path = path_of(frames, frames.size())};
      frames.push_back(JsonWalkFrame{&item});
    }
    return std::nullopt;
  };

  if (auto defect = visit(value)) return defect;
  while (!frames.empty()) {
    JsonWalkFrame& top = frames.back();
    if (top.next == child_count(*top.container)) {
      frames.pop_back();
      continue;
    }
    top.current = top.next++;
    if (top.container->is_array()) {
      // `top` may move when visit() pushes: nothing of it is used after.
      if (auto defect = visit((*top.container)[top.current])) return defect;
      continue;
    }
    const auto& [key, item] = top.container->get_ref<const Json::object_t&>().data()[top.current];
    if (!host::is_valid_utf8(key)) {
      return CallerJsonDefect{
          .kind = Kind::invalid_utf8_key, .path = path_of(frames, frames.size() - 1), .key_position = top.current};
    }
    if (auto defect = visit(item)) return defect;
  }
  return std::nullopt;
}

const char* caller_json_kind(const host::Json& value) {
  switch (value.type()) {
    case host::Json::value_t::null: return "null";
    case host::Json::value_t::object: return "mapping";
    case host::Json::value_t::array: return "list";
    case host::Json::value_t::string: return "text";
    case host::Json::value_t::boolean: return "boolean";
    case host::Json::value_t::number_integer:
    case host::Json::value_t::number_unsigned:
    case host::Json::value_t::number_float: return "number";
    case host::Json::value_t::binary: return "binary value";
    default: return "value";
  }
}

}  // namespace vesk_memory::utils
