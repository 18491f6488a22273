// host::json_dumps on the body of a memory-service add: a few chat messages, the default
// extraction instruction carried under two keys, metadata and identifiers; once with
// ensure_ascii (the HTTP road's setting) and once without. A second body holds non-ASCII
// text and escapes, so the escaping path is timed too.
#include <benchmark/benchmark.h>

#include <string>

#include "host/json.hpp"
#include "host/pyjson.hpp"

namespace {

using host::Json;

// About the size and shape of the default extraction instruction: lines, bullets, quotes.
std::string instruction() {
  std::string text = "\n<ROLE>\nYou are a memory extraction assistant.\n</ROLE>\n\n<EXCLUSIONS>\n";
  for (int i = 0; i < 10; ++i) {
    text += "* Non-useful preferences or temporary states (e.g. \"I'm tired right now\", \"Feeling a bit "
            "anxious\")\n";
  }
  return text + "</EXCLUSIONS>\n";
}

Json add_body(const std::string& message) {
  const std::string prompt = instruction();
  return Json{{"messages",
               {{{"role", "user"}, {"content", message}},
                {{"role", "assistant"}, {"content", "Noted: " + message}}}},
              {"version", "v2"},
              {"output_format", "v1.1"},
              {"infer", true},
              {"prompt", prompt},
              {"async_mode", false},
              {"custom_instructions", prompt},
              {"metadata", {{"source", "bob"}, {"target", "concierge"}, {"is_important", false}}},
              {"user_id", "bob"}};
}

void BM_JsonDumps(benchmark::State& state, Json body, bool ensure_ascii) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = host::json_dumps(body, {.ensure_ascii = ensure_ascii});
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK_CAPTURE(BM_JsonDumps, ascii_body_ensure_ascii, add_body("Bob drinks black tea every morning"), true);
BENCHMARK_CAPTURE(BM_JsonDumps, ascii_body_utf8, add_body("Bob drinks black tea every morning"), false);
BENCHMARK_CAPTURE(BM_JsonDumps, escaped_body_ensure_ascii,
                  add_body("Bob \"drinks\" th\xc3\xa9 noir \xe2\x98\x95\nin K\xc3\xb8""benhavn \xf0\x9f\x98\x80\t!"), true);
BENCHMARK_CAPTURE(BM_JsonDumps, escaped_body_utf8,
                  add_body("Bob \"drinks\" th\xc3\xa9 noir \xe2\x98\x95\nin K\xc3\xb8""benhavn \xf0\x9f\x98\x80\t!"), false);

}  // namespace
