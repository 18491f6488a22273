// json.loads: a reader with Python's rules (NaN/Infinity, last duplicate key wins) and its
// error messages and positions; the search for a value inside prose reads with it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/detail/json_text_runs.hpp"
#include "host/number_text.hpp"
#include "host/json_decode_error.hpp"
#include "host/json_search.hpp"
#include "host/pyjson.hpp"

namespace host {

JSONDecodeError::JSONDecodeError(std::string msg, std::string_view doc, std::size_t byte_pos)
    : _msg(std::move(msg)) {
  // Python counts positions in code points: lineno = newlines before pos + 1, colno = pos
  // minus the index of the last newline before it.
  const std::string_view before = doc.substr(0, std::min(byte_pos, doc.size()));
  _pos = code_point_length(before);
  const std::size_t last_newline = before.rfind('\n');
  _lineno = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  _colno = last_newline == std::string_view::npos
               ? _pos + 1
               : _pos - code_point_length(before.substr(0, last_newline));
  set_message(_msg + ": line " + std::to_string(_lineno) + " column " + std::to_string(_colno) +
              " (char " + std::to_string(_pos) + ")");
}

namespace {

constexpr int MAX_DEPTH = 1000;

// Where and why reading stopped. The public readers turn it into JSONDecodeError, whose
// position in code points costs a pass over the text before it: a search that tries many
// starts must not pay that for each failed one.
struct DecodeFailure {
  const char* msg;
  std::size_t pos;
  std::size_t read_to;  // how far the reader got: the text's end for an unterminated string
};

// Recursive-descent reader following Python's json scanner, error positions included.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : _s(text) {}

  // Python's scan_once: a value exactly at `pos`. "Expecting value" when none starts there.
  Json scan(std::size_t pos, std::size_t& end, int depth) {
    if (pos >= _s.size()) fail("Expecting value", pos);
    // A bare word: the value and the text that spells it.
    const auto word = [&](std::string_view spelling, Json value) -> std::optional<Json> {
      if (_s.substr(pos, spelling.size()) != spelling) return std::nullopt;
      end = pos + spelling.size();
      return value;
    };
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::optional<Json> literal;
    switch (_s[pos]) {
      case '"': return parse_string(pos + 1, end);
      case '{': return parse_object(pos + 1, end, depth + 1);
      case '[': return parse_array(pos + 1, end, depth + 1);
      case 'n': literal = word("null", nullptr); break;
      case 't': literal = word("true", true); break;
      case 'f': literal = word("false", false); break;
      case 'N': literal = word("NaN", std::numeric_limits<double>::quiet_NaN()); break;
      case 'I': literal = word("Infinity", inf); break;
      case '-': literal = word("-Infinity", -inf); break;
      default: break;
    }
    if (literal) return std::move(*literal);
    return parse_number(pos, end);
  }

  std::size_t skip_whitespace(std::size_t pos) const {
    while (pos < _s.size() && (_s[pos] == ' ' || _s[pos] == '\t' || _s[pos] == '\n' || _s[pos] == '\r'))
      ++pos;
    return pos;
  }

  [[noreturn]] void fail(const char* msg, std::size_t pos) const { throw DecodeFailure{msg, pos, pos}; }

  // A string that never ends is reported where it starts, after reading to the text's end.
  [[noreturn]] void fail_unterminated(std::size_t begin) const {
    throw DecodeFailure{"Unterminated string starting at", begin, _s.size()};
  }

 private:
  bool is_digit_at(std::size_t pos) const {
    return pos < _s.size() && _s[pos] >= '0' && _s[pos] <= '9';
  }

