#include "vesk_memory/clients/mem0/http/mem0_json_body.hpp"

#include <algorithm>

#include "host/pyjson.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

const host::DumpsOptions& body_dump_options() {
  static const host::DumpsOptions options{.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS};
  return options;
}

bool is_reused_text(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().size() >= MEM0_REUSED_TEXT_MIN;
}

// The written form of the long text this thread wrote last.
struct LastLongText {
  std::string text;
  std::string written;
};

const std::string& written_long_text(const std::string& text) {
  thread_local LastLongText last;
  if (last.written.empty() || last.text != text) {
    std::string written = host::json_dumps(Json(text), body_dump_options());
    last.text = text;
    last.written = std::move(written);
  }
  return last.written;
}

}  // namespace

std::string mem0_json_body(const Json& body) {
  if (!body.is_object()) return host::json_dumps(body, body_dump_options());
  const Json::object_t& entries = body.get_ref<const Json::object_t&>();
  if (std::none_of(entries.begin(), entries.end(), [](const auto& entry) { return is_reused_text(entry.second); }))
    return host::json_dumps(body, body_dump_options());
  // Entry by entry, in the mapping's order, as the whole mapping would be written.
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ',';
    first = false;
    out += host::json_dumps(Json(key), body_dump_options());
    out += ':';
    out += is_reused_text(value) ? written_long_text(value.get_ref<const std::string&>())
                                 : host::json_dumps(value, body_dump_options());
  }
  out += '}';
  return out;
}

}  // namespace vesk_memory::clients
