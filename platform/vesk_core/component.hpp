// Base of the core library's components: an object run asynchronously with keyword arguments.
//
//   class Summariser : public vesk_core::Component {
//    public:
//     std::string type_name() const override { return "Summariser"; }
//    protected:
//     host::Task<host::Value> _run(host::Value kwargs) override { co_return kwargs["text"]; }
//   };
//   host::Value out = co_await summariser.run(host::Value::map({{"text", "..."}}));
//
// A component is a live object, so it can travel inside a host::Value.
//
// Callers that pass only the keyword arguments a component accepts read its declared
// parameters (run_parameters()); a component that declares none accepts everything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/task.hpp"
#include "host/value.hpp"

namespace vesk_core {

// How a declared parameter can be filled: by position only, by position or name, as the
// catch-all of further positions, by name only, or as the catch-all of further names.
enum class ParameterKind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct ParameterDescriptor {
  std::string name;
  ParameterKind kind = ParameterKind::positional_or_keyword;

  bool operator==(const ParameterDescriptor&) const = default;
};

// The ordered parameters of an operation as a caller sees them.
using ParameterList = std::vector<ParameterDescriptor>;

// True when some parameter is the catch-all of further names.
bool accepts_any_keyword(const ParameterList& parameters);
// The parameter named `name`, or null.
const ParameterDescriptor* find_parameter(const ParameterList& parameters, const std::string& name);

class Component : public host::Object {
 public:
  Component() = default;

  // Runs the component with `kwargs` (a map of keyword arguments; null when there are none)
  // and yields _run()'s result. Errors of _run() propagate unchanged.
  host::Task<host::Value> run(host::Value kwargs);

  // The keyword arguments run() accepts, as the component declares them; none (the default)
  // when it does not say, which callers read as "accepts everything".
  virtual std::optional<ParameterList> run_parameters() const { return std::nullopt; }

 protected:
  virtual host::Task<host::Value> _run(host::Value kwargs) = 0;
};

}  // namespace vesk_core
