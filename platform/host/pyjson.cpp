// Python truthiness, str()/repr() and json.dumps over Json and Value.
#include "host/pyjson.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <type_traits>

#include "host/detail/json_text_runs.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"

namespace host {

// ---- Truthiness --------------------------------------------------------------------------

bool truthy(const Json& value) noexcept {
  // Mirrors Python's bool(): zero, empty text and empty containers are false. A discarded value,
  // which nlohmann's parser yields on failed input when exceptions are off, counts as null.
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    // The three container kinds share one test, so [0] and {"a": null} are true: what they hold is
    // not looked at.
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !value.empty();
  }
  return false;
}

// The names are Python's, so both integer storage types answer "int", and null and discarded
// values fall to the default "NoneType".
std::string_view py_type_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::binary: return "bytes";
    default: return "NoneType";
  }
}

bool truthy(const Value& value) noexcept {
  switch (value.kind()) {
    case Value::Kind::null: return false;
    case Value::Kind::boolean: return value.as_bool();
    case Value::Kind::integer: return value.as_int() != 0;
    // NaN compares unequal to 0.0 and so is true, as in the Json overload; -0.0 is false.
    case Value::Kind::floating: return value.as_float() != 0.0;
    case Value::Kind::string: return !value.as_string().empty();
    case Value::Kind::list: return !value.as_list().empty();
    case Value::Kind::map: return !value.as_map().empty();
    // A live object is true without being asked: no length or truth hook of its own is consulted.
    case Value::Kind::object: return true;
  }
  return false;
}

// ---- Equality ----------------------------------------------------------------------------

namespace {

// Booleans count as numbers because Python's bool is an int: True == 1 and False == 0.0 have to
// hold in py_equal.
bool is_number(const Json& value) noexcept {
  return value.is_boolean() || value.is_number();
}

// An integral reading of a boolean or integer: its sign and magnitude (0 is never negative).
struct Integral {
  // Sign and magnitude together cover INT64_MIN up to UINT64_MAX, a range that neither 64-bit
  // integer type spans alone.
  bool negative;
  std::uint64_t magnitude;
};

// Takes a boolean or an integer; numbers_equal sends floats elsewhere before calling it, since
// reading a float as int64 here would drop its fraction.
Integral integral_of(const Json& value) noexcept {
  if (value.is_boolean()) return {false, value.get<bool>() ? 1u : 0u};
  // Unsigned storage is read as such before the signed path: a value above INT64_MAX would come
  // out of get<std::int64_t>() negative.
  if (value.is_number_unsigned()) return {false, value.get<std::uint64_t>()};
  const std::int64_t signed_value = value.get<std::int64_t>();
  if (signed_value >= 0) return {false, static_cast<std::uint64_t>(signed_value)};
  // Negating through the unsigned type keeps INT64_MIN exact.
  return {true, 0u - static_cast<std::uint64_t>(signed_value)};
}

// Exact comparison of a float with an integer, as Python does it (no rounding of the integer
// to the float's precision: 2**53 + 1 != 2.0**53).
bool float_equals_integral(double number, Integral integral) noexcept {
  // NaN, the infinities and fractions equal no integer. Leaving here also keeps them away from the
  // integer conversion at the end.
  if (!std::isfinite(number) || std::trunc(number) != number) return false;
  if (number == 0.0) return integral.magnitude == 0;  // -0.0 == 0 too
  if ((number < 0) != integral.negative) return false;
  const double magnitude = std::fabs(number);
  // 2**64: every whole float below it converts to uint64 exactly.
  if (magnitude >= 18446744073709551616.0) return false;
  // Both sides are exact by now. For 2.0**53 against 2**53 + 1 this compares 9007199254740992 with
  // 9007199254740993 and answers false; converting the integer to double instead would have
  // rounded it to a match.
  return static_cast<std::uint64_t>(magnitude) == integral.magnitude;
}

bool numbers_equal(const Json& left, const Json& right) noexcept {
  const bool left_float = left.is_number_float();
  const bool right_float = right.is_number_float();
  // Two floats compare by IEEE rules: NaN differs from itself, and 0.0 equals -0.0.
  if (left_float && right_float) return left.get<double>() == right.get<double>();
  if (left_float) return float_equals_integral(left.get<double>(), integral_of(right));
  if (right_float) return float_equals_integral(right.get<double>(), integral_of(left));
  const Integral a = integral_of(left);
  const Integral b = integral_of(right);
  // Comparing sign and magnitude makes a signed 5 equal an unsigned 5, while -1 stays apart from
  // 18446744073709551615, which has the same 64 bits.
  return a.magnitude == b.magnitude && a.negative == b.negative;
}

}  // namespace

