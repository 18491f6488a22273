/*
 * Checks that a configured Elasticsearch collection is one existing memory store index, and keeps
 * writers off that index while its memories are read. Construction only reads from the cluster: it
 * resolves the collection to a concrete index, checks the mapping and the taken-index alias, and
 * notes whether writes were already refused. hold_writes then blocks writes and refreshes, and
 * release_writes undoes only a block this object set. A pair of flags carries that ownership
 * between the calls. Refusals by the cluster are reworded in one helper that works on the
 * exception being handled.
 */
#include "vesk_memory/memory_maintenance/store/reembed_elasticsearch_source.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "elasticsearch/elasticsearch.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/library_cause.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using host::Json;

// Uses the same logger name as the move itself, so the messages of one run appear together.
vesk_core::Logger& reembed_source_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.store.reembed");
  return *instance;
}

constexpr const char* NOTHING_DONE = "; nothing was moved, created or changed";

// How an operator lifts a block left on `index` (update index settings API: a null resets the
// setting to its default, no block).
std::string lift_block_words(const std::string& index) {
  return "PUT /" + index + "/_settings {\"index.blocks.write\": null}";
}

// Whether a get-index answer's settings refuse writes: a write block, or a read-only block,
// which refuses them too. Nested or flat, as Elasticsearch may give them.
bool settings_refuse_writes(const Json& settings) {
  const Json index = clients::_as_dict(clients::_as_dict(settings).value("index", Json()));
  const Json blocks = clients::_as_dict(index.value("blocks", Json()));
  // The setting may come back as a JSON boolean or as the text "true"; both count.
  const auto is_true = [](const Json& value) { return value == true || value == "true"; };
  for (const char* block : {"write", "read_only", "read_only_allow_delete"}) {
    // Reads both {"index": {"blocks": {"write": "true"}}} and {"index": {"blocks.write": "true"}}.
    // A missing entry reads as null, which is not a block.
    if (is_true(blocks.value(block, Json())) || is_true(index.value(std::string("blocks.") + block, Json()))) return true;
  }
  return false;
}

// The error being handled, in the library's words when the cluster refused `what` (403): for
// want of a privilege, or for a block on the index that refuses it. Any other error unchanged.
[[noreturn]] void raise_refused(const std::string& what, const std::string& index, const std::string& collection) {
  try {
    throw;
  } catch (const elasticsearch::AuthorizationException& refusal) {
    const Json& error = refusal.body().is_object() ? refusal.body().value("error", Json()) : Json();
    // Elasticsearch answers 403 both for a blocked index and for a missing privilege. The error
    // type tells them apart, and the remedies differ: lift the block, or grant the privilege.
    if (error.is_object() && error.value("type", "") == "cluster_block_exception") {
      auto blocked = host::in_own_words(host::ValueError(
          "The Elasticsearch source index '" + index + "' refused to " + what +
          ": a block on the index refuses it (403 cluster_block_exception; see its settings' index.blocks). Lift "
          "that block, or move from another index" + NOTHING_DONE));
      // Attaches the cluster's original exception, so the reworded error does not lose its
      // details.
      blocked.set_cause(std::current_exception());
      throw blocked;
    }
    auto denied = host::in_own_words(host::PermissionError(
        "The Elasticsearch cluster refused to " + what + " on the source index '" + index +
        "' (403): the move needs the index privileges 'read' and 'manage' on it and on the alias '" + collection +
        clients::TAKEN_INDEX_ALIAS_SUFFIX + "'" + NOTHING_DONE));
    denied.set_cause(std::current_exception());
    throw denied;
  }
}

