// The engine's filter language: a fuzzed JSON document is compiled as a filter and matched
// against payloads. The input is either {"filter": <tree>, "payloads": [<payload>...]} or a
// bare tree, which is matched against a few fixed payloads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/pyjson.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "support/guard.hpp"

namespace {

using host::Json;

const Json& fixed_payloads() {
  static const Json payloads = Json::array({
      {{"data", "Likes green TEA"}, {"user_id", "u1"}, {"agent_id", "a1"}, {"role", "user"},
       {"created_at", "2025-01-02T03:04:05Z"}, {"score", 3}, {"tags", {"food", "drink"}}},
      {{"data", "Plays chess"}, {"user_id", "u2"}, {"is_important", true}, {"score", 2.5}, {"empty", nullptr}},
      Json::object(),
  });
  return payloads;
}

void compile_and_match(const Json& document) {
  const bool wrapped = document.is_object() && document.contains("filter");
  const Json& tree = wrapped ? document["filter"] : document;
  const mem0::Filter filter = mem0::Filter::compile(tree);
  filter.is_empty();
  filter.required_identity();
  const Json& given = wrapped && document.contains("payloads") ? document["payloads"] : Json();
  for (const Json& payload : given.is_array() ? given : fixed_payloads()) filter.matches(payload);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::initialise_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk_fuzz::expect_library_errors_only([&] { compile_and_match(host::json_loads(vesk_fuzz::text_of(data, size))); });
  return 0;
}
