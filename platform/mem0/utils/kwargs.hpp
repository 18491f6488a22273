// Keyword arguments as the engine takes them: a mapping of parameter name to value, checked
// against the declared parameters of the operation it is passed to.
//
//   mem0::bind_kwargs("search", surface.async_memory_search, kwargs);   // TypeError when unfit
//   mem0::KwargsReader reader("OpenAIConfig", kwargs.as_map());
//   auto model = reader.text("model");  reader.finish();
//
// Errors follow Python's wording: TypeError "search() got an unexpected keyword argument
// 'user_id'", "add() missing 1 required argument: 'messages'", "kwargs must be a mapping".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/value.hpp"
#include "mem0/surface.hpp"

namespace mem0 {

// Checks `kwargs` (a map, or null for none) against `signature`: every key must name a
// declared parameter other than "self" and the catch-all ones, unless the signature has a
// var_keyword parameter; every parameter without a default (but "self") must be given.
// Returns the map (an empty one for null).
const host::Value::Map& bind_kwargs(std::string_view operation, const Signature& signature,
                                    const host::Value& kwargs);

// Reads a keyword-argument map entry by entry; finish() refuses entries nobody read.
class KwargsReader {
 public:
  // `callee` names the receiver in messages; `kwargs` must outlive the reader.
  KwargsReader(std::string callee, const host::Value::Map& kwargs);

  // The raw entry, absent when not given (a given null is a present null).
  std::optional<host::Value> take(std::string_view key);
  // Typed entries; absent or null give nothing. TypeError "<callee>: <key> must be <kind>"
  // for another kind.
  std::optional<std::string> text(std::string_view key);
  std::optional<std::int64_t> integer(std::string_view key);
  std::optional<double> number(std::string_view key);
  std::optional<bool> boolean(std::string_view key);

  // Throws TypeError "<callee>() got an unexpected keyword argument '<key>'" for the first
  // entry not taken.
  void finish() const;

 private:
  const std::string _callee;
  const host::Value::Map& _kwargs;
  std::set<std::string, std::less<>> _taken;
};

}  // namespace mem0
