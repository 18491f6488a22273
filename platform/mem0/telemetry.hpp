// Usage events of the memory library's clients. Events stay in the process: nothing is sent
// anywhere. While a ClientEventCapture is alive it records every event (tests read them);
// otherwise events are dropped.
//
//   mem0::capture_client_event("client.init", this, {{"sync_type", "async"}});
//
//   mem0::ClientEventCapture capture;            // in a test
//   build_client();
//   EXPECT_EQ(capture.events().at(0).name, "client.init");
#pragma once

#include <string>
#include <vector>

#include "host/detail/capture_list.hpp"
#include "host/json.hpp"

namespace mem0 {

struct ClientEvent {
  std::string name;
  // The client that sent the event; only compared, never dereferenced.
  const void* client = nullptr;
  host::Json properties;

  bool operator==(const ClientEvent&) const = default;
};

// Records one usage event with every active capture. Thread-safe; never throws for any input
// beyond memory exhaustion.
void capture_client_event(std::string event_name, const void* client, host::Json properties);

// Records the events sent while it is alive. Not copyable or movable.
class ClientEventCapture {
 public:
  ClientEventCapture();

  // The events recorded so far, oldest first.
  std::vector<ClientEvent> events() const;

 private:
  friend void capture_client_event(std::string event_name, const void* client,
                                   host::Json properties);

  std::vector<ClientEvent> _events;  // guarded by the capture list's lock
  host::detail::CaptureList<ClientEventCapture*>::Registration _registration;
};

}  // namespace mem0
