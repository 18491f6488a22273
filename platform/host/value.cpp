/*
 * Implements an insertion-ordered map over a plain vector of pairs, and a variant-based value
 * built on it that nests through lists and maps. Construction settles the kind; the typed
 * accessors then test it with get_if and route each mismatch to throw_kind(). Key and index
 * operations first pass through as_map() or as_list(), so they share that check. Equality and both
 * JSON conversions recurse through nested lists and maps, so their stack depth follows the nesting
 * of the data.
 */
#include "host/value.hpp"

#include <algorithm>
#include <cmath>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/text.hpp"

namespace host {

Object::~Object() = default;

// ---- ValueMap ----------------------------------------------------------------------------

ValueMap::ValueMap(std::initializer_list<value_type> items) {
  // Going through insert_or_assign() keeps keys unique, which find() and operator== count on:
  // {a:1, b:2, a:3} becomes a:3, b:2, with a still first.
  for (const auto& [key, value] : items) insert_or_assign(key, value);
}

std::size_t ValueMap::size() const noexcept { return _items.size(); }
bool ValueMap::empty() const noexcept { return _items.empty(); }
ValueMap::iterator ValueMap::begin() noexcept { return _items.begin(); }
ValueMap::iterator ValueMap::end() noexcept { return _items.end(); }
ValueMap::const_iterator ValueMap::begin() const noexcept { return _items.begin(); }
ValueMap::const_iterator ValueMap::end() const noexcept { return _items.end(); }

Value* ValueMap::find(std::string_view key) noexcept {
  // The result points into the vector's own storage, so an insertion that reallocates or an erase
  // before it leaves it dangling.
  for (auto& [k, v] : _items)
    if (k == key) return &v;
  return nullptr;
}

const Value* ValueMap::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : _items)
    if (k == key) return &v;
  return nullptr;
}

Value& ValueMap::at(std::string_view key) {
  if (Value* found = find(key)) return *found;
  throw KeyError(py_repr_text(key));
}

const Value& ValueMap::at(std::string_view key) const {
  if (const Value* found = find(key)) return *found;
  throw KeyError(py_repr_text(key));
}

Value& ValueMap::operator[](std::string_view key) {
  if (Value* found = find(key)) return *found;
  // Appending may move every stored pair, so references taken from this map earlier must not be
  // used after a new key goes in.
  return _items.emplace_back(std::string(key), Value()).second;
}

Value& ValueMap::insert_or_assign(std::string key, Value value) {
  // The lookup finishes before key is moved from, and just one of the two paths consumes value.
  if (Value* found = find(key)) return *found = std::move(value);
  return _items.emplace_back(std::move(key), std::move(value)).second;
}

bool ValueMap::erase(std::string_view key) {
  auto it = std::find_if(_items.begin(), _items.end(),
                         [&](const value_type& item) { return item.first == key; });
  if (it == _items.end()) return false;
  // Closes the gap by shifting later pairs down, which keeps their order but costs time linear in
  // their number.
  _items.erase(it);
  return true;
}

bool operator==(const ValueMap& a, const ValueMap& b) {
  // With equal sizes and unique keys on both sides, finding each key of a in b is enough; b cannot
  // then hold an extra one.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(value == *other)) return false;
  }
  return true;
}

// ---- Value: construction and copies -------------------------------------------------------

Value::Value() noexcept = default;
Value::Value(std::nullptr_t) noexcept {}
Value::Value(bool b) noexcept : _data(b) {}
Value::Value(IntegerTag, std::int64_t n) noexcept : _data(n) {}
Value::Value(double x) noexcept : _data(x) {}
Value::Value(float x) noexcept : _data(static_cast<double>(x)) {}
Value::Value(const char* text) : _data(std::string(text)) {}
Value::Value(std::string text) noexcept : _data(std::move(text)) {}
Value::Value(std::string_view text) : _data(std::string(text)) {}
Value::Value(List items) noexcept : _data(std::move(items)) {}
Value::Value(Map items) noexcept : _data(std::move(items)) {}

Value::Value(ObjectTag, ObjectPtr object) noexcept {
  // A null pointer leaves the variant in its first, null state, so an object Value built here has
  // a pointer that type_name() can dereference.
  if (object) _data = std::move(object);
}

