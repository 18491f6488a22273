#include "vesk_memory/clients/mem0/http/mem0_json_body.hpp"

#include <string_view>

#include "host/pyjson.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

// The long text this thread wrote last, and its written form.
struct LastLongText {
  std::string text;
  std::string written;
};

const host::DumpsOptions& plain_body_options() {
  static const host::DumpsOptions options{.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS};
  return options;
}

const std::string* written_long_text(std::string_view text) {
  thread_local LastLongText last;
  if (last.written.empty() || last.text != text) {
    std::string written = host::json_dumps(Json(text), plain_body_options());
    last.text = text;
    last.written = std::move(written);
  }
  return &last.written;
}

}  // namespace

std::string mem0_json_body(const Json& body) {
  static const host::DumpsOptions options{.ensure_ascii = false,
                                          .separators = host::COMPACT_SEPARATORS,
                                          .written_text = written_long_text,
                                          .reused_text_min = MEM0_REUSED_TEXT_MIN};
  return host::json_dumps(body, options);
}

}  // namespace vesk_memory::clients
