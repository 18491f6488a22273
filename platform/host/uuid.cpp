#include "host/uuid.hpp"

#include <uuid/uuid.h>

namespace host {

std::string uuid4() {
  uuid_t bytes;
  // Draws from getrandom(); sets the version and variant bits itself.
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_lower(bytes, text);
  return std::string(text, 36);
}

}  // namespace host