  Json parse_number(std::size_t start, std::size_t& end) {
    std::size_t i = start;
    if (i < _s.size() && _s[i] == '-') ++i;
    if (is_digit_at(i) && _s[i] != '0') {
      while (is_digit_at(i)) ++i;
    } else if (is_digit_at(i)) {
      ++i;  // a leading 0 stands alone
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (i + 1 < _s.size() && _s[i] == '.' && is_digit_at(i + 1)) {
      is_float = true;
      i += 2;
      while (is_digit_at(i)) ++i;
    }
    if (i < _s.size() && (_s[i] == 'e' || _s[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < _s.size() && (_s[j] == '+' || _s[j] == '-')) ++j;
      if (is_digit_at(j)) {
        while (is_digit_at(j)) ++j;
        is_float = true;
        i = j;
      }  // otherwise the 'e' is not part of the number
    }
    end = i;
    const std::string_view number = _s.substr(start, i - start);
    const char* first = number.data();
    const char* last = first + number.size();
    if (!is_float) {
      std::int64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) return Json(n);
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc()) return Json(u);
      // Beyond 64 bits: read as a float, like a float literal of that size.
    }
    // Correctly rounded, as float() is; only a value out of range (an infinity, or zero or a
    // subnormal) is left to float() itself.
    double x = 0.0;
    if (std::from_chars(first, last, x).ec == std::errc()) return Json(x);
    return Json(py_float(number));  // the JSON number grammar is a subset of float()'s
  }

