// The memory-service request body is the text the HTTP client would write for it.
#include "vesk_memory/clients/mem0/http/mem0_json_body.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/reused_json_text.hpp"

namespace vesk_memory::clients {
namespace mem0_json_body_test {
namespace {

using host::Json;

// The expected text: non-ASCII characters stay as they are, the separators are the compact ones,
// and NaN or an infinity raises instead of being written.
std::string as_client_writes(const Json& body) {
  return host::json_dumps(body, {.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS, .allow_nan = false});
}

// Repeats whole units until the text has at least `at_least` bytes, so it can run over: a 2-byte
// unit with a minimum of 5 gives 6 bytes. The unit must not be empty, or the loop never ends.
std::string long_text(const std::string& unit, std::size_t at_least = host::REUSED_JSON_TEXT_MIN) {
  std::string text;
  while (text.size() < at_least) text += unit;
  return text;
}

// Neighbouring bodies share, swap or slightly change long texts, so a text kept from one body and
// wrongly used for the next would show. Two lengths sit one byte below and exactly at
// REUSED_JSON_TEXT_MIN, and `prompt + "!"` differs from `prompt` by its last byte alone.
std::vector<Json> bodies() {
  const std::string prompt = long_text("Extract facts.\n\t\"quoted\" \\ é ✓ \x01 ");
  const std::string other = long_text("Another prompt; ");
  return {
      Json{{"query", "tea"}, {"top_k", 5}, {"filters", {{"AND", {{{"user_id", "u"}}}}}}},
      Json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"prompt", prompt}, {"infer", true}},
      Json{{"prompt", prompt}, {"messages", Json::array()}, {"again", prompt}, {"other", other}},
      Json{{"other", other}, {"prompt", prompt}},
      Json{{"short", std::string(host::REUSED_JSON_TEXT_MIN - 1, 'x')}, {"exact", std::string(host::REUSED_JSON_TEXT_MIN, 'y')}},
      Json{{"stray", long_text("\xff\xfe bytes ")}, {"small", 1e-300}},
      Json{{"text", prompt + "!"}, {"n", nullptr}},
      Json{{"nested", {{"prompt", prompt}}}, {"list", {prompt, 1}}},
      Json::object(),
      Json::array({prompt, prompt}),
      Json(prompt),
      Json(nullptr),
  };
}

// Over bodies that reuse, switch and alter long texts, one after another and on a fresh thread.
TEST(Mem0JsonBody, IsTheTextTheClientWritesForTheBody) {
  const std::vector<Json> all = bodies();
  // In the second round the long texts have all been through the function before.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(mem0_json_body(all[i]), as_client_writes(all[i]));
    }
  }
  // Going backwards gives the bodies other predecessors than the rounds above. The join comes
  // before `all` is destroyed, so the captured reference stays valid.
  std::thread([&] {
    for (auto it = all.rbegin(); it != all.rend(); ++it) EXPECT_EQ(mem0_json_body(*it), as_client_writes(*it));
  }).join();
}

TEST(Mem0JsonBody, RaisesWhatTheWriterRaises) {
  const Json binary = Json::binary({1, 2, 3});
  // A long text stands beside the value that cannot be written, so the error has to come through
  // for a body with a reusable text too.
  const Json body{{"prompt", long_text("p ")}, {"data", binary}};
  EXPECT_THROW(as_client_writes(body), host::TypeError);
  EXPECT_THROW(mem0_json_body(body), host::TypeError);
  // NaN and the infinities are not JSON: refused, as the HTTP client refuses them.
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const Json with_bad{{"prompt", long_text("p ")}, {"threshold", bad}};
    EXPECT_THROW(as_client_writes(with_bad), host::ValueError);
    EXPECT_THROW(mem0_json_body(with_bad), host::ValueError);
  }
}

}  // namespace
}  // namespace mem0_json_body_test
}  // namespace vesk_memory::clients
