/*
 * Implements a time-limited lock on a single Elasticsearch document, using conditional writes in
 * place of a held connection or local mutex. Each public coroutine hands its blocking counterpart
 * to a worker thread along with the shared, constant State. acquire tries to create the document
 * and, on conflict, may replace an expired one; renew and release first read it and compare owner
 * tokens. Ownership is recorded in the stored document and not in the object, so a holder must
 * keep calling renew, or a contender may take over once the expiry passes.
 */
#include "vesk_memory/memory_maintenance/store/elasticsearch_lease.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <utility>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/time.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_helpers.hpp"
#include "vesk_memory/memory_maintenance/store/elasticsearch_retry.hpp"
#include "vesk_memory/utils/elasticsearch_index.hpp"

namespace vesk_memory::memory_maintenance {

using host::Json;

namespace {

constexpr std::chrono::seconds lease_duration() { return std::chrono::seconds(MAINTENANCE_LEASE_DURATION_SEC); }
constexpr std::chrono::seconds lease_renewal_margin() {
  return std::chrono::seconds(MAINTENANCE_LEASE_RENEWAL_MARGIN_SEC);
}

// Three bytes become four characters, so the 24-byte token gives 8 groups and 32 characters with
// no remainder.
std::string base64url_unpadded(const unsigned char* data, std::size_t size) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Packs three bytes into 24 bits and reads them as four 6-bit indexes: 0x4D 0x61 0x6E gives
    // 19, 22, 5, 46, or "TWFu".
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 63];
  }
  // One leftover byte gives two characters and two give three, with missing low bits as zero: 0x4D
  // alone becomes "TQ".
  if (const std::size_t rest = size - i; rest > 0) {
    const unsigned v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    if (rest == 2) out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

// A conditional write or delete of the lock lost to another writer.
bool is_version_conflict(const elasticsearch::ApiError& error) {
  return error.status_code() == HTTP_VERSION_CONFLICT;
}

}  // namespace

std::string new_lease_owner_token() {
  std::array<unsigned char, 24> bytes{};
  // A result other than 1 must not be ignored: the buffer starts zeroed, and leases sharing one
  // token would accept each other's documents as their own.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw host::RuntimeError("the random number generator could not make a lease owner token");
  }
  return base64url_unpadded(bytes.data(), bytes.size());
}

std::optional<host::UtcTime> extract_lease_expiry(const Json& lock) {
  if (!lock.is_object()) return std::nullopt;
  auto value = lock.find("expires_at");
  if (value == lock.end() || !value->is_string()) return std::nullopt;
  std::string text;
  // A "Z" is rewritten as a numeric offset before parsing, so "10:05:00Z" is read as
  // "10:05:00+00:00".
  for (char c : value->get<std::string>()) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  const auto parsed = host::parse_iso8601(text);
  // A time without an offset names no definite instant, so it is refused rather than assumed to be
  // UTC.
  if (!parsed || !parsed->aware()) return std::nullopt;
  try {
    return parsed->to_utc();
  } catch (const host::Exception&) {
    // A time that cannot be converted counts as unreadable, which lease_is_expired treats as
    // expired.
    return std::nullopt;
  }
}

bool lease_is_expired(const Json& lock, host::UtcTime now) {
  const auto expiry = extract_lease_expiry(lock);
  // An unreadable expiry counts as expired, so a damaged document cannot block the lease forever.
  // The limit itself is expired too: an expiry of 10:05:00 is over at 10:05:00.
  return !expiry || *expiry <= now;
}

// The scheduler key becomes the document id, so leases with the same index and key compete for one
// document. The token is drawn once here and stays fixed for the life of the instance.
ElasticsearchMaintenanceLease::ElasticsearchMaintenanceLease(Options options)
    : _state(std::make_shared<const State>(State{
          .client = std::move(options.client),
          .lock_index = std::move(options.lock_index),
          .lock_id = std::move(options.scheduler_key),
          .owner_token = new_lease_owner_token(),
          .clock = options.clock ? options.clock : &host::system_clock(),
      })) {}

host::Task<bool> ElasticsearchMaintenanceLease::acquire() {
  // The lambda copies the shared pointer, not `this`, so the worker can finish after the lease
  // object is gone.
  co_return co_await host::to_thread([state = _state] { return _acquire_sync(*state); });
}

host::Task<bool> ElasticsearchMaintenanceLease::renew() {
  co_return co_await host::to_thread([state = _state] { return _renew_sync(*state); });
}

host::Task<void> ElasticsearchMaintenanceLease::release() {
  co_await host::to_thread([state = _state] { _release_sync(*state); });
}

// The expiry counts from the `now` passed in: 10:00:00 gives "10:05:00Z" after the fixed date
// part.
Json ElasticsearchMaintenanceLease::_build_lock_payload(const State& state, host::UtcTime now) {
  return Json{{"owner_token", state.owner_token},
              {"expires_at", format_elasticsearch_utc_timestamp(now + lease_duration())}};
}

