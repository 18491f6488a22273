/*
 * Formats each problem as it is added, so raising only has to put the count and model name in
 * front.
 */
#include "vesk_memory/utils/validation_problems.hpp"

#include "host/errors.hpp"

namespace vesk_memory::utils {

void ValidationProblems::add(std::string_view field, std::string_view message) {
  // Without a field name, the indented message directly follows whatever was added before.
  if (!field.empty()) {
    _text += "\n";
    _text += field;
  }
  _text += "\n  ";
  _text += message;
  ++_count;
}

void ValidationProblems::raise_if_any() const {
  if (_count == 0) return;
  throw host::ValidationError(std::to_string(_count) + " validation error" + (_count == 1 ? "" : "s") + " for " +
                              _model + _text);
}

}  // namespace vesk_memory::utils
