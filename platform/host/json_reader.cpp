// json.loads: a reader with Python's rules (NaN/Infinity, last duplicate key wins) and its
// error messages and positions; the search for a value inside prose reads with it.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/detail/json_text_runs.hpp"
#include "host/number_text.hpp"
#include "host/json_decode_error.hpp"
#include "host/json_search.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"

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

// Where a reader gathers the members and items of the mappings and lists being read (innermost
// last) and decodes strings with escapes. Each thread keeps one from read to read, so reading
// an answer does not grow them anew each time.
struct JsonReaderRoom {
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> items;
  std::string scratch;
  bool in_use = false;

  // Past these, a room is given back after the read instead of kept.
  static constexpr std::size_t KEPT_ENTRIES = 2048;
  static constexpr std::size_t KEPT_SCRATCH = 16 * 1024;

  void empty_after_read() {
    members.clear();
    items.clear();
    if (members.capacity() > KEPT_ENTRIES) members = {};
    if (items.capacity() > KEPT_ENTRIES) items = {};
    if (scratch.size() > KEPT_SCRATCH) scratch = {};
  }
};

// Recursive-descent reader following Python's json scanner, error positions included.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : _s(text), _room(claim_room(_own_room)) {}
  ~JsonReader() {
    _room->empty_after_read();
    _room->in_use = false;
  }
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Drops what a failed read gathered, before reading again from another place.
  void forget_failed_read() {
    _members.clear();
    _items.clear();
  }

  // Python's scan_once: a value exactly at `pos`. "Expecting value" when none starts there.
  Json scan(std::size_t pos, std::size_t& end, int depth) {
    if (pos >= _s.size()) fail("Expecting value", pos);
    constexpr double inf = std::numeric_limits<double>::infinity();
    switch (_s[pos]) {
      case '"': return parse_string(pos + 1, end);
      case '{': return parse_object(pos + 1, end, depth + 1);
      case '[': return parse_array(pos + 1, end, depth + 1);
      case 'n': if (word_at(pos, "null", end)) return nullptr; break;
      case 't': if (word_at(pos, "true", end)) return true; break;
      case 'f': if (word_at(pos, "false", end)) return false; break;
      case 'N': if (word_at(pos, "NaN", end)) return std::numeric_limits<double>::quiet_NaN(); break;
      case 'I': if (word_at(pos, "Infinity", end)) return inf; break;
      case '-': if (word_at(pos, "-Infinity", end)) return -inf; break;
      default: break;
    }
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
  // Whether the bare word `spelling` stands at `pos`; `end` is then just past it.
  bool word_at(std::size_t pos, std::string_view spelling, std::size_t& end) const {
    if (_s.substr(pos, spelling.size()) != spelling) return false;
    end = pos + spelling.size();
    return true;
  }

  // Numbers: up to 19 digits gather in a 64-bit integer; 2^53 and 10^22 are the largest
  // integer and power of ten a double holds exactly.
  static constexpr std::ptrdiff_t MANTISSA_DIGITS = 19;
  static constexpr std::uint64_t EXACT_INTEGER_LIMIT = std::uint64_t{1} << 53;
  static constexpr int MAX_EXACT_POWER = 22;
  static constexpr int EXPONENT_CAP = 100000;  // past it, any exponent reads as infinity or zero
  static constexpr double POWERS_OF_TEN[MAX_EXACT_POWER + 1] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

  // Eight bytes as one little-endian word, to test and convert eight digits at once.
  static std::uint64_t load8(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }

  // Whether every byte of `word` is '0'..'9': each high nibble is 3, and adding 6 to each
  // byte carries into no high nibble.
  static bool all_digits(std::uint64_t word) {
    constexpr std::uint64_t HIGH_NIBBLES = 0xF0F0F0F0F0F0F0F0ULL;
    return ((word & HIGH_NIBBLES) | (((word + 0x0606060606060606ULL) & HIGH_NIBBLES) >> 4)) ==
           0x3333333333333333ULL;
  }

  // The value of eight digits, the first byte the most significant: pairs, then fours, then
  // the eight are combined by multiplications.
  static std::uint64_t eight_digits_value(std::uint64_t word) {
    constexpr std::uint64_t LOW_BYTES = 0x000000FF000000FFULL;
    word -= 0x3030303030303030ULL;
    word = word * 10 + (word >> 8);
    word = (((word & LOW_BYTES) * 0x000F424000000064ULL) + (((word >> 16) & LOW_BYTES) * 0x0000271000000001ULL)) >> 32;
    return word & 0xFFFFFFFFULL;
  }

  Json parse_number(std::size_t start, std::size_t& end) {
    const char* const stop = _s.data() + _s.size();
    const char* p = _s.data() + start;
    const bool negative = p != stop && *p == '-';
    if (negative) ++p;
    if (p == stop || !is_digit(*p)) fail("Expecting value", start);
    // The integer part's value is gathered on the way; trusted only while it cannot overflow.
    const char* const integer = p;
    std::uint64_t magnitude = 0;
    if (*p == '0') {
      ++p;  // a leading 0 stands alone
    } else {
      for (; p != stop && is_digit(*p); ++p) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    const auto integer_digits = p - integer;
    // The digits as one integer and a power of ten, gathered when they fit 19 digits.
    std::ptrdiff_t fraction_digits = 0;
    bool is_float = false;
    if (p + 1 < stop && *p == '.' && is_digit(p[1])) {
      is_float = true;
      const char* const fraction = ++p;
      while (stop - p >= 8 && all_digits(load8(p))) p += 8;
      while (p != stop && is_digit(*p)) ++p;
      fraction_digits = p - fraction;
      if (integer_digits + fraction_digits <= MANTISSA_DIGITS) {
        const char* digit = fraction;
        for (; p - digit >= 8; digit += 8) magnitude = magnitude * 100000000 + eight_digits_value(load8(digit));
        for (; digit != p; ++digit) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*digit - '0');
      }
    }
    const auto digits = integer_digits + fraction_digits;
    int exponent_value = 0;
    if (p != stop && (*p == 'e' || *p == 'E')) {
      const char* exponent = p + 1;
      const bool exponent_negative = exponent != stop && *exponent == '-';
      if (exponent != stop && (*exponent == '+' || *exponent == '-')) ++exponent;
      if (exponent != stop && is_digit(*exponent)) {
        for (; exponent != stop && is_digit(*exponent); ++exponent) {
          if (exponent_value < EXPONENT_CAP) exponent_value = exponent_value * 10 + (*exponent - '0');
        }
        if (exponent_negative) exponent_value = -exponent_value;
        is_float = true;
        p = exponent;
      }  // otherwise the 'e' is not part of the number
    }
    end = static_cast<std::size_t>(p - _s.data());
    const char* first = _s.data() + start;
    if (!is_float) {
      if (integer_digits < MANTISSA_DIGITS) {
        const auto n = static_cast<std::int64_t>(magnitude);
        return Json(negative ? -n : n);
      }
      std::int64_t n = 0;
      if (std::from_chars(first, p, n).ec == std::errc()) return Json(n);
      std::uint64_t u = 0;
      if (std::from_chars(first, p, u).ec == std::errc()) return Json(u);
      // Beyond 64 bits: read as a float, like a float literal of that size.
    }
    // Digits and power of ten both exact as doubles: one multiplication or division of exact
    // values is correctly rounded, the same double any correct reader gives.
    const std::ptrdiff_t power = exponent_value - fraction_digits;
    if (digits <= MANTISSA_DIGITS && magnitude <= EXACT_INTEGER_LIMIT && power >= -MAX_EXACT_POWER &&
        power <= MAX_EXACT_POWER) {
      const double mantissa = static_cast<double>(magnitude);
      const double x = power < 0 ? mantissa / POWERS_OF_TEN[-power] : mantissa * POWERS_OF_TEN[power];
      return Json(negative ? -x : x);
    }
    // Correctly rounded, as float() is; only a value out of range (an infinity, or zero or a
    // subnormal) is left to float() itself.
    double x = 0.0;
    if (std::from_chars(first, p, x).ec == std::errc()) return Json(x);
    // The JSON number grammar is a subset of float()'s.
    return Json(py_float(std::string_view(first, static_cast<std::size_t>(p - first))));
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
    std::size_t chunk = detail::json_plain_run_end(_s, pos, /*ascii_only=*/false);
    if (chunk < _s.size() && _s[chunk] == '"') {  // most strings hold no escape
      end = chunk + 1;
      return std::string(_s.data() + pos, chunk - pos);
    }
    // An escape never decodes to more bytes than spell it, so the text decoded so far fits in
    // the bytes read so far: it gathers in the reader's scratch room, sized by what has been
    // read, and leaves it in one string of its final size.
    const std::size_t first = pos;
    std::size_t written = 0;
    while (true) {
      if (chunk >= _s.size()) fail_unterminated(begin);
      char* out = scratch_for(chunk - first + 4);
      std::memcpy(out + written, _s.data() + pos, chunk - pos);
      written += chunk - pos;
      const char c = _s[chunk];
      if (c == '"') {
        end = chunk + 1;
        return std::string(out, written);
      }
      if (c != '\\') fail("Invalid control character at", chunk);
      std::size_t next = chunk + 1;  // the escape letter
      if (next >= _s.size()) fail_unterminated(begin);
      const char e = _s[next];
      if (e != 'u') {
        char decoded;
        switch (e) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          default: fail("Invalid \\escape", chunk);
        }
        out[written++] = decoded;
        pos = next + 1;
      } else {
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
        written += host::write_utf8(out + written, cp);
      }
      chunk = detail::json_plain_run_end(_s, pos, /*ascii_only=*/false);
    }
  }

  // The scratch room holding at least `size` bytes, its text kept.
  char* scratch_for(std::size_t size) {
    if (_scratch.size() < size) _scratch.resize(std::max(size, 2 * _scratch.size()));
    return _scratch.data();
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
    Json object(Json::value_t::object);
    auto& entries = object.get_ref<Json::object_t&>();
    entries.reserve(_members.size() - first);
    for (auto it = _members.begin() + static_cast<std::ptrdiff_t>(first); it != _members.end(); ++it)
      entries.emplace_back(std::move(it->first), std::move(it->second));
    _members.resize(first);
    return object;
  }

  Json parse_array(std::size_t pos, std::size_t& end, int depth) {
    if (depth > MAX_DEPTH) too_deep("array");
    // Items gather on the stack the whole text shares, as members do, and the list is made at
    // its final size instead of regrowing.
    const std::size_t first = _items.size();
    pos = skip_whitespace(pos);
    if (pos >= _s.size() || _s[pos] != ']') {
      while (true) {
        std::size_t next = 0;
        _items.push_back(scan(pos, next, depth));
        pos = skip_whitespace(next);
        if (pos < _s.size() && _s[pos] == ']') break;
        if (pos >= _s.size() || _s[pos] != ',') fail("Expecting ',' delimiter", pos);
        pos = skip_whitespace(pos + 1);
      }
    }
    end = pos + 1;
    Json array(Json::value_t::array);
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(_items.size() - first);
    std::move(_items.begin() + static_cast<std::ptrdiff_t>(first), _items.end(), std::back_inserter(items));
    _items.resize(first);
    return array;
  }

  // The thread's room, or `own` made for this reader when another reader holds it.
  static JsonReaderRoom* claim_room(std::unique_ptr<JsonReaderRoom>& own) {
    thread_local JsonReaderRoom thread_room;
    JsonReaderRoom* room = &thread_room;
    if (room->in_use) {
      own = std::make_unique<JsonReaderRoom>();
      room = own.get();
    }
    room->in_use = true;
    return room;
  }

  std::string_view _s;
  // A failed read may leave members and items behind: they lie below any later mapping's or
  // list's first one, so none is read again, and go when the reader does.
  std::unique_ptr<JsonReaderRoom> _own_room;
  JsonReaderRoom* _room;
  std::vector<std::pair<std::string, Json>>& _members = _room->members;
  std::vector<Json>& _items = _room->items;
  std::string& _scratch = _room->scratch;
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
      reader.forget_failed_read();
    }
  }
  return std::nullopt;
}

}  // namespace host