// The index the taken-index alias of `collection` stands on, or nothing when there is none.
std::optional<std::string> taken_index_of(const elasticsearch::Elasticsearch& client, const std::string& collection) {
  try {
    const Json holders = clients::_as_dict(
        client.indices().get_alias({.index = collection + clients::TAKEN_INDEX_ALIAS_SUFFIX}).body);
    // The answer is an object keyed by index name, so the first key is the index that holds the
    // alias.
    if (!holders.empty()) return holders.begin().key();
  } catch (const elasticsearch::NotFoundError&) {
    // No store took an index of this collection.
  } catch (const elasticsearch::ApiError&) {
    raise_refused("read the aliases", collection + clients::TAKEN_INDEX_ALIAS_SUFFIX, collection);
  }
  return std::nullopt;
}

// Why the mapping is no memory store's, or nothing when it maps the store's vectors.
std::optional<std::string> no_memory_store(const Json& mappings) {
  const Json properties = clients::_as_dict(clients::_as_dict(mappings).value("properties", Json()));
  const Json vector = clients::_as_dict(properties.value("vector", Json()));
  const std::string type = vector.value("type", std::string());
  if (type == "dense_vector") return std::nullopt;
  if (type.empty()) {
    return properties.empty() ? std::string("it maps no field at all (an empty index, or one Elasticsearch made by itself)")
                              : std::string("it maps no 'vector' field (another program's index)");
  }
  return "its 'vector' field is a '" + type + "' field, not a dense vector (an index Elasticsearch made by itself for "
         "a write, or another program's)";
}

}  // namespace

// Throws on the first check that fails, before any write to the cluster, so a refused source is
// left as it was.
ReembedElasticsearchSource::ReembedElasticsearchSource(host::Value::Map options) {
  // Overrides the configured value, so that opening a misspelt collection does not create the
  // index whose absence is checked next.
  options.insert_or_assign("auto_create_index", host::Value(false));
  _store = std::make_shared<clients::ElasticsearchDB>(std::move(options));
  const elasticsearch::Elasticsearch& client = _store->client();
  const std::string& collection = _store->collection_name();
  const std::string source = "The Elasticsearch source collection '" + collection + "'";
  Json described;
  try {
    described = clients::_as_dict(client.indices().get({.index = collection}).body);
  } catch (const elasticsearch::NotFoundError&) {
    // Separates a lost alias from a plain misspelling: if a store's taken-index alias still
    // stands, the message can name the index to use.
    if (const std::optional<std::string> taken = taken_index_of(client, collection)) {
      throw host::in_own_words(host::ValueError(
          source + " names no index, while its stores took the index '" + *taken + "' (the alias '" + collection +
          clients::TAKEN_INDEX_ALIAS_SUFFIX + "' stands on it): the name was taken off that index or removed. Give '" +
          *taken + "' as the source's collection_name, or put the alias '" + collection + "' back on it" + NOTHING_DONE));
    }
    throw host::in_own_words(host::ValueError(
        source + " names no index: no index or alias of that name exists (a misspelt name, or a deleted index). "
        "Check the source configuration's collection_name" + NOTHING_DONE));
  } catch (const elasticsearch::ApiError&) {
    raise_refused("read the index", collection, collection);
  }
  // The collection may be an alias over several indexes, and the answer has one entry for each.
  // Reading them as one store would mix their memories.
  if (described.size() != 1) {
    std::string named;
    for (const auto& [index, ignored] : described.items()) named += (named.empty() ? "'" : ", '") + index + "'";
    throw host::in_own_words(host::ValueError(source + " names " + std::to_string(described.size()) + " indexes (" +
                                              named + "); a memory store is one index: give one of them as the "
                                              "source's collection_name" + NOTHING_DONE));
  }
  // The concrete index name, which can differ from the collection when that is an alias. Blocking,
  // refreshing and releasing use this name, so they keep to the same index even if the alias moves
  // during the copy.
  _index = described.begin().key();
  const Json description = clients::_as_dict(described.begin().value());
  if (const std::optional<std::string> why = no_memory_store(description.value("mappings", Json()))) {
    throw host::in_own_words(host::ValueError(source + " (index '" + _index + "') is no memory store: " + *why +
                                              ". Check the source configuration's collection_name" + NOTHING_DONE));
  }
  // Example: the collection resolves to 'mem-2' while the taken-index alias stands on 'mem-1'.
  // Blocking 'mem-2' would not stop managers writing to 'mem-1', so the source is refused. No
  // alias, or one on the same index, passes.
  if (const std::optional<std::string> taken = taken_index_of(client, collection); taken && *taken != _index) {
    throw host::in_own_words(host::ValueError(
        source + " names the index '" + _index + "', while its stores took the index '" + *taken + "' (the alias '" +
        collection + clients::TAKEN_INDEX_ALIAS_SUFFIX + "' stands on it), which its managers may still write. Give the "
        "index to move as the source's collection_name" + NOTHING_DONE));
  }
  // Read before this object sets a block of its own, so hold_writes can tell an earlier block from
  // the one it would add.
  _refused_writes_before = settings_refuse_writes(description.value("settings", Json()));
}

