#include "mem0/telemetry.hpp"

#include <utility>

#include "host/no_destructor.hpp"

namespace mem0 {

namespace {

// Clients may report events while the process exits, after ordinary statics are gone.
host::detail::CaptureList<ClientEventCapture*>& captures() {
  static host::NoDestructor<host::detail::CaptureList<ClientEventCapture*>> list;
  return *list;
}

}  // namespace

void capture_client_event(std::string event_name, const void* client, host::Json properties) {
  captures().for_each([&](ClientEventCapture* capture) {
    capture->_events.push_back({event_name, client, properties});
  });
}

ClientEventCapture::ClientEventCapture() : _registration(captures(), this) {}

std::vector<ClientEvent> ClientEventCapture::events() const {
  return captures().locked([&] { return _events; });
}

}  // namespace mem0
