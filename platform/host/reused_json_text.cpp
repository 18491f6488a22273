#include "host/reused_json_text.hpp"

#include <array>

#include "host/pyjson.hpp"

namespace host {

namespace {

// A few slots, because one loop may alternate between callers with long texts of their own
// (an add's instructions, the extraction and graph prompts).
struct ReusedJsonTexts {
  struct Slot {
    std::string text;
    std::string written;
  };
  std::array<Slot, 4> slots;
  std::size_t next = 0;
};

}  // namespace

const std::string* reused_json_text(std::string_view text) {
  if (text.size() < REUSED_JSON_TEXT_MIN || text.size() > REUSED_JSON_TEXT_MAX) return nullptr;
  thread_local ReusedJsonTexts reused;
  for (const auto& slot : reused.slots) {
    if (!slot.written.empty() && slot.text == text) return &slot.written;
  }
  ReusedJsonTexts::Slot& slot = reused.slots[reused.next];
  reused.next = (reused.next + 1) % reused.slots.size();
  // Written before the slot changes, so a text that cannot be written leaves it as it was.
  std::string written = json_dumps(Json(text), {.ensure_ascii = false});
  slot.text = text;
  slot.written = std::move(written);
  return &slot.written;
}

}  // namespace host
