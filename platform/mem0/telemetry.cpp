#include "mem0/telemetry.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace mem0 {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<ClientEventCapture*> captures;  // guarded by mutex
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void capture_client_event(std::string event_name, const void* client, host::Json properties) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (ClientEventCapture* capture : reg.captures)
    capture->_events.push_back({event_name, client, properties});
}

ClientEventCapture::ClientEventCapture() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.captures.push_back(this);
}

ClientEventCapture::~ClientEventCapture() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.captures.erase(std::remove(reg.captures.begin(), reg.captures.end(), this),
                     reg.captures.end());
}

std::vector<ClientEvent> ClientEventCapture::events() const {
  std::lock_guard lock(registry().mutex);
  return _events;
}

}  // namespace mem0
