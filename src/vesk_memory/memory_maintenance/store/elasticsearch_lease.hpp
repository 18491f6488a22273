// ElasticsearchMaintenanceLease: the lease that lets one process at a time maintain one
// memory store, kept as one document in the store's lock index.
//
//   auto lease = scanner.create_maintenance_lease(scheduler_key);
//   if (co_await lease->acquire()) { ... while (co_await lease->renew()) ...; co_await lease->release(); }
//
// The document (id: the scheduler key) names the holder's owner token and an expiry 300 s
// after its last write. Every change is a create-only write or a write or delete conditional
// on the version just read, so of two contenders that read one version only one wins. renew
// rewrites the document only when 60 s or less remain (or the expiry is past or unreadable).
//
// Raises the client's errors except: an existing lock index on create, 409 on writes (false;
// ignored by release) and 404 on reads (no lock). The lease writes no log lines.
// NOTE: each operation runs as one blocking procedure on a worker thread. Every instance has
// its own owner token (24 random bytes, unpadded base64url), so two leases never recognise
// each other's documents, even in one process.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace elasticsearch {
class Elasticsearch;
}  // namespace elasticsearch

namespace vesk_memory::memory_maintenance {

class ElasticsearchMaintenanceLease final : public MemoryMaintenanceLease {
 public:
  struct Options {
    std::shared_ptr<elasticsearch::Elasticsearch> client;  // required; shared, never closed here
    std::string lock_index;
    std::string scheduler_key;
    const host::Clock* clock = nullptr;  // null: the system clock; must outlive the lease
  };

  explicit ElasticsearchMaintenanceLease(Options options);

  host::Task<bool> acquire() override;
  host::Task<bool> renew() override;
  host::Task<void> release() override;

  const std::string& owner_token() const noexcept { return _state->owner_token; }

 private:
  // Everything a procedure reads; shared with its worker-thread call, which runs to its end
  // even when the awaiting caller is cancelled.
  struct State {
    std::shared_ptr<elasticsearch::Elasticsearch> client;
    std::string lock_index;
    std::string lock_id;
    std::string owner_token;
    const host::Clock* clock;
  };

  static bool _acquire_sync(const State& state);
  static bool _renew_sync(const State& state);
  static void _release_sync(const State& state);
  static void _ensure_lock_index(const State& state);
  // The stored source plus "_seq_no" and "_primary_term", or nothing.
  static std::optional<host::Json> _get_lock_document(const State& state);
  static host::Json _build_lock_payload(const State& state, host::UtcTime now);
  // Writes `payload` over the lock document only if it is still the version `existing` read;
  // false when another writer changed it first.
  static bool _replace_lock_if_unchanged(const State& state, const host::Json& existing, host::Json payload);

  // Set at construction.
  std::shared_ptr<const State> _state;
};

// The stored expiry as a UTC instant: text with a UTC offset ("Z" or "+hh:mm"); nothing for
// anything else, a time without offset included.
std::optional<host::UtcTime> extract_lease_expiry(const host::Json& lock);

// True when the expiry is unreadable or at or before `now`.
bool lease_is_expired(const host::Json& lock, host::UtcTime now);

// 24 bytes from OpenSSL's generator, base64url without padding (32 characters).
std::string new_lease_owner_token();

}  // namespace vesk_memory::memory_maintenance
