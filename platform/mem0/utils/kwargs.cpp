/*
 * Checks named arguments held in a map, in two independent ways. bind_kwargs compares the whole
 * map with a declared signature and hands the map back when it fits. KwargsReader instead has the
 * callee fetch one key at a time with a type check, remembers which keys were asked for, and
 * rejects the rest in finish(), which therefore belongs after the last read.
 */
#include "mem0/utils/kwargs.hpp"

#include "host/errors.hpp"

namespace mem0 {
namespace {

bool is_catch_all(const Parameter& parameter) {
  return parameter.kind == ParameterKind::var_keyword || parameter.kind == ParameterKind::var_positional;
}

// A static object, so bind_kwargs can return a reference to it when given null.
const host::Value::Map& empty_map() {
  static const host::Value::Map empty;
  return empty;
}

}  // namespace

// The result is no copy of its own: use it only while `kwargs` lives. Defaults are not filled in,
// so an optional argument left out stays absent from the map.
const host::Value::Map& bind_kwargs(std::string_view operation, const Signature& signature,
                                    const host::Value& kwargs) {
  if (!kwargs.is_null() && !kwargs.is_map()) throw host::TypeError("kwargs must be a mapping");
  const host::Value::Map& given = kwargs.is_null() ? empty_map() : kwargs.as_map();
  bool takes_any_keyword = false;
  for (const Parameter& parameter : signature) {
    if (parameter.kind == ParameterKind::var_keyword) takes_any_keyword = true;
  }
  // Unknown names are reported before missing ones. For (self, text, limit=5), {"limit": 3} fails
  // for the missing 'text', while {"txt": "a"} fails for the unexpected 'txt'.
  for (const auto& [key, value] : given) {
    const Parameter* parameter = find_parameter(signature, key);
    // A name that matches "self", a catch-all or a positional-only parameter counts as unknown,
    // and passes only when the signature has a keyword catch-all.
    const bool accepted = parameter != nullptr && parameter->name != "self" &&
                          !is_catch_all(*parameter) &&
                          parameter->kind != ParameterKind::positional_only;
    if (!accepted && !takes_any_keyword) {
      throw host::TypeError(std::string(operation) + "() got an unexpected keyword argument '" + key +
                            "'");
    }
  }
  for (const Parameter& parameter : signature) {
    if (parameter.name == "self" || parameter.has_default || is_catch_all(parameter)) continue;
    if (!given.contains(parameter.name)) {
      throw host::TypeError(std::string(operation) + "() missing 1 required argument: '" +
                            parameter.name + "'");
    }
  }
  return given;
}

KwargsReader::KwargsReader(std::string callee, const host::Value::Map& kwargs)
    : _callee(std::move(callee)), _kwargs(kwargs) {}

// Keeps an absent key (nothing) apart from a present null (a null value). The typed readers below
// turn both into nothing, so a caller that must tell them apart uses this one.
std::optional<host::Value> KwargsReader::take(std::string_view key) {
  const host::Value* value = _kwargs.find(key);
  if (value == nullptr) return std::nullopt;
  // Marked before any type check, so a null value also counts as taken and finish() accepts it.
  _taken.emplace(key);
  return *value;
}

std::optional<std::string> KwargsReader::text(std::string_view key) {
  std::optional<host::Value> value = take(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw host::TypeError(_callee + ": " + std::string(key) + " must be a text, not " + value->type_name());
  }
  return value->as_string();
}

std::optional<std::int64_t> KwargsReader::integer(std::string_view key) {
  std::optional<host::Value> value = take(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_int()) {
    throw host::TypeError(_callee + ": " + std::string(key) + " must be an integer, not " +
                          value->type_name());
  }
  return value->as_int();
}

std::optional<double> KwargsReader::number(std::string_view key) {
  std::optional<host::Value> value = take(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_number()) {
    throw host::TypeError(_callee + ": " + std::string(key) + " must be a number, not " +
                          value->type_name());
  }
  return value->as_number();
}

std::optional<bool> KwargsReader::boolean(std::string_view key) {
  std::optional<host::Value> value = take(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_bool()) {
    throw host::TypeError(_callee + ": " + std::string(key) + " must be a boolean, not " +
                          value->type_name());
  }
  return value->as_bool();
}

// Stops at the first key that was not asked for. A callee must therefore read every key it
// supports, even one it then ignores, or a valid argument is refused here.
void KwargsReader::finish() const {
  for (const auto& [key, value] : _kwargs) {
    if (!_taken.contains(key)) {
      throw host::TypeError(_callee + "() got an unexpected keyword argument '" + key + "'");
    }
  }
}

}  // namespace mem0