Value::Value(const Value& other) = default;
// Moving a variant does not reset the source: a moved-from text Value still reports the string
// kind, so is_null() is no test for it.
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

Value Value::list(std::initializer_list<Value> items) { return Value(List(items)); }

// Repeated keys collapse here too, because the list passes through the ValueMap constructor.
Value Value::map(std::initializer_list<Map::value_type> items) { return Value(Map(items)); }

// ---- Value: kinds and accessors ----------------------------------------------------------

namespace {

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null: return "NoneType";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::integer: return "int";
    case Value::Kind::floating: return "float";
    case Value::Kind::string: return "str";
    case Value::Kind::list: return "list";
    case Value::Kind::map: return "dict";
    case Value::Kind::object: return "object";
  }
  return "object";
}

}  // namespace

void Value::throw_int_overflow() {
  throw OverflowError("Python int too large to convert to C long");
}

void Value::throw_kind(std::string_view expected) const {
  throw TypeError("expected " + std::string(expected) + ", got " + type_name());
}

std::string Value::type_name() const {
  // Live objects name themselves, so this must come before the fixed table in kind_name().
  if (const auto* object = std::get_if<ObjectPtr>(&_data)) return (*object)->type_name();
  return kind_name(kind());
}

bool Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&_data)) return *b;
  throw_kind("bool");
}

// A bool is a separate alternative and is refused here, although operator== treats true as 1.
std::int64_t Value::as_int() const {
  if (const auto* n = std::get_if<std::int64_t>(&_data)) return *n;
  throw_kind("int");
}

double Value::as_float() const {
  if (const auto* x = std::get_if<double>(&_data)) return *x;
  throw_kind("float");
}

double Value::as_number() const {
  // Integers beyond 2^53 may round: 9007199254740993 comes back as 9007199254740992.0.
  if (const auto* n = std::get_if<std::int64_t>(&_data)) return static_cast<double>(*n);
  if (const auto* x = std::get_if<double>(&_data)) return *x;
  throw_kind("int or float");
}

const std::string& Value::as_string() const {
  if (const auto* s = std::get_if<std::string>(&_data)) return *s;
  throw_kind("str");
}

std::string& Value::as_string() {
  if (auto* s = std::get_if<std::string>(&_data)) return *s;
  throw_kind("str");
}

const Value::List& Value::as_list() const {
  if (const auto* l = std::get_if<List>(&_data)) return *l;
  throw_kind("list");
}

Value::List& Value::as_list() {
  if (auto* l = std::get_if<List>(&_data)) return *l;
  throw_kind("list");
}

const Value::Map& Value::as_map() const {
  if (const auto* m = std::get_if<Map>(&_data)) return *m;
  throw_kind("dict");
}

Value::Map& Value::as_map() {
  if (auto* m = std::get_if<Map>(&_data)) return *m;
  throw_kind("dict");
}

const Value::ObjectPtr* Value::object_or_null() const noexcept { return std::get_if<ObjectPtr>(&_data); }

const Value::ObjectPtr& Value::as_object() const {
  if (const auto* o = std::get_if<ObjectPtr>(&_data)) return *o;
  throw_kind("object");
}

// ---- Value: map and list access ----------------------------------------------------------

bool Value::contains(std::string_view key) const { return as_map().contains(key); }

Value* Value::find(std::string_view key) { return as_map().find(key); }

const Value* Value::find(std::string_view key) const { return as_map().find(key); }

Value& Value::operator[](std::string_view key) {
  // Since a missing key is inserted as null, chained writes build their own levels: on a null
  // Value, v["a"]["b"] = 1 yields {a: {b: 1}}.
  if (is_null()) _data = Map();
  return as_map()[key];
}

Value& Value::at(std::string_view key) { return as_map().at(key); }

const Value& Value::at(std::string_view key) const { return as_map().at(key); }

bool Value::erase(std::string_view key) { return as_map().erase(key); }

void Value::push_back(Value item) {
  if (is_null()) _data = List();
  as_list().push_back(std::move(item));
}