  int hex_value(std::size_t pos) const {
    const char c = _s[pos];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at `pos`, or -1.
  long read_hex4(std::size_t pos) const {
    long value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int digit = hex_value(pos + k);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  Json parse_string(std::size_t pos, std::size_t& end) { return Json(read_string(pos, end)); }


  // Python's scanstring: `pos` is just after the opening quote. The text itself, so a key
  // needs no JSON value of its own.
  std::string read_string(std::size_t pos, std::size_t& end) {
    const std::size_t begin = pos - 1;
    std::string out;
    while (true) {
      const std::size_t chunk = detail::json_plain_run_end(_s, pos, /*ascii_only=*/false);
      if (chunk >= _s.size()) fail_unterminated(begin);
      out.append(_s.data() + pos, chunk - pos);
      const char c = _s[chunk];
      if (c == '"') {
        end = chunk + 1;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", chunk);
      std::size_t next = chunk + 1;  // the escape letter
      if (next >= _s.size()) fail_unterminated(begin);
      const char e = _s[next];
      if (e != 'u') {
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: fail("Invalid \\escape", chunk);
        }
        pos = next + 1;
        continue;
      }
      // \uXXXX, joined with a following \uXXXX into one code point when they form a pair.
      const std::size_t digits = next + 1;
      if (digits + 4 >= _s.size()) fail("Invalid \\uXXXX escape", next);
      const long unit = read_hex4(digits);
      if (unit < 0) fail("Invalid \\uXXXX escape", next);
      char32_t cp = static_cast<char32_t>(unit);
      pos = digits + 4;
      if (cp >= 0xD800 && cp <= 0xDBFF && pos + 6 < _s.size() && _s[pos] == '\\' &&
          _s[pos + 1] == 'u') {
        const long low = read_hex4(pos + 2);
        if (low < 0) fail("Invalid \\uXXXX escape", pos + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
          pos += 6;
        }
      }
      append_utf8(out, cp);
    }
  }

  [[noreturn]] void too_deep(const char* what) const {
    throw RuntimeError(std::string("maximum recursion depth exceeded while decoding a JSON ") +
                       what + " from a unicode string");
  }

  Json parse_object(std::size_t pos, std::size_t& end, int depth) {
    if (depth > MAX_DEPTH) too_deep("object");
    // Members are gathered first and the mapping is made at its final size: a mapping that
    // grows copies every entry it holds (its keys are const, so entries cannot move), values
    // and all nested levels included. They gather on one stack the whole text shares, this
    // mapping's from `first` on, so no mapping pays for a list of its own.
    const std::size_t first = _members.size();
    pos = skip_whitespace(pos);
    if (pos >= _s.size() || _s[pos] != '}') {
      while (true) {
        if (pos >= _s.size() || _s[pos] != '"')
          fail("Expecting property name enclosed in double quotes", pos);
        std::size_t next = 0;
        std::string key = read_string(pos + 1, next);
        pos = skip_whitespace(next);
        if (pos >= _s.size() || _s[pos] != ':') fail("Expecting ':' delimiter", pos);
        pos = skip_whitespace(pos + 1);
        Json value = scan(pos, next, depth);
        // A repeated key keeps its place; the last value wins.
        const auto same = std::find_if(_members.begin() + static_cast<std::ptrdiff_t>(first), _members.end(),
                                       [&](const auto& member) { return member.first == key; });
        if (same != _members.end()) same->second = std::move(value);
        else _members.emplace_back(std::move(key), std::move(value));
        pos = skip_whitespace(next);
        if (pos < _s.size() && _s[pos] == '}') break;
        if (pos >= _s.size() || _s[pos] != ',') fail("Expecting ',' delimiter", pos);
        pos = skip_whitespace(pos + 1);
      }
    }
    end = pos + 1;
    Json object = Json::object();
    auto& entries = object.get_ref<Json::object_t&>();
    entries.reserve(_members.size() - first);
    for (auto it = _members.begin() + static_cast<std::ptrdiff_t>(first); it != _members.end(); ++it)
      entries.emplace_back(std::move(it->first), std::move(it->second));
    _members.resize(first);
    return object;
  }

  Json parse_array(std::size_t pos, std::size_t& end, int depth) {
    if (depth > MAX_DEPTH) too_deep("array");
    Json array = Json::array();
    pos = skip_whitespace(pos);
    if (pos >= _s.size() || _s[pos] != ']') {
      while (true) {
        std::size_t next = 0;
        array.push_back(scan(pos, next, depth));
        pos = skip_whitespace(next);
        if (pos < _s.size() && _s[pos] == ']') break;
        if (pos >= _s.size() || _s[pos] != ',') fail("Expecting ',' delimiter", pos);
        pos = skip_whitespace(pos + 1);
      }
    }
    end = pos + 1;
    return array;
  }

  std::string_view _s;
  // The members of the mappings being read, innermost last. A failed read may leave some
  // behind: they lie below any later mapping's first member, so none is read again.
  std::vector<std::pair<std::string, Json>> _members;
};

}  // namespace

Json json_loads(std::string_view text) {
  JsonReader reader(text);
  try {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") reader.fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t end = 0;
    Json value = reader.scan(reader.skip_whitespace(0), end, 0);
    end = reader.skip_whitespace(end);
    if (end != text.size()) reader.fail("Extra data", end);
    return value;
  } catch (const DecodeFailure& failure) {
    throw JSONDecodeError(failure.msg, text, failure.pos);
  }
}

std::pair<Json, std::size_t> json_raw_decode(std::string_view text, std::size_t pos) {
  JsonReader reader(text);
  try {
    std::size_t end = 0;
    Json value = reader.scan(pos, end, 0);
    return {std::move(value), end};
  } catch (const DecodeFailure& failure) {
    throw JSONDecodeError(failure.msg, text, failure.pos);
  }
}

std::optional<Json> json_find_value(std::string_view text) {
  JsonReader reader(text);
  const std::size_t budget = JSON_SEARCH_READ_FACTOR * text.size() + JSON_SEARCH_READ_SLACK;
  std::size_t read = 0;
  for (std::size_t at = text.find_first_of("{["); at != std::string_view::npos && read <= budget;
       at = text.find_first_of("{[", at + 1)) {
    try {
      std::size_t end = 0;
      return reader.scan(at, end, 0);
    } catch (const DecodeFailure& failure) {
      // Prose brackets before the value: try the next one.
      read += failure.read_to + 1 - at;
    }
  }
  return std::nullopt;
}

}  // namespace host