void ElasticsearchMaintenanceLease::_ensure_lock_index(const State& state) {
  const Json body{{"mappings",
                   {{"properties",
                     {{"owner_token", {{"type", "keyword"}}}, {"expires_at", {{"type", "date"}}}}}}}};
  // The lease reads its one document by id and judges it from its source, so an index there
  // already serves whatever its mapping (one a write made dynamically included).
  utils::create_index_unless_present(state.client->indices(), state.lock_index, body, {});
}

std::optional<Json> ElasticsearchMaintenanceLease::_get_lock_document(const State& state) {
  Json body;
  try {
    body = state.client->get({.index = state.lock_index, .id = state.lock_id}).body;
  } catch (const elasticsearch::ApiError& error) {
    if (error.status_code() == HTTP_NOT_FOUND) return std::nullopt;
    throw;
  }
  const Json& data = response_as_dict(body);
  auto source = data.find("_source");
  if (source == data.end() || !source->is_object()) return std::nullopt;
  auto seq_no = data.find("_seq_no");
  auto primary_term = data.find("_primary_term");
  // Without both version numbers no conditional write can be formed, so the document is reported
  // as nothing.
  if (seq_no == data.end() || !seq_no->is_number_integer() || primary_term == data.end() ||
      !primary_term->is_number_integer()) {
    return std::nullopt;
  }
  // Source and version come from the same answer, so a later conditional write refers to exactly
  // the content that was judged. The two added fields are not written back, since each write uses
  // a fresh payload.
  Json lock = *source;
  lock["_seq_no"] = *seq_no;
  lock["_primary_term"] = *primary_term;
  return lock;
}

bool ElasticsearchMaintenanceLease::_acquire_sync(const State& state) {
  _ensure_lock_index(state);
  // One instant, taken before the write, serves both the new expiry and the check of the old one.
  // A slow request therefore shortens the lease instead of extending it.
  const host::UtcTime now = state.clock->now();
  const Json payload = _build_lock_payload(state, now);
  try {
    // With op_type "create" an existing id answers 409 instead of being overwritten. "wait_for"
    // delays the answer until a refresh has made the write visible to searches.
    state.client->index({.index = state.lock_index, .id = state.lock_id, .document = payload, .op_type = "create",
                    .refresh = "wait_for"});
    return true;
  } catch (const elasticsearch::ApiError& error) {
    if (!is_version_conflict(error)) throw;
  }
  const std::optional<Json> existing = _get_lock_document(state);
  // A document that vanished since the conflict also gives false; there is no second create
  // attempt. The owner is not compared, so acquiring again while this instance holds a live lease
  // returns false.
  if (!existing || !lease_is_expired(*existing, now)) return false;
  return _replace_lock_if_unchanged(state, *existing, payload);
}

bool ElasticsearchMaintenanceLease::_renew_sync(const State& state) {
  const host::UtcTime now = state.clock->now();
  const std::optional<Json> existing = _get_lock_document(state);
  if (!existing) return false;
  // Another token means the lease was taken over; false tells the caller to stop working under it.
  if (existing->value("owner_token", Json()) != Json(state.owner_token)) return false;
  const auto expiry = extract_lease_expiry(*existing);
  // With expiry 10:05:00, a call at 10:03:59 returns true without writing, while one at 10:04:00
  // moves the expiry to 10:09:00. An already expired lease can still be renewed as long as nobody
  // has replaced the document.
  if (expiry && now < *expiry - lease_renewal_margin()) return true;
  return _replace_lock_if_unchanged(state, *existing, _build_lock_payload(state, now));
}

// Sequence number and primary term together identify one version of the document, so a write by
// anyone since the read turns this one into a 409.
bool ElasticsearchMaintenanceLease::_replace_lock_if_unchanged(const State& state, const Json& existing,
                                                               Json payload) {
  try {
    state.client->index({.index = state.lock_index,
                         .id = state.lock_id,
                         .document = std::move(payload),
                         .if_seq_no = existing["_seq_no"].get<std::int64_t>(),
                         .if_primary_term = existing["_primary_term"].get<std::int64_t>(),
                         .refresh = "wait_for"});
    return true;
  } catch (const elasticsearch::ApiError& error) {
    if (is_version_conflict(error)) return false;
    throw;
  }
}

void ElasticsearchMaintenanceLease::_release_sync(const State& state) {
  const std::optional<Json> existing = _get_lock_document(state);
  // Nothing stored means nothing to release, so calling release twice does no harm.
  if (!existing) return;
  // After an expiry the document may belong to a new holder; deleting it would free a lease that
  // is still in use.
  if (existing->value("owner_token", Json()) != Json(state.owner_token)) return;
  try {
    // The version condition covers the gap between the read and the delete, in which a contender
    // may have replaced an expired lock.
    state.client->delete_({.index = state.lock_index,
                      .id = state.lock_id,
                      .if_seq_no = (*existing)["_seq_no"].get<std::int64_t>(),
                      .if_primary_term = (*existing)["_primary_term"].get<std::int64_t>(),
                      .refresh = "wait_for"});
  } catch (const elasticsearch::ApiError& error) {
    // The document changed since it was read: it belongs to whoever wrote it now.
    if (!is_version_conflict(error)) throw;
  }
}

}  // namespace vesk_memory::memory_maintenance