// Does not lift the block: whoever called hold_writes has to call release_writes before dropping
// the object.
ReembedElasticsearchSource::~ReembedElasticsearchSource() = default;

void ReembedElasticsearchSource::hold_writes() {
  const auto& indices = _store->client().indices();
  // A block that was already there is kept and not claimed, so release_writes will leave it in
  // place.
  if (_refused_writes_before) {
    reembed_source_logger().warning(
        "memory_store_reembed_source_already_blocked index=%s cause=the index refused writes before this move (an "
        "operator's block, or that of a move stopped before it could lift it); the move leaves it as it found it. "
        "Once managers should write the index again, lift it: %s",
        _index, lift_block_words(_index));
  } else {
    try {
      // The API's answer comes once every shard refuses writes and the writes in flight ended.
      indices.add_write_block({.index = _index});
    } catch (const elasticsearch::ApiError&) {
      raise_refused("block writes", _index, _store->collection_name());
    }
    // Set only once the cluster has accepted the block. It is what allows release_writes to remove
    // it.
    _blocked_here = true;
    reembed_source_logger().info(
        "memory_store_reembed_source_blocked index=%s cause=writers of the index are refused (403 "
        "cluster_block_exception) until the move ends; a move stopped by a kill leaves the block: %s lifts it",
        _index, lift_block_words(_index));
  }
  // Done for an earlier block too: a search sees only refreshed documents, so recent writes could
  // otherwise be missed by the copy.
  try {
    // Writes acknowledged before the block become visible to the move's walk.
    indices.refresh({.index = _index});
  } catch (const elasticsearch::ApiError&) {
    // The caller gets an exception and does not go on to its own release, so the block is lifted
    // here first. release_writes finishes with any exception of its own, which leaves the refresh
    // error current again for raise_refused.
    release_writes();
    raise_refused("refresh the index", _index, _store->collection_name());
  }
}

// Reports failure only through the log, so callers can use it while another error is pending.
void ReembedElasticsearchSource::release_writes() noexcept {
  // Makes the call harmless without a block of this object's own, including a second call after a
  // successful release.
  if (!_blocked_here) return;
  try {
    _store->client().indices().put_settings({.index = _index, .body = Json{{"index.blocks.write", nullptr}}});
    // Cleared only after the request succeeded, so a later call tries again if this one failed.
    _blocked_here = false;
    reembed_source_logger().info("memory_store_reembed_source_unblocked index=%s", _index);
  } catch (...) {
    // The exception ends here. The log entry names the index and the request that lifts the block,
    // because writers stay refused until someone sends it.
    const host::BaseException* failure = host::as_base_exception(std::current_exception());
    reembed_source_logger().error(
        "memory_store_reembed_source_block_left index=%s error_type=%s cause=%s; writers of the index are refused "
        "until the block is lifted: %s",
        _index, failure != nullptr ? failure->class_name() : std::string("unknown"),
        failure != nullptr ? vesk_core::failure_cause(*failure) : std::string("an unknown error"),
        lift_block_words(_index));
  }
}

}  // namespace vesk_memory::memory_maintenance
