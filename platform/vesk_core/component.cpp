/*
 * Scans parameter lists front to back, and hands a component's public run over to the subclass's
 * override.
 */
#include "vesk_core/component.hpp"

namespace vesk_core {

bool accepts_any_keyword(const ParameterList& parameters) {
  for (const ParameterDescriptor& parameter : parameters) {
    if (parameter.kind == ParameterKind::var_keyword) return true;
  }
  return false;
}

// The result points into `parameters`, so it dangles once that list is destroyed or reallocates;
// of duplicate names the first wins.
const ParameterDescriptor* find_parameter(const ParameterList& parameters, const std::string& name) {
  for (const ParameterDescriptor& parameter : parameters) {
    if (parameter.name == name) return &parameter;
  }
  return nullptr;
}

host::Task<host::Value> Component::run(host::Value kwargs) {
  co_return co_await _run(std::move(kwargs));
}

}  // namespace vesk_core
