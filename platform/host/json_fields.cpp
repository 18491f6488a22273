/*
 * Reads typed values out of parsed JSON and turns a mismatch into an error that names where it was
 * found. The typed templates all end in read_as, which picks the kind check for T at compile time
 * and leaves integers to read_integer. Member lookups go through json_find, so a value that is not
 * a mapping is refused before a key is sought. The key travels as a pointer beside `what`, and the
 * two are joined only once a check has failed.
 */
#include "host/json_fields.hpp"

#include <limits>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"

namespace host {

namespace {

// The name of the value read: `what`, or `what['key']` for a key's value.
std::string value_name(std::string_view what, const std::string_view* key) {
  std::string name(what);
  if (key != nullptr) name += "['" + std::string(*key) + "']";
  return name;
}

[[noreturn]] void raise_kind(const Json& value, std::string_view what, const std::string_view* key,
                             std::string_view kind) {
  // Names and kinds only, never the value: the cause a default-level line may quote.
  throw in_own_words(TypeError(value_name(what, key) + " must be " + std::string(kind) + ", not " +
                               std::string(py_type_name(value))));
}

template <class Integer>
Integer read_integer(const Json& value, std::string_view what, const std::string_view* key) {
  // Unsigned numbers count as integers for nlohmann too, so both storage forms pass here and are
  // told apart below.
  if (!value.is_number_integer()) raise_kind(value, what, key, "an integer");
  // The value is the answer's, at debug only; the cause names the field and the bound broken.
  const auto out_of_range = [&] {
    const std::string name = value_name(what, key);
    return with_library_cause(ValueError(name + " is out of range: " + value.dump()), name + " is out of range");
  };
  // Parsed integers without a minus sign are stored unsigned. 3000000000 is above int's maximum of
  // 2147483647 and is refused for int, but fits std::int64_t. Read as signed first, a number above
  // 9223372036854775807 would turn negative and could pass the range check.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) throw out_of_range();
    return static_cast<Integer>(number);
  }
  const auto number = value.get<std::int64_t>();
  // Parsed negative numbers arrive here: -2147483649 is refused for int. For std::int64_t neither
  // comparison can be true.
  if (number < std::numeric_limits<Integer>::min() || number > std::numeric_limits<Integer>::max())
    throw out_of_range();
  return static_cast<Integer>(number);
}

// json_as with the value's name given as `what` and, for a key's value, `key`.
template <class T>
T read_as(const Json& value, std::string_view what, const std::string_view* key) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) raise_kind(value, what, key, "text");
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) raise_kind(value, what, key, "a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) raise_kind(value, what, key, "a number");
    // Integers are converted as well, and beyond 2^53 they may be rounded: 9007199254740993
    // becomes 9007199254740992.
    return value.get<double>();
  } else {
    return read_integer<T>(value, what, key);
  }
}

}  // namespace

const Json& require_object(const Json& value, std::string_view what) {
  if (!value.is_object()) raise_kind(value, what, nullptr, "a mapping");
  return value;
}

const Json& require_array(const Json& value, std::string_view what) {
  if (!value.is_array()) raise_kind(value, what, nullptr, "a list");
  return value;
}

const Json* json_find(const Json& object, std::string_view key, std::string_view what) {
  require_object(object, what);
  const auto found = object.find(key);
  // The pointer leads into `object` itself, so it holds only as long as the mapping keeps that
  // entry in place.
  return found == object.end() ? nullptr : &*found;
}

const Json& json_member(const Json& object, std::string_view key, std::string_view what) {
  const Json* value = json_find(object, key, what);
  if (value == nullptr) throw in_own_words(KeyError(std::string(what) + " has no '" + std::string(key) + "'"));
  return *value;
}

// The checks are the const forms'; the value handed back is the caller's own.
Json& require_object(Json& value, std::string_view what) {
  // std::as_const selects the const overload; without it this function would call itself
  // endlessly. The cast only restores the access the caller came with.
  return const_cast<Json&>(require_object(std::as_const(value), what));
}

Json& require_array(Json& value, std::string_view what) {
  return const_cast<Json&>(require_array(std::as_const(value), what));
}

Json& json_member(Json& object, std::string_view key, std::string_view what) {
  return const_cast<Json&>(json_member(std::as_const(object), key, what));
}

template <class T>
T json_as(const Json& value, std::string_view what) {
  return read_as<T>(value, what, nullptr);
}

template <class T>
T json_field(const Json& object, std::string_view key, std::string_view what) {
  // A missing key is reported against `what` alone, a value of the wrong kind against what['key'].
  return read_as<T>(json_member(object, key, what), what, &key);
}

template <class T>
std::optional<T> json_optional_field(const Json& object, std::string_view key, std::string_view what) {
  const Json* value = json_find(object, key, what);
  // Only absence and null give nothing; a value of the wrong kind still raises.
  if (value == nullptr || value->is_null()) return std::nullopt;
  return read_as<T>(*value, what, &key);
}

// The template bodies are defined in this .cpp, so each supported T needs its instances made here.
// read_as takes any T it does not list for an integer type, so a new kind needs its own branch
// there first.
#define HOST_JSON_FIELDS_DEFINE(T)                                                  \
  template T json_as<T>(const Json&, std::string_view);                             \
  template T json_field<T>(const Json&, std::string_view, std::string_view);        \
  template std::optional<T> json_optional_field<T>(const Json&, std::string_view, std::string_view)
HOST_JSON_FIELDS_DEFINE(std::string);
HOST_JSON_FIELDS_DEFINE(bool);
HOST_JSON_FIELDS_DEFINE(std::int64_t);
HOST_JSON_FIELDS_DEFINE(int);
HOST_JSON_FIELDS_DEFINE(double);
#undef HOST_JSON_FIELDS_DEFINE

}  // namespace host
