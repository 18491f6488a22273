/*
 * Throws the ValueError that ends parse_enum when no table entry equals the given text.
 */
#include "vesk_memory/enums.hpp"

#include "host/errors.hpp"
#include "host/text.hpp"

namespace vesk_memory::detail {

void throw_invalid_enum_value(std::string_view text, std::string_view enum_name) {
  throw host::ValueError(host::py_repr_text(text) + " is not a valid " + std::string(enum_name));
}

}  // namespace vesk_memory::detail