bool py_equal(const Json& left, const Json& right) noexcept {
  // Has to come before the type check: 1, 1u, 1.0 and true have four different Json types yet are
  // equal in Python.
  if (is_number(left) && is_number(right)) return numbers_equal(left, right);
  if (left.type() != right.type()) return false;
  switch (left.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string:
      return left.get_ref<const std::string&>() == right.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (left.size() != right.size()) return false;
      // Elements go through py_equal again, so [1, true] equals [1.0, 1]. The recursion goes one
      // call deeper for each level of nesting.
      for (std::size_t i = 0; i < left.size(); ++i)
        if (!py_equal(left[i], right[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      // Equal sizes plus each left key found on the right mean the same set of keys, as keys
      // within an object are unique. The order of the keys plays no part.
      if (left.size() != right.size()) return false;
      for (const auto& [key, value] : left.items()) {
        const auto found = right.find(key);
        if (found == right.end() || !py_equal(value, *found)) return false;
      }
      return true;
    }
    case Json::value_t::binary: return left.get_binary() == right.get_binary();
    default: return false;  // discarded values equal nothing
  }
}

// ---- str() and repr() --------------------------------------------------------------------

namespace {

// Follows Python's default repr, "<Type object at 0x...>". The address is printed as the
// platform's %p does and changes between runs, so the text is no stable key. The pointer must not
// be null, as type_name() is called through it.
std::string object_repr(const Value::ObjectPtr& object) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(object.get()));
  return "<" + object->type_name() + " object at " + address + ">";
}

// Declared ahead because the two templates below call append_repr while its definitions call them
// back. Argument-dependent lookup does not reach into an unnamed namespace, so both overloads must
// be visible before the templates.
void append_repr(std::string& out, const Json& value);
void append_repr(std::string& out, const Value& value);

// The reprs of `items` joined by ", " (the inside of a list or tuple).
template <class Items>
void append_repr_items(std::string& out, const Items& items) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_repr(out, item);
  }
}

// "'key': repr" for each entry, joined by ", " (the inside of a mapping).
template <class Entries>
void append_repr_entries(std::string& out, const Entries& entries) {
  bool first = true;
  for (const auto& [key, item] : entries) {
    if (!first) out += ", ";
    first = false;
    // Keys are quoted by the same function as string values, so a key holding a quote or a line
    // break stays readable as a literal.
    out += py_repr_text(key);
    out += ": ";
    append_repr(out, item);
  }
}

// Appends to one shared string through the whole recursion, so nested containers build no
// temporary text of their own.
void append_repr(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "None"; return;
    case Json::value_t::boolean: out += py_str(value.get<bool>()); return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    // Kept apart from the signed case so that values above INT64_MAX print as they are, not as
    // negative numbers.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += py_str(value.get<double>()); return;
    case Json::value_t::string: out += py_repr_text(value.get_ref<const std::string&>()); return;
    case Json::value_t::array:
      out += '[';
      append_repr_items(out, value.get_ref<const Json::array_t&>());
      out += ']';
      return;
    case Json::value_t::object:
      out += '{';
      append_repr_entries(out, value.get_ref<const Json::object_t&>());
      out += '}';
      return;
    case Json::value_t::binary: {
      // Python's bytes repr: b'...' with \xhh for anything outside printable ASCII.
      out += "b'";
      for (std::uint8_t byte : value.get_binary()) {
        if (byte == '\'' || byte == '\\') {
          out += '\\';
          out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
          out += static_cast<char>(byte);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", byte);
          out += buf;
        }
      }
      out += '\'';
      return;
    }
  }
}

void append_repr(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: out += "None"; return;
    case Value::Kind::boolean: out += py_str(value.as_bool()); return;
    case Value::Kind::integer: out += std::to_string(value.as_int()); return;
    case Value::Kind::floating: out += py_str(value.as_float()); return;
    case Value::Kind::string: out += py_repr_text(value.as_string()); return;
    case Value::Kind::list:
      out += '[';
      append_repr_items(out, value.as_list());
      out += ']';
      return;
    case Value::Kind::map:
      out += '{';
      append_repr_entries(out, value.as_map());
      out += '}';
      return;
    case Value::Kind::object: out += object_repr(value.as_object()); return;
  }
}

}  // namespace

