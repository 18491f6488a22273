#include "support/json_print.hpp"

namespace nlohmann {

void PrintTo(const ordered_json& value, std::ostream* os) {
  // A text that is not UTF-8 still prints (replaced), instead of throwing from a failure message.
  *os << value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace nlohmann
