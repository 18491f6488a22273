/*
 * Turns a request body into JSON text by passing it to host::json_dumps with one fixed set of
 * options.
 */
#include "vesk_memory/clients/mem0/http/mem0_json_body.hpp"

#include <string_view>

#include "host/pyjson.hpp"
#include "host/reused_json_text.hpp"

namespace vesk_memory::clients {

std::string mem0_json_body(const host::Json& body) {
  // Built once, on the first call, then shared read-only by every thread, so concurrent calls need
  // no lock around it.
  static const host::DumpsOptions options{.ensure_ascii = false,
                                          .separators = host::COMPACT_SEPARATORS,
                                          .allow_nan = false,
                                          .written_text = host::reused_json_text,
                                          .reused_text_min = host::REUSED_JSON_TEXT_MIN};
  return host::json_dumps(body, options);
}

}  // namespace vesk_memory::clients
