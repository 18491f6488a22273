#include "vesk_inference/detail/completion_text.hpp"

#include <algorithm>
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

std::size_t nesting_of(const host::Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, nesting_of(item));
  return deepest + 1;
}

// Each step answers false when the body is not what it expects; the reading then stops and the
// caller falls back to the tree.
class OnePassReader {
 public:
  explicit OnePassReader(std::string_view body) : _body(body) {}

  std::optional<std::string> read() {
    std::optional<std::string> text;
    bool found = false;
    const bool read = members(1, [&](std::string_view key) {
      if (key != "choices") return skip_value(1);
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
    if (!take('[')) return false;
    skip_whitespace();
    bool found = false;
    const bool first = members(3, [&](std::string_view key) {
      if (key != "message") return skip_value(3);
      if (found) return false;
      found = true;
      return read_message(text);
    });
    if (!first || !found) return false;
    skip_whitespace();
    while (take(',')) {
      skip_whitespace();
      if (!skip_value(2)) return false;
      skip_whitespace();
    }
    return take(']');
  }

  bool read_message(std::optional<std::string>& text) {
    bool found = false;
    const bool read = members(4, [&](std::string_view key) {
      if (key != "content") return skip_value(4);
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

  // The members of the object at the reading point, each handed to `on_member` with the
  // reading point at its value.
  template <class OnMember>
  bool members(std::size_t depth, OnMember&& on_member) {
    if (depth > MAX_READ_DEPTH) return false;
    skip_whitespace();
    if (!take('{')) return false;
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

  // Passes over the value at the reading point, `depth` levels down.
  bool skip_value(std::size_t depth) {
    if (skip_plain_string()) return true;
    const auto value = decode();
    return value && depth + nesting_of(*value) <= MAX_READ_DEPTH;
  }

  // Passes over a text without escapes at the reading point, which the reader takes as it is.
  bool skip_plain_string() {
    if (_pos >= _body.size() || _body[_pos] != '"') return false;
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