// Only a string at the top is given bare. Inside a container it goes through append_repr and is
// quoted: "a" gives a, while ["a"] gives ['a'], as in Python.
std::string py_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

std::string py_str(const Value& value) {
  if (value.is_string()) return value.as_string();
  return py_repr(value);
}

std::string py_repr(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string py_repr(const Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string py_repr_tuple(const std::vector<Value>& items) {
  std::string out = "(";
  append_repr_items(out, items);
  // A tuple of one needs its trailing comma, or it would read as a bracketed expression: one item
  // gives (1,), none gives () and two give (1, 2).
  if (items.size() == 1) out += ',';
  out += ')';
  return out;
}

// ---- json.dumps --------------------------------------------------------------------------

namespace {

// What a value's text comes to without escapes, numbers counted at a typical width; `per_item`
// is what separators and indentation add to each entry. A live object counts as a number.
constexpr std::size_t NUMBER_GUESS = 12;

// Walks the whole tree once before writing. The result is a capacity hint, so a wrong guess costs
// memory or a reallocation but leaves the text unchanged. With per_item 4, ["ab", 7] comes to 2 +
// (4 + 4) + (4 + 12) = 26.
std::size_t estimated_size(const Json& value, std::size_t per_item) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      std::size_t size = 2;
      for (const Json& item : value.get_ref<const Json::array_t&>()) size += per_item + estimated_size(item, per_item);
      return size;
    }
    case Json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>())
        size += per_item + key.size() + 2 + estimated_size(item, per_item);
      return size;
    }
    default: return NUMBER_GUESS;
  }
}

std::size_t estimated_size(const Value& value, std::size_t per_item) {
  switch (value.kind()) {
    case Value::Kind::string: return value.as_string().size() + 2;
    case Value::Kind::list: {
      std::size_t size = 2;
      for (const Value& item : value.as_list()) size += per_item + estimated_size(item, per_item);
      return size;
    }
    case Value::Kind::map: {
      std::size_t size = 2;
      // The 2 beside the key's size is for its quotes; the separator after the key is already part
      // of per_item.
      for (const auto& [key, item] : value.as_map()) size += per_item + key.size() + 2 + estimated_size(item, per_item);
      return size;
    }
    default: return NUMBER_GUESS;
  }
}

// Builds the JSON text of one value by recursive descent, appending to a single string. Json and
// Value trees share the array, object, string and number writers and differ just in their write()
// dispatch. A writer serves one value: reserve(), then write(), then take(). If write() throws,
// the partial text and the nesting level are left as they stood, so the writer is to be dropped.
class JsonWriter {
 public:
  explicit JsonWriter(const DumpsOptions& options) : _options(options) {
    // Separators given by the caller win, with or without indentation. Otherwise the defaults are
    // Python's: with an indent the item separator loses its space, which would end up trailing
    // before each line break.
    if (options.separators) {
      _item_separator = options.separators->item;
      _key_separator = options.separators->key;
    } else {
      _item_separator = options.indent ? "," : ", ";
      _key_separator = ": ";
    }
  }

  // Moves the text out, so it is the last call on a writer.
  std::string take() { return std::move(_out); }

  // Room for the whole text, guessed from the value's shape, so that writing it grows the
  // output once at most instead of doubling it from nothing.
  template <class Node>
  void reserve(const Node& value) {
    const std::size_t separators = _item_separator.size() + _key_separator.size();
    // The extra 1 is the line break, and a negative indent counts as 0, as in newline(). With
    // indent 2 and the default separators "," and ": ", each entry is charged 3 + 3 * 4 = 15
    // bytes.
    const std::size_t indent = _options.indent ? static_cast<std::size_t>(std::max(*_options.indent, 0)) + 1 : 0;
    _out.reserve(estimated_size(value, separators + indent * 4));
  }

  void write(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded: _out += "null"; return;
      case Json::value_t::boolean: _out += value.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: write_integer(value.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: write_integer(value.get<std::uint64_t>()); return;
      case Json::value_t::number_float: write_float(value.get<double>()); return;
      case Json::value_t::string: write_string(value.get_ref<const std::string&>()); return;
      case Json::value_t::array: write_array(value.get_ref<const Json::array_t&>()); return;
      case Json::value_t::object: {
        // Node is named explicitly because it cannot be deduced: it appears only inside
        // write_mapping, as the item type of the sorted pointer list.
        write_mapping<Json>(value.get_ref<const Json::object_t&>());
        return;
      }
      // Binary data has no JSON form; it leaves the switch for the TypeError below, as bytes do in
      // Python. The fallback is not asked about it.
      case Json::value_t::binary: break;
    }
    throw TypeError("Object of type bytes is not JSON serializable");
  }