Value& Value::at(std::size_t index) {
  List& items = as_list();
  // The index is unsigned, so a negative argument wraps to a huge number and throws here; it does
  // not count from the end as in Python.
  if (index >= items.size()) throw IndexError("list index out of range");
  return items[index];
}

const Value& Value::at(std::size_t index) const {
  const List& items = as_list();
  if (index >= items.size()) throw IndexError("list index out of range");
  return items[index];
}

std::size_t Value::size() const {
  if (const auto* l = std::get_if<List>(&_data)) return l->size();
  if (const auto* m = std::get_if<Map>(&_data)) return m->size();
  throw TypeError("object of type '" + type_name() + "' has no len()");
}

// ---- Value: equality ---------------------------------------------------------------------

namespace {

// Python's numeric tower for ==: bool is an int; int and float compare by exact value.
bool numeric_equal(const Value& a, const Value& b) {
  // as_int() rejects a bool, so a bool is widened to 0 or 1 separately.
  auto as_int = [](const Value& v) { return v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int(); };
  if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
  // Two non-floats compare as integers and never pass through double, which keeps large values
  // exact.
  if (!a.is_float() && !b.is_float()) return as_int(a) == as_int(b);
  const double x = a.is_float() ? a.as_float() : b.as_float();
  const std::int64_t n = a.is_float() ? as_int(b) : as_int(a);
  // Exact comparison: a double equal to an int64 must be integral and within range.
  if (!std::isfinite(x) || x != std::trunc(x)) return false;
  // Casting a double outside the int64 range is undefined, so this must precede the cast. The
  // lower bound -2^63 is itself an int64 and passes; 2^63 is one above the maximum and is refused.
  if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return false;
  // Comparing as integers avoids rounding n: 9007199254740992.0 and 9007199254740993 differ here,
  // but would be equal if n were converted to double.
  return static_cast<std::int64_t>(x) == n;
}

bool is_numeric(const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); }

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Must run before the kind check, which would otherwise call 1 and 1.0 different.
  if (is_numeric(a) && is_numeric(b)) return numeric_equal(a, b);
  if (a.kind() != b.kind()) return false;
  // Lists and maps come back to this operator for their elements, so [1] equals [1.0] as well.
  return a._data == b._data;  // objects: shared_ptr compares the pointers
}

// ---- JSON conversion ---------------------------------------------------------------------

Value Value::from_json(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return Value();
    case Json::value_t::boolean: return Value(json.get<bool>());
    case Json::value_t::number_integer: return Value(json.get<std::int64_t>());
    // The unsigned overload goes through checked_int(): 5 becomes the integer 5, while
    // 9223372036854775808 throws OverflowError.
    case Json::value_t::number_unsigned: return Value(json.get<std::uint64_t>());
    case Json::value_t::number_float: return Value(json.get<double>());
    case Json::value_t::string: return Value(json.get_ref<const std::string&>());
    case Json::value_t::array: {
      List items;
      items.reserve(json.size());
      for (const Json& item : json) items.push_back(from_json(item));
      return Value(std::move(items));
    }
    case Json::value_t::object: {
      Map items;
      // Json is the ordered variant, so items arrive in document order and the map keeps it.
      for (const auto& [key, item] : json.items()) items.insert_or_assign(key, from_json(item));
      return Value(std::move(items));
    }
    case Json::value_t::binary: break;
  }
  throw TypeError("binary JSON data has no Value form");
}

Json Value::to_json() const {
  switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return std::get<bool>(_data);
    case Kind::integer: return std::get<std::int64_t>(_data);
    case Kind::floating: return std::get<double>(_data);
    case Kind::string: return std::get<std::string>(_data);
    case Kind::list: {
      // Starting from an explicit array makes an empty list come out as [] and not null; the map
      // case does the same with an object.
      Json out = Json::array();
      for (const Value& item : std::get<List>(_data)) out.push_back(item.to_json());
      return out;
    }
    case Kind::map: {
      Json out = Json::object();
      for (const auto& [key, item] : std::get<Map>(_data)) out[key] = item.to_json();
      return out;
    }
    case Kind::object: break;
  }
  // An object nested in a list or map throws from the inner call, so the message names that
  // object's type and no partial JSON is returned.
  throw TypeError("Object of type " + type_name() + " is not JSON serializable");
}

}  // namespace host
