/*
 * Looks up an error's library cause from its dynamic type.
 */
#include "host/library_cause.hpp"

namespace host {

const std::string& library_cause(const BaseException& error) noexcept {
  // Static, as the returned reference must outlive the call.
  static const std::string none;
  const auto* carrier = dynamic_cast<const LibraryCauseCarrier*>(&error);
  return carrier != nullptr ? carrier->library_cause() : none;
}

}  // namespace host
