// host::Value: a JSON-shaped value that may also hold live objects.
//
//   host::Value config = host::Value::map({{"model", "m"}, {"temperature", 0.2}});
//   config["invoker"] = std::make_shared<MyInvoker>();
//   host::Value copy = config;   // data copied, the invoker shared
//
// A Value is null, a bool, a 64-bit integer, a float, a text, a list, an insertion-ordered
// map with text keys, or a live object (std::shared_ptr<host::Object>). Copying a Value
// deep-copies the data and shares the live objects: the copy's maps and lists are its own,
// its objects are the very same pointers.
//
// Typed accessors throw host::TypeError on the wrong kind; map lookups of a missing key
// throw host::KeyError, list indexes out of range host::IndexError.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace host {

using Json = nlohmann::ordered_json;

// Base of every live object a Value can carry (invokers, components, stores).
class Object {
 public:
  virtual ~Object();
  // The Python-style class name, used in messages ("Object of type X is not JSON
  // serializable") and in the default repr.
  virtual std::string type_name() const = 0;
};

class Value;

// Insertion-ordered map with text keys; assigning an existing key keeps its position.
// NOTE: lookups are linear, which suits configuration-sized maps. Keys must not be changed
// through an iterator.
class ValueMap {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  ValueMap() = default;
  ValueMap(std::initializer_list<value_type> items);  // a repeated key keeps its last value

  // Defined in value.cpp: the element type must be complete first.
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The value under `key`, or null when absent. Valid until the map is next changed.
  Value* find(std::string_view key) noexcept;
  const Value* find(std::string_view key) const noexcept;
  // Throws KeyError (message: the key's repr) when absent.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // Inserts a null value at the end when `key` is absent.
  Value& operator[](std::string_view key);
  // Inserts or replaces; a replaced key keeps its position.
  Value& insert_or_assign(std::string key, Value value);
  // Removes `key`; returns whether it was present. Later keys keep their order.
  bool erase(std::string_view key);

  // Python's dict equality: same keys with equal values, order ignored.
  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  std::vector<value_type> _items;
};

class Value {
 public:
  using List = std::vector<Value>;
  using Map = ValueMap;
  using ObjectPtr = std::shared_ptr<Object>;
  enum class Kind { null, boolean, integer, floating, string, list, map, object };

  // The constructors and copies are defined in value.cpp, so a file that only passes Values
  // around instantiates none of the variant's machinery.
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  // Any integer type but bool and the character types. Throws OverflowError for an unsigned
  // value above INT64_MAX.
  template <class I>
    requires std::integral<I> && (!std::same_as<I, bool>) && (!std::same_as<I, char>) &&
             (!std::same_as<I, char8_t>) && (!std::same_as<I, char16_t>) &&
             (!std::same_as<I, char32_t>) && (!std::same_as<I, wchar_t>)
  Value(I n) : Value(IntegerTag{}, checked_int(n)) {}
  Value(double x) noexcept;
  Value(float x) noexcept;
  Value(const char* text);
  Value(std::string text) noexcept;
  Value(std::string_view text);
  Value(List items) noexcept;
  Value(Map items) noexcept;
  // A live object; a null pointer gives a null Value.
  template <class T>
    requires std::derived_from<T, Object>
  Value(std::shared_ptr<T> object) noexcept : Value(ObjectTag{}, ObjectPtr(std::move(object))) {}

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value list(std::initializer_list<Value> items);
  static Value map(std::initializer_list<Map::value_type> items);
  // The JSON value's equivalent. Throws TypeError for binary data and OverflowError for an
  // unsigned integer above INT64_MAX.
  static Value from_json(const Json& json);
  // The JSON form. Throws TypeError "Object of type X is not JSON serializable" when a live
  // object is anywhere inside.
  Json to_json() const;

  Kind kind() const noexcept { return static_cast<Kind>(_data.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_int() const noexcept { return kind() == Kind::integer; }
  bool is_float() const noexcept { return kind() == Kind::floating; }
  bool is_number() const noexcept { return is_int() || is_float(); }  // bool is not a number here
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_list() const noexcept { return kind() == Kind::list; }
  bool is_map() const noexcept { return kind() == Kind::map; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  // Python's type name: "NoneType", "bool", "int", "float", "str", "list", "dict", or the
  // live object's type_name().
  std::string type_name() const;

  // Typed accessors; each throws TypeError "expected <kind>, got <type_name()>".
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;   // a float only
  double as_number() const;  // an int or a float
  const std::string& as_string() const;
  std::string& as_string();
  const List& as_list() const;
  List& as_list();
  const Map& as_map() const;
  Map& as_map();
  const ObjectPtr& as_object() const;
  // The live object as a T, or null when this is no object or the object is not a T.
  template <class T>
  std::shared_ptr<T> as_object() const {
    const ObjectPtr* object = object_or_null();
    return object ? std::dynamic_pointer_cast<T>(*object) : nullptr;
  }

  // Map access. A null Value becomes an empty map on operator[]; the others throw TypeError
  // when this is not a map (at() also KeyError for a missing key).
  bool contains(std::string_view key) const;
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  Value& operator[](std::string_view key);
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  bool erase(std::string_view key);

  // List access. A null Value becomes an empty list on push_back; at() and operator[] throw
  // IndexError "list index out of range" (operator[] also keeps v[0] from reading 0 as a key).
  void push_back(Value item);
  Value& at(std::size_t index);
  const Value& at(std::size_t index) const;
  Value& operator[](std::size_t index) { return at(index); }
  const Value& operator[](std::size_t index) const { return at(index); }

  // Number of items of a list or a map; TypeError for the other kinds.
  std::size_t size() const;

  // Python's ==: numbers by value (True == 1, 1 == 1.0), maps regardless of key order,
  // live objects by identity.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // The out-of-line targets of the template constructors.
  struct IntegerTag {};
  struct ObjectTag {};
  Value(IntegerTag, std::int64_t n) noexcept;
  Value(ObjectTag, ObjectPtr object) noexcept;

  template <class I>
  static std::int64_t checked_int(I n) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (n > static_cast<std::uint64_t>(INT64_MAX)) throw_int_overflow();
    }
    return static_cast<std::int64_t>(n);
  }
  [[noreturn]] static void throw_int_overflow();
  [[noreturn]] void throw_kind(std::string_view expected) const;
  // The live object, or null when this is no object.
  const ObjectPtr* object_or_null() const noexcept;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map, ObjectPtr>
      _data;
};

}  // namespace host
