// A long text's written form is reused per thread, and is always what the writer writes.
#include "host/reused_json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/pyjson.hpp"

namespace host {
namespace reused_json_text_test {
namespace {

std::string as_written(const std::string& text) { return json_dumps(Json(text), {.ensure_ascii = false}); }

// Only texts within the bounds are kept; the rest are the caller's to write.
TEST(ReusedJsonText, KeepsOnlyTextsWithinTheBounds) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  const Case cases[] = {{0, false},
                        {REUSED_JSON_TEXT_MIN - 1, false},
                        {REUSED_JSON_TEXT_MIN, true},
                        {REUSED_JSON_TEXT_MAX, true},
                        {REUSED_JSON_TEXT_MAX + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, 'q');
    const std::string* written = reused_json_text(text);
    ASSERT_EQ(written != nullptr, c.kept);
    if (written != nullptr) EXPECT_EQ(*written, as_written(text));
  }
}

// More texts than a thread keeps, texts that differ only at their end, escapes and stray
// bytes, in turn and again, here and on another thread: each answer is that text written.
TEST(ReusedJsonText, EveryAnswerIsItsOwnTextWrittenWhateverCameBefore) {
  const std::string unit = "Extract facts.\n\t\"quoted\" \\ é ✓ \x01 \xff ";
  std::vector<std::string> texts;
  for (int i = 0; i < 7; ++i) {
    std::string text;
    while (text.size() < REUSED_JSON_TEXT_MIN + 40 * i) text += unit;
    texts.push_back(text);
  }
  texts.push_back(texts[0] + "!");
  auto check_all = [&] {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[(i * (round + 1)) % texts.size()];
        const std::string* written = reused_json_text(text);
        ASSERT_NE(written, nullptr);
        EXPECT_EQ(*written, as_written(text));
        EXPECT_EQ(*reused_json_text(text), as_written(text));  // asked again at once
      }
    }
  };
  check_all();
  std::thread(check_all).join();
}

}  // namespace
}  // namespace reused_json_text_test
}  // namespace host
