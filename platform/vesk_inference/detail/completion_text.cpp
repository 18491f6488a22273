#include "vesk_inference/detail/completion_text.hpp"

#include <cstddef>
#include <exception>
#include <utility>

#include "host/json.hpp"
#include "host/pyjson.hpp"

namespace vesk_inference::detail {
namespace completion_text_file {

// Nesting that deep is left to the tree reader, which alone knows the whole body's depth and
// reports a body nested past its limit.
constexpr std::size_t MAX_READ_DEPTH = 500;

// Each step answers false when the body is not what it expects; the reading then stops and the
// caller falls back to the tree. Depths count the top-level object as 1.
class OnePassReader {
 public:
  explicit OnePassReader(std::string_view body) : _body(body) {}

  std::optional<std::string> read() {
    std::optional<std::string> text;
    bool found = false;
    skip_whitespace();
    const bool read = members(1, [&](std::string_view key) {
      if (key != "choices") return skip_value(2);
      if (found) return false;  // the tree keeps the last of repeated keys
      found = true;
      return read_choices(text);
    });
    skip_whitespace();
    if (!read || !found || _pos != _body.size()) return std::nullopt;
    return text;
  }

 private:
  bool read_choices(std::optional<std::string>& text) {
    bool first = true;
    const bool read = elements(2, [&] {
      if (!first) return skip_value(3);
      first = false;
      return read_choice(text);
    });
    return read && !first;  // an empty list is the tree's to report
  }

  bool read_choice(std::optional<std::string>& text) {
    bool found = false;
    const bool read = members(3, [&](std::string_view key) {
      if (key != "message") return skip_value(4);
      if (found) return false;
      found = true;
      return read_message(text);
    });
    return read && found;
  }

  bool read_message(std::optional<std::string>& text) {
    bool found = false;
    const bool read = members(4, [&](std::string_view key) {
      if (key != "content") return skip_value(5);
      if (found) return false;
      found = true;
      auto value = decode();
      if (!value || !(value->is_string() || value->is_null())) return false;
      text = value->is_string() ? std::move(value->get_ref<std::string&>()) : std::string();
      return true;
    });
    if (read && !found) text = std::string();  // no content: the empty text, as the tree gives it
    return read;
  }

  // The members of the object at the reading point, `depth` levels down, each handed to
  // `on_member` with the reading point at its value.
  template <class OnMember>
  bool members(std::size_t depth, OnMember&& on_member) {
    if (depth > MAX_READ_DEPTH || !take('{')) return false;
    skip_whitespace();
    if (take('}')) return true;
    while (true) {
      const std::optional<std::string_view> key = plain_key();
      if (!key) return false;
      skip_whitespace();
      if (!take(':')) return false;
      skip_whitespace();
      if (!on_member(*key)) return false;
      skip_whitespace();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_whitespace();
    }
  }

  // The items of the list at the reading point, `depth` levels down, each met by `on_item`
  // with the reading point at it.
  template <class OnItem>
  bool elements(std::size_t depth, OnItem&& on_item) {
    if (depth > MAX_READ_DEPTH || !take('[')) return false;
    skip_whitespace();
    if (take(']')) return true;
    while (true) {
      if (!on_item()) return false;
      skip_whitespace();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_whitespace();
    }
  }

  // A key without escapes or control characters, as it is written.
  std::optional<std::string_view> plain_key() {
    if (!take('"')) return std::nullopt;
    const std::size_t begin = _pos;
    while (_pos < _body.size()) {
      const auto byte = static_cast<unsigned char>(_body[_pos]);
      if (byte == '"') return _body.substr(begin, _pos++ - begin);
      if (byte == '\\' || byte < 0x20) return std::nullopt;
      ++_pos;
    }
    return std::nullopt;
  }

  // Passes over the value at the reading point, `depth` levels down. Plain texts and
  // integers are passed over as they are; what else is not a list or an object the reader
  // reads.
  bool skip_value(std::size_t depth) {
    if (_pos >= _body.size()) return false;
    switch (_body[_pos]) {
      case '{': return members(depth, [&](std::string_view) { return skip_value(depth + 1); });
      case '[': return elements(depth, [&] { return skip_value(depth + 1); });
      case '"': if (skip_plain_string()) return true; break;
      default: if (skip_plain_integer()) return true; break;
    }
    return decode().has_value();
  }

  bool skip_plain_string() {
    for (std::size_t at = _pos + 1; at < _body.size(); ++at) {
      const auto byte = static_cast<unsigned char>(_body[at]);
      if (byte == '"') {
        _pos = at + 1;
        return true;
      }
      if (byte == '\\' || byte < 0x20) return false;
    }
    return false;
  }

  // -?(0|[1-9][0-9]*) not followed by a fraction, an exponent or another digit.
  bool skip_plain_integer() {
    std::size_t at = _pos;
    if (at < _body.size() && _body[at] == '-') ++at;
    const std::size_t digits = at;
    while (at < _body.size() && _body[at] >= '0' && _body[at] <= '9') ++at;
    if (at == digits || (_body[digits] == '0' && at - digits > 1)) return false;
    if (at < _body.size() && (_body[at] == '.' || _body[at] == 'e' || _body[at] == 'E')) return false;
    _pos = at;
    return true;
  }

  // The value at the reading point, read by the JSON reader.
  std::optional<host::Json> decode() {
    try {
      auto [value, end] = host::json_raw_decode(_body, _pos);
      _pos = end;
      return std::move(value);
    } catch (const std::exception&) {
      return std::nullopt;  // the tree reader reports it
    }
  }

  bool take(char c) {
    if (_pos >= _body.size() || _body[_pos] != c) return false;
    ++_pos;
    return true;
  }

  void skip_whitespace() {
    while (_pos < _body.size() &&
           (_body[_pos] == ' ' || _body[_pos] == '\t' || _body[_pos] == '\n' || _body[_pos] == '\r'))
      ++_pos;
  }

  const std::string_view _body;
  std::size_t _pos = 0;
};

}  // namespace completion_text_file

std::optional<std::string> completion_text_in_one_pass(std::string_view body) {
  return completion_text_file::OnePassReader(body).read();
}

}  // namespace vesk_inference::detail
