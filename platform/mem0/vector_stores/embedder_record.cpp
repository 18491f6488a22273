/*
 * Describes the embedder behind a store's vectors and refuses an engine whose embedder would give
 * others. A record travels as JSON and is parsed again for each comparison, which ends in a
 * mismatch error when the two differ. The life object holds, under one mutex, the record the store
 * has and a claim not written yet: a claim is taken first, handed out as JSON for writing, and
 * becomes the record once reported as written.
 */
#include "mem0/vector_stores/embedder_record.hpp"

#include <utility>

namespace mem0 {

// Unset dims become an explicit null, because from_json refuses a missing "dims" key; an unset
// endpoint is left out, which keeps it distinct from an empty one.
host::Json EmbedderRecord::to_json() const {
  host::Json json{{"provider", provider}, {"model", model}, {"dims", dims ? host::Json(*dims) : host::Json(nullptr)}};
  if (endpoint) json["endpoint"] = *endpoint;
  return json;
}

// Gives nothing for a wrong shape instead of throwing, so the caller decides what an unreadable
// record means. Unknown keys are ignored.
std::optional<EmbedderRecord> EmbedderRecord::from_json(const host::Json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto provider = json.find("provider");
  const auto model = json.find("model");
  const auto dims = json.find("dims");
  const auto endpoint = json.find("endpoint");
  if (provider == json.end() || !provider->is_string() || model == json.end() || !model->is_string() ||
      dims == json.end() || !(dims->is_null() || dims->is_number_integer()) ||
      (endpoint != json.end() && !endpoint->is_string()))
    return std::nullopt;
  EmbedderRecord record{.provider = provider->get<std::string>(), .model = model->get<std::string>()};
  if (!dims->is_null()) record.dims = dims->get<std::int64_t>();
  if (endpoint != json.end()) record.endpoint = endpoint->get<std::string>();
  return record;
}

// For example, model "m", an empty endpoint, 384 dims and provider "p" give: model 'm' computed in
// process, 384 dimensions (provider 'p').
std::string EmbedderRecord::describe() const {
  std::string text = "model " + (model.empty() ? "(the provider's default)" : "'" + model + "'");
  if (endpoint) text += endpoint->empty() ? " computed in process" : " at '" + *endpoint + "'";
  text += dims ? ", " + std::to_string(*dims) + " dimensions" : ", its own width";
  return text + " (provider '" + provider + "')";
}

// Not symmetric: the recorded side is `this`, and its endpoint and model decide which rule
// applies. The provider counts only when the record has neither.
bool EmbedderRecord::same_vectors_as(const EmbedderRecord& configured) const {
  // Unset equals only unset: a record of 384 does not match a configuration that leaves the width
  // open.
  if (dims != configured.dims) return false;
  if (endpoint) return model == configured.model && *endpoint == configured.endpoint.value_or("");
  // An earlier version's record: no endpoint, and "" for the provider's default model.
  if (model.empty()) return provider == configured.provider && configured.model_by_default;
  return model == configured.model;
}

namespace {

const char* const EMBEDDER_MISMATCH_ADVICE =
    ": vectors of two embedders cannot be compared, so its searches would find nothing. Configure the "
    "embedder that wrote it, give this embedder a new store (another collection, index or file), or move the "
    "store to this embedder (reembed_memory_store).";

}  // namespace

EmbedderMismatchError::EmbedderMismatchError(const std::string& store, const std::string& recorded,
                                             const EmbedderRecord& configured) {
  set_message(store + " was written by the embedder " + recorded + ", and this engine's embedder is " +
              configured.describe() + EMBEDDER_MISMATCH_ADVICE);
}

EmbedderMismatchError EmbedderMismatchError::unrecorded(const std::string& store, const EmbedderRecord& configured) {
  EmbedderMismatchError error;
  error.set_message(store + " keeps no record of its embedder, and its vectors are another embedder's: this "
                            "engine's embedder " +
                    configured.describe() + " gives its stored texts other vectors" + EMBEDDER_MISMATCH_ADVICE);
  return error;
}

void require_same_embedder(const std::string& store, const std::optional<host::Json>& recorded,
                           const EmbedderRecord& configured) {
  // No record passes, whereas one that is present but unreadable is refused below.
  if (!recorded) return;
  const std::optional<EmbedderRecord> record = EmbedderRecord::from_json(*recorded);
  if (record && record->same_vectors_as(configured)) return;
  // The message names configured models: it is the public error's, not a library cause.
  throw EmbedderMismatchError(store, record ? record->describe() : "of a record that cannot be read", configured);
}

void EmbedderRecordLife::loaded(std::optional<host::Json> recorded) {
  std::lock_guard lock(_mutex);
  _recorded = std::move(recorded);
}

bool EmbedderRecordLife::recorded(const std::string& store, const EmbedderRecord& embedder) const {
  std::lock_guard lock(_mutex);
  require_same_embedder(store, _recorded, embedder);
  // Reached only when the record matches, since a mismatch has thrown; a pending claim still
  // answers false.
  if (_recorded) return true;
  // Another engine of this process took the store first, its record not written yet.
  if (_unwritten) require_same_embedder(store, _unwritten->to_json(), embedder);
  return false;
}

// The first claim wins: a later matching one changes nothing, a differing one throws and leaves
// the state as it was.
void EmbedderRecordLife::claim(const std::string& store, const EmbedderRecord& embedder) {
  std::lock_guard lock(_mutex);
  require_same_embedder(store, _recorded, embedder);
  if (_recorded) return;
  if (_unwritten) {
    require_same_embedder(store, _unwritten->to_json(), embedder);
    return;  // the first claim's record stands
  }
  _unwritten = embedder;
}

std::optional<host::Json> EmbedderRecordLife::unwritten() const {
  std::lock_guard lock(_mutex);
  if (!_unwritten) return std::nullopt;
  return _unwritten->to_json();
}

// Takes the JSON that was written, so later checks compare against that, and drops the claim in
// the same locked step.
void EmbedderRecordLife::written(const host::Json& record) {
  std::lock_guard lock(_mutex);
  _recorded = record;
  _unwritten.reset();
}

// The stored record takes precedence over a pending claim.
std::optional<host::Json> EmbedderRecordLife::held() const {
  std::lock_guard lock(_mutex);
  if (_recorded) return _recorded;
  if (_unwritten) return _unwritten->to_json();
  return std::nullopt;
}

bool EmbedderRecordLife::written_already() const {
  std::lock_guard lock(_mutex);
  return _recorded.has_value();
}

}  // namespace mem0
