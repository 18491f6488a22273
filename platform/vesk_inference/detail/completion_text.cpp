#include "vesk_inference/detail/completion_text.hpp"

#include <utility>

#include "host/json.hpp"
#include "host/json_cursor.hpp"

namespace vesk_inference::detail {
namespace completion_text_file {

using host::JsonCursor;
using Unknown = JsonCursor::Unknown;

// The message's "content" as the tree gives it: a text, or the empty text for null or none.
std::string read_message(JsonCursor& cursor) {
  std::string text;
  bool found = false;
  cursor.read_object([&](std::string_view key) {
    if (key != "content") return cursor.skip_value();
    if (found) throw Unknown{};  // the tree keeps the last of repeated keys
    found = true;
    std::string_view plain;
    if (cursor.plain_text(plain)) {
      text.assign(plain);
      return;
    }
    host::Json value = cursor.value();
    if (value.is_string()) text = std::move(value.get_ref<std::string&>());
    else if (!value.is_null()) throw Unknown{};  // the tree reports it
  });
  return text;
}

std::string read_choice(JsonCursor& cursor) {
  std::optional<std::string> text;
  cursor.read_object([&](std::string_view key) {
    if (key != "message") return cursor.skip_value();
    if (text || cursor.peek() != '{') throw Unknown{};
    text = read_message(cursor);
  });
  if (!text) throw Unknown{};
  return std::move(*text);
}

std::string read_body(std::string_view body) {
  JsonCursor cursor(body);
  std::optional<std::string> text;
  bool found = false;
  cursor.read_object([&](std::string_view key) {
    if (key != "choices") return cursor.skip_value();
    if (found || cursor.peek() != '[') throw Unknown{};
    found = true;
    cursor.read_array([&] {
      if (text) return cursor.skip_value();
      if (cursor.peek() != '{') throw Unknown{};
      text = read_choice(cursor);
    });
  });
  cursor.expect_end();
  if (!text) throw Unknown{};  // no "choices", or an empty list: the tree's to report
  return std::move(*text);
}

}  // namespace completion_text_file

std::optional<std::string> completion_text_in_one_pass(std::string_view body) {
  try {
    return completion_text_file::read_body(body);
  } catch (const completion_text_file::Unknown&) {
    return std::nullopt;
  }
}

}  // namespace vesk_inference::detail
