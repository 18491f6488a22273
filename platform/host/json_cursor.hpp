// JsonCursor: walks a JSON text in one pass, for a reader that knows the shape it expects and
// builds its results straight from the text, without a tree of the whole text to take them
// from.
//
//   host::JsonCursor cursor(text);
//   try {
//     cursor.read_object([&](std::string_view key) {
//       if (key == "results") cursor.read_array([&] { rows.push_back(cursor.value()); });
//       else cursor.skip_value();
//     });
//     cursor.expect_end();
//   } catch (const host::JsonCursor::Unknown&) {
//     // not the expected shape: leave the text to the general reader (host::json_loads)
//   }
//
// Every value is read by host::json_raw_decode, as host::json_loads reads it. The cursor
// raises Unknown at the first thing that is not where the reader expects it (another
// bracket, a missing comma, text that is not JSON) and for a value nested deeper than
// json_loads would take with the levels around it: the reader then leaves the whole text to
// json_loads, which raises what it raises for it. A key given twice is the reader's to
// notice (json_loads keeps the last value at the first place).
//
// NOTE: the text must outlive the cursor; the keys it gives are views valid until the next
// key is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace host {

class JsonCursor {
 public:
  // The text is not what the reader expects; carries nothing, as the general reader judges.
  struct Unknown {};

  explicit JsonCursor(std::string_view text) : _text(text) {}

  // Calls `member(key)` for each key of the object at the cursor; `member` must read the
  // value (value(), skip_value(), read_object(), read_array()).
  template <class Member>
  void read_object(Member member) {
    expect('{');
    open_level();
    if (!next_is('}')) {
      while (true) {
        const std::string_view name = key();
        expect(':');
        member(name);
        if (next_is('}')) break;
        expect(',');
      }
    }
    --_depth;
  }

  // Calls `item()` for each item of the list at the cursor; `item` must read it.
  template <class Item>
  void read_array(Item item) {
    expect('[');
    open_level();
    if (!next_is(']')) {
      while (true) {
        item();
        if (next_is(']')) break;
        expect(',');
      }
    }
    --_depth;
  }

  // The value at the cursor, read as json_loads reads it.
  Json value();
  // Passes over the value at the cursor: lists, mappings, plain texts and integers are walked
  // in place, without making values of them.
  void skip_value();

  // The key at the cursor: in place when it is printable ASCII without escapes, as keys
  // mostly are, else decoded.
  std::string_view key();

  // The text at the cursor when it is a string without escapes or control characters (read
  // in place, the cursor past it); nothing, the cursor unmoved, for any other value.
  bool plain_text(std::string_view& text);

  // Whether the next character (after whitespace) is `c`; consumes it when it is.
  bool next_is(char c);
  // The next character (after whitespace), '\0' at the end.
  char peek();
  // Consumes `c` or raises Unknown.
  void expect(char c);
  // Raises Unknown unless only whitespace is left.
  void expect_end();

 private:
  // The nesting json_loads takes (lists and mappings), the text's outermost level included.
  static constexpr std::size_t NESTING_LIMIT = 1000;

  // One more list or mapping is open; past json_loads' limit the text is the general
  // reader's (which also keeps a walk over hostile nesting from going deep).
  void open_level() {
    if (++_depth > NESTING_LIMIT) throw Unknown{};
  }
  // An integer without fraction or exponent at the cursor, passed over; false, the cursor
  // unmoved, for anything else.
  bool skip_plain_integer();
  std::size_t skip_whitespace();
  // Whether `value` has more than `levels` levels of lists and mappings.
  static bool nested_deeper_than(const Json& value, std::size_t levels);

  std::string_view _text;
  std::size_t _pos = 0;
  // Lists and mappings open around the cursor: they count towards json_loads' nesting limit.
  std::size_t _depth = 0;
  std::string _key;  // the last key decoded
};

}  // namespace host
