// Python's view of JSON-shaped values: truthiness, str()/repr(), and the json module's
// dumps/loads.
//
//   host::truthy(Json::array()) == false
//   host::py_repr(Json{{"k", "v"}}) == "{'k': 'v'}"
//   host::json_dumps(Json{{"a", "é"}}) == R"({"a": "\u00e9"})"
//   host::Json doc = host::json_loads(R"({"x": NaN})");   // throws JSONDecodeError
//
// Texts follow host/text.hpp (UTF-8; stray bytes read as U+DC80 + byte).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/text.hpp"
#include "host/value.hpp"

namespace host {

// ---- Truthiness --------------------------------------------------------------------------

// Python's bool(): None, False, 0, 0.0, "", [] and {} are false; everything else (a live
// object included) is true.
bool truthy(const Json& value) noexcept;
// The name of the equivalent Python type: "dict", "list", "str", "bool", "int", "float",
// "bytes" or "NoneType".
std::string_view py_type_name(const Json& value) noexcept;
bool truthy(const Value& value) noexcept;

// ---- Equality ----------------------------------------------------------------------------

// Python's == between the equivalent values (nlohmann's == differs): numbers compare by
// exact value across kinds (1 == 1.0, True == 1, False == 0.0; NaN equals nothing); texts
// byte for byte; lists element by element in order; mappings by their keys and values in any
// order; None equals only None; values of other different kinds are unequal ("1" != 1).
bool py_equal(const Json& left, const Json& right) noexcept;

// ---- str() and repr() --------------------------------------------------------------------

// str() / repr() of the equivalent Python value: None, True, 1, 2.5, 'text', ['a', 1],
// {'k': 'v'}. They differ only for a top-level text (str gives it raw). A live object reads
// "<TypeName object at 0x...>".
std::string py_str(const Json& value);
std::string py_str(const Value& value);
std::string py_repr(const Json& value);
std::string py_repr(const Value& value);
// repr() of a scalar; these overloads keep a text from being read as bool.
inline std::string py_repr(std::string_view text) { return py_repr_text(text); }
inline std::string py_repr(const std::string& text) { return py_repr_text(text); }
inline std::string py_repr(const char* text) { return py_repr_text(text); }
inline std::string py_repr(double value) { return py_str(value); }
inline std::string py_repr(bool value) { return py_str(value); }
template <class I>
  requires std::integral<I> && (!std::same_as<I, bool>)
std::string py_repr(I value) {
  return std::to_string(value);
}
inline std::string py_str(std::nullptr_t) { return "None"; }

// repr() of a tuple: "()", "('a',)", "('a', 1)".
std::string py_repr_tuple(const std::vector<Value>& items);

// ---- json.dumps --------------------------------------------------------------------------

struct JsonSeparators {
  std::string item = ", ";
  std::string key = ": ";
};
// Python's separators=(",", ":").
inline const JsonSeparators COMPACT_SEPARATORS{",", ":"};

// json.dumps options; the defaults are Python's.
struct DumpsOptions {
  // Non-ASCII as \uXXXX (lower-case hex; beyond U+FFFF a surrogate pair).
  bool ensure_ascii = true;
  // Keys of every mapping in code-point order.
  bool sort_keys = false;
  // Pretty-print with this many spaces per level (0: new lines only); none: one line.
  std::optional<int> indent;
  // None: (", ", ": "), or (",", ": ") when indenting.
  std::optional<JsonSeparators> separators;
  // Python's allow_nan: false refuses a NaN or an infinity (what no JSON reader takes) with
  // ValueError "Out of range float values are not JSON compliant" instead of writing it. Bodies
  // sent to a server set it false.
  bool allow_nan = true;
  // Python's default=: turns a live object into something writable. Without it a live
  // object raises TypeError "Object of type X is not JSON serializable".
  std::function<Value(const Value::ObjectPtr&)> fallback;
  // Texts written before: for a text of at least `reused_text_min` bytes, its written form
  // (quotes included, as these options write it), or nullptr to write it anew. Lets a caller
  // that sends one long text again and again write it once.
  std::function<const std::string*(std::string_view)> written_text;
  std::size_t reused_text_min = 0;
};

// Python's json.dumps: floats as repr() (1.0, 1e-05), non-finite floats as NaN, Infinity,
// -Infinity; escapes \" \\ \n \r \t \b \f and \u00XX for the other control characters.
// Throws TypeError for binary JSON data ("Object of type bytes is not JSON serializable").
std::string json_dumps(const Json& value, const DumpsOptions& options = {});
// As above for a Value; live objects go through options.fallback (see there).
std::string json_dumps(const Value& value, const DumpsOptions& options = {});

// ---- json.loads --------------------------------------------------------------------------

// json.loads' error, JSONDecodeError, is declared in host/json_decode_error.hpp.

// Python's json.loads: one JSON value (RFC 8259) with whitespace around it, extended by
// NaN, Infinity and -Infinity; of duplicate keys the last value wins at the first key's
// place. Integers beyond 64 bits become floats. A \u escape of a lone surrogate is kept as
// its three-byte form. Throws JSONDecodeError with Python's messages ("Expecting value",
// "Extra data", ...) and RuntimeError "maximum recursion depth exceeded while decoding a
// JSON array from a unicode string" (or "... object ...") past 1000 nested levels.
Json json_loads(std::string_view text);
// Python's JSONDecoder.raw_decode: decodes one value starting exactly at byte `pos` (no
// whitespace skipped) and ignores what follows. Returns the value and the byte offset just
// after it. Throws as json_loads.
std::pair<Json, std::size_t> json_raw_decode(std::string_view text, std::size_t pos = 0);

}  // namespace host