  void write(const Value& value) {
    switch (value.kind()) {
      case Value::Kind::null: _out += "null"; return;
      case Value::Kind::boolean: _out += value.as_bool() ? "true" : "false"; return;
      case Value::Kind::integer: write_integer(value.as_int()); return;
      case Value::Kind::floating: write_float(value.as_float()); return;
      case Value::Kind::string: write_string(value.as_string()); return;
      case Value::Kind::list: write_array(value.as_list()); return;
      case Value::Kind::map: {
        write_mapping<Value>(value.as_map());
        return;
      }
      case Value::Kind::object: {
        if (!_options.fallback)
          throw TypeError("Object of type " + value.type_name() + " is not JSON serializable");
        // The fallback's result is written in the object's place, at the current nesting level. An
        // object within a returned Value goes to the fallback again, so the chain of answers has
        // to end in plain values for the recursion to stop.
        write(_options.fallback(value.as_object()));
        return;
      }
    }
  }

 private:
  template <class Integer>
  void write_integer(Integer number) {
    // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars cannot run out of room. It writes no terminator; the length comes
    // from the returned end.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    _out.append(digits, static_cast<std::size_t>(end - digits));
  }

  void write_float(double x) {
    // Checked before anything is appended. When allow_nan is set, the names written below are
    // those of Python's json module, which strict JSON parsers refuse.
    if (!_options.allow_nan && !std::isfinite(x))
      throw in_own_words(ValueError("Out of range float values are not JSON compliant"));
    if (std::isnan(x)) _out += "NaN";
    else if (std::isinf(x)) _out += x < 0 ? "-Infinity" : "Infinity";
    else _out += py_str(x);
  }

