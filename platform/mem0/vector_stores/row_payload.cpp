/*
 * Each row holds its JSON through a shared pointer, and the payload is moved out or copied
 * depending on who else holds it.
 */
#include "mem0/vector_stores/row_payload.hpp"

namespace mem0 {

RowPayload::RowPayload(host::Json payload)
    : _json(std::make_shared<host::Json>(std::move(payload))), _own(true) {}

RowPayload RowPayload::shared(std::shared_ptr<const host::Json> payload) noexcept {
  RowPayload row;
  row._json = std::move(payload);
  return row;
}

host::Json RowPayload::take() && {
  if (!_json) return host::Json::object();
  if (host::Json* mine = sole()) {
    host::Json payload = std::move(*mine);
    // Leaves this row reading as the empty mapping rather than as a moved-from value.
    _json.reset();
    return payload;
  }
  return *_json;
}

host::Json* RowPayload::sole() & noexcept {
  // One holder left means no other thread can reach the mapping any more.
  return _json && _own && _json.use_count() == 1 ? const_cast<host::Json*>(_json.get()) : nullptr;
}

const host::Json& RowPayload::empty() noexcept {
  // Static, so the reference handed out for a null _json outlives the call.
  static const host::Json nothing = host::Json::object();
  return nothing;
}

}  // namespace mem0
