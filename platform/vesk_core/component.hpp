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
#pragma once

#include "host/task.hpp"
#include "host/value.hpp"

namespace vesk_core {

class Component : public host::Object {
 public:
  Component() = default;

  // Runs the component with `kwargs` (a map of keyword arguments; null when there are none)
  // and yields _run()'s result. Errors of _run() propagate unchanged.
  host::Task<host::Value> run(host::Value kwargs);

 protected:
  virtual host::Task<host::Value> _run(host::Value kwargs) = 0;
};

}  // namespace vesk_core
