/*
 * Moves one position forward through a JSON text, handing out keys and values or passing over
 * them. Tests for a character go through peek(), which moves past whitespace first, so even a
 * failed test may leave the position further on. Plain keys, texts and integers are taken straight
 * from the text; what those quick paths decline goes to value(), which decodes it in full and
 * checks its nesting.
 */
#include "host/json_cursor.hpp"

#include "host/detail/json_text_runs.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"

namespace host {

Json JsonCursor::value() {
  const std::size_t start = skip_whitespace();
  if (_depth > NESTING_LIMIT) throw Unknown{};
  std::pair<Json, std::size_t> read;
  try {
    read = json_raw_decode(_text, start);
  } catch (const Exception&) {
    throw Unknown{};  // not JSON here: the general reader raises its own error
  }
  _pos = read.second;
  // Each level takes two brackets, so only a long text can nest deeper than is left.
  const std::size_t levels_left = NESTING_LIMIT - _depth;
  // With 2 levels left, a value of 4 characters such as [[]] cannot exceed them, so the tree is
  // walked only from 5 characters on.
  if (_pos - start > 2 * levels_left && nested_deeper_than(read.first, levels_left)) throw Unknown{};
  return std::move(read.first);
}

void JsonCursor::skip_value() {
  std::string_view text;
  switch (peek()) {
    case '{':
      read_object([this](std::string_view) { skip_value(); });
      return;
    case '[':
      read_array([this] { skip_value(); });
      return;
    case '"':
      if (plain_text(text)) return;
      break;
    default:
      if (skip_plain_integer()) return;
      break;
  }
  (void)value();
}

bool JsonCursor::skip_plain_integer() {
  // -?(0|[1-9][0-9]*), not followed by a fraction, an exponent or another digit.
  std::size_t at = _pos;
  if (at < _text.size() && _text[at] == '-') ++at;
  const std::size_t digits = at;
  while (at < _text.size() && _text[at] >= '0' && _text[at] <= '9') ++at;
  // Refuses a lone minus and leading zeros: 012 fails, a single 0 passes. _pos has not moved yet,
  // so value() can still read the number from its start.
  if (at == digits || (_text[digits] == '0' && at - digits > 1)) return false;
  if (at < _text.size() && (_text[at] == '.' || _text[at] == 'e' || _text[at] == 'E')) return false;
  _pos = at;
  return true;
}

std::string_view JsonCursor::key() {
  if (peek() != '"') throw Unknown{};
  const std::size_t start = _pos + 1;
  const std::size_t end = detail::json_plain_run_end(_text, start, /*ascii_only=*/true);
  if (end < _text.size() && _text[end] == '"') {
    _pos = end + 1;
    return _text.substr(start, end - start);
  }
  // The quote seen above means value() can only give a string here. The view returned points into
  // _key, which the next key decoded this way overwrites.
  _key = std::move(value().get_ref<std::string&>());
  return _key;
}

bool JsonCursor::plain_text(std::string_view& text) {
  if (peek() != '"') return false;
  const std::size_t start = _pos + 1;
  const std::size_t end = detail::json_plain_run_end(_text, start, /*ascii_only=*/false);
  if (end >= _text.size() || _text[end] != '"') return false;
  text = _text.substr(start, end - start);
  _pos = end + 1;
  return true;
}

bool JsonCursor::next_is(char c) {
  if (peek() != c) return false;
  ++_pos;
  return true;
}

char JsonCursor::peek() { return skip_whitespace() < _text.size() ? _text[_pos] : '\0'; }

void JsonCursor::expect(char c) {
  if (!next_is(c)) throw Unknown{};
}

void JsonCursor::expect_end() {
  if (skip_whitespace() != _text.size()) throw Unknown{};
}

std::size_t JsonCursor::skip_whitespace() {
  while (_pos < _text.size() && (_text[_pos] == ' ' || _text[_pos] == '\t' || _text[_pos] == '\n' || _text[_pos] == '\r'))
    ++_pos;
  return _pos;
}

bool JsonCursor::nested_deeper_than(const Json& value, std::size_t levels) {
  if (!value.is_structured()) return false;
  // A list or mapping is in hand, so even an empty one is a level too many.
  if (levels == 0) return true;
  for (const Json& item : value)
    if (nested_deeper_than(item, levels - 1)) return true;
  return false;
}

}  // namespace host