  void write_string(std::string_view text) {
    // A caller may hold the finished JSON of long strings. What it returns is appended verbatim,
    // so it must include the surrounding quotes and have been escaped under the same ensure_ascii
    // setting. A null answer means the text is escaped here. Object keys come this way too.
    if (_options.written_text && text.size() >= _options.reused_text_min) {
      if (const std::string* written = _options.written_text(text)) {
        _out += *written;
        return;
      }
    }
    _out += '"';
    // Runs of bytes written as they are go out in one append. The code points between them are
    // escaped into a small buffer that goes out when it fills or a plain run starts: text made
    // mostly of escapes (control characters, non-ASCII text under ensure_ascii) costs one append
    // per buffer instead of one per code point.
    char escaped[256];
    std::size_t used = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t run_end = detail::json_plain_run_end(text, pos, _options.ensure_ascii);
      if (run_end > pos) {
        // Pending escapes go out before the plain run that follows them in the text; appending the
        // run first would swap their order.
        _out.append(escaped, used);
        used = 0;
        _out.append(text.data() + pos, run_end - pos);
        pos = run_end;
      }
      // A text that ends in a plain run has no code point left to escape, and decoding one at this
      // position would read past the end.
      if (pos == text.size()) break;
      // Flushes while the longest escape would still fit, so write_escaped_code_point needs no
      // bounds check. With six-byte escapes this happens after 41 of them: 246 + 12 exceeds 256.
      if (used + MAX_ESCAPED_CODE_POINT > sizeof escaped) {
        _out.append(escaped, used);
        used = 0;
      }
      used += write_escaped_code_point(text, pos, escaped + used);
    }
    // Sends out the escapes gathered since the last flush; with none pending it appends nothing.
    _out.append(escaped, used);
    _out += '"';
  }

  // The longest a code point is written: a surrogate pair of two \uXXXX escapes.
  static constexpr std::size_t MAX_ESCAPED_CODE_POINT = 12;

  // Writes the code point at `pos` in its escaped form to `out`, moves `pos` past it and answers
  // how many bytes it wrote (at most MAX_ESCAPED_CODE_POINT).
  std::size_t write_escaped_code_point(std::string_view text, std::size_t& pos, char* out) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    const auto two = [out](char c) {
      out[0] = '\\';
      out[1] = c;
      return std::size_t{2};
    };
    switch (cp) {
      case '"': return two('"');
      case '\\': return two('\\');
      case '\n': return two('n');
      case '\r': return two('r');
      case '\t': return two('t');
      case '\b': return two('b');
      case '\f': return two('f');
      default: break;
    }
    if (cp < 0x20 || (_options.ensure_ascii && cp >= 0x7f && cp < 0x10000)) return write_u_escape(cp, out);
    // Whatever needs no escape is copied with its original bytes: all remaining text when
    // ensure_ascii is off, printable ASCII otherwise. Past this point the code point is 0x10000 or
    // above and must become ASCII.
    if (!_options.ensure_ascii || cp < 0x7f) {
      std::copy(text.begin() + static_cast<std::ptrdiff_t>(start), text.begin() + static_cast<std::ptrdiff_t>(pos), out);
      return pos - start;
    }
    const char32_t v = cp - 0x10000;
    const std::size_t high = write_u_escape(0xD800 + (v >> 10), out);
    return high + write_u_escape(0xDC00 + (v & 0x3FF), out + high);
  }

  static std::size_t write_u_escape(char32_t unit, char* out) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                            HEX[unit & 0xF]};
    std::copy(std::begin(escape), std::end(escape), out);
    return sizeof escape;
  }

  // Callers check that an indent is set, as it is dereferenced here. Indent 2 at level 3 gives a
  // line break and six spaces; an indent of 0 or less gives the line break alone.
  void newline(int level) {
    _out += '\n';
    _out.append(static_cast<std::size_t>(std::max(*_options.indent, 0) * level), ' ');
  }

  template <class Items>
  void write_array(const Items& items) {
    // An empty array stays "[]" even with an indent, as in Python; the general path would put a
    // line break between the brackets.
    if (items.empty()) {
      _out += "[]";
      return;
    }
    _out += '[';
    ++_level;
    bool first = true;
    for (const auto& item : items) {
      if (!first) _out += _item_separator;
      first = false;
      if (_options.indent) newline(_level);
      write(item);
    }
    // Lowered before the closing line break so that the bracket lines up with the line that opened
    // the array, not with its items.
    --_level;
    if (_options.indent) newline(_level);
    _out += ']';
  }

  // The entries in their own order, or, with sort_keys, in the order of their keys.
  template <class Node, class Entries>
  void write_mapping(const Entries& entries) {
    if (!_options.sort_keys) {
      write_object(entries);
      return;
    }
    std::vector<std::pair<const std::string*, const Node*>> members;
    members.reserve(entries.size());
    // Binding by reference matters: the stored addresses point into the container itself, which
    // outlives this list. A by-value binding would leave pointers to loop-local copies.
    for (const auto& [key, item] : entries) members.emplace_back(&key, &item);
    // std::string compares bytes as unsigned char: UTF-8 byte order is code-point order.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    write_object(members);
  }

  // Lets write_object walk both a container's own entries and the pointer pairs made for sorting.
  // The pointer test is done at compile time, and the result is a reference, so no key is copied.
  static const std::string& key_of(const auto& member) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(member.first)>>) return *member.first;
    else return member.first;
  }
  static const auto& item_of(const auto& member) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(member.second)>>) return *member.second;
    else return member.second;
  }

  // Has the same shape as write_array: an empty mapping stays "{}", and the level is raised around
  // the members and lowered before the closing brace.
  template <class Members>
  void write_object(const Members& members) {
    if (members.empty()) {
      _out += "{}";
      return;
    }
    _out += '{';
    ++_level;
    bool first = true;
    for (const auto& member : members) {
      if (!first) _out += _item_separator;
      first = false;
      if (_options.indent) newline(_level);
      write_string(key_of(member));
      _out += _key_separator;
      write(item_of(member));
    }
    --_level;
    if (_options.indent) newline(_level);
    _out += '}';
  }

  // Held by reference, so the options must outlive the writer; json_dumps keeps both within one
  // call.
  const DumpsOptions& _options;
  std::string _item_separator;
  std::string _key_separator;
  std::string _out;
  // Count of arrays and objects open at the moment; newline() turns it into indentation.
  int _level = 0;
};

}  // namespace

// Options are read during this call and not kept. An error from write() leaves through here, and
// the partial text is discarded with the writer.
std::string json_dumps(const Json& value, const DumpsOptions& options) {
  JsonWriter writer(options);
  writer.reserve(value);
  writer.write(value);
  return writer.take();
}

std::string json_dumps(const Value& value, const DumpsOptions& options) {
  JsonWriter writer(options);
  writer.reserve(value);
  writer.write(value);
  return writer.take();
}

}  // namespace host
