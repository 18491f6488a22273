/*
 * Moves a collection onto an index with the current layout as a small state machine: step() runs
 * the stage held in `_next`, and that stage's work decides when `_next` moves on. Copy, catch-up
 * and sweep share one pattern: the walk in `_walk` yields a page, the page becomes a bulk request,
 * and an empty page closes the walk and advances the stage. Copy and catch-up also share
 * `_written`, which lets the report tell this run's documents from an earlier run's. The coroutine
 * at the end drives step() on a worker thread until it answers done, with the lease taken before
 * and renewed between steps.
 */
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_migration.hpp"

#include <exception>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_detail.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_fields.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_companions.hpp"
#include "vesk_memory/utils/elasticsearch_index.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace {

// Long enough for one batch to be written between two pages of a walk.
constexpr const char* WALK_KEEP_ALIVE = "5m";

// Returns a reference into `mapping`, or to one shared null when the key is absent or `mapping` is
// no object, so lookups can be chained without checks. The result must not outlive `mapping`.
const Json& entry_or_null(const Json& mapping, const char* key) {
  static const Json null;
  if (!mapping.is_object()) return null;
  const auto found = mapping.find(key);
  return found == mapping.end() ? null : *found;
}

// Whether index settings (as a get-index answer gives them, nested or flat) block writes.
bool writes_blocked(const Json& settings) {
  const Json& index = entry_or_null(settings, "index");
  const Json& nested = entry_or_null(entry_or_null(index, "blocks"), "write");
  const Json& flat = entry_or_null(index, "blocks.write");
  // Elasticsearch gives setting values back as text, so "true" has to count as well as a boolean.
  const auto is_true = [](const Json& value) { return value == true || value == "true"; };
  return is_true(nested) || is_true(flat);
}

// The reference points into `answer`. A malformed answer raises instead of reading as an empty
// page, which would end a walk early.
const Json& hits_of(const Json& answer) {
  const Json& hits = entry_or_null(entry_or_null(answer, "hits"), "hits");
  if (!hits.is_array()) throw host::in_own_words(host::ValueError("Elasticsearch search answer has no list of hits"));
  return hits;
}

std::string id_of(const Json& hit) {
  const Json& id = entry_or_null(hit, "_id");
  if (!id.is_string()) throw host::in_own_words(host::ValueError("Elasticsearch hit has no text _id"));
  return id.get<std::string>();
}

// The documents of an mget answer that were found, by id.
std::map<std::string, Json> found_documents(const Json& answer) {
  std::map<std::string, Json> out;
  const Json& docs = entry_or_null(answer, "docs");
  if (!docs.is_array()) throw host::in_own_words(host::ValueError("Elasticsearch mget answer has no list of docs"));
  for (const Json& doc : docs) {
    if (entry_or_null(doc, "found") == true) out.emplace(id_of(doc), entry_or_null(doc, "_source"));
  }
  return out;
}

// Raises unless every item of a bulk answer has one of `accepted` statuses. The message names
// the document and the error type only: a reason may quote the document's content.
void require_items(const Json& answer, std::initializer_list<int> accepted, const char* what) {
  const Json& items = entry_or_null(answer, "items");
  if (!items.is_array()) throw host::in_own_words(host::ValueError("Elasticsearch bulk answer has no list of items"));
  for (const Json& item : items) {
    // A bulk item is an object with one key, the operation, as in {"create": {"_id": ...,
    // "status": 201}}. Anything else becomes null here, has no status, and so fails the check
    // below.
    const Json& result = item.is_object() && !item.empty() ? item.begin().value() : Json();
    const Json& status = entry_or_null(result, "status");
    bool ok = false;
    for (int wanted : accepted) ok = ok || status == wanted;
    if (!ok) {
      const Json& type = entry_or_null(entry_or_null(result, "error"), "type");
      throw host::ValueError(std::string("Elasticsearch index migration could not ") + what + " document " +
                             entry_or_null(result, "_id").dump() + ": status " + status.dump() + ", error " +
                             type.dump());
    }
  }
}

}  // namespace

// Numbers on from `source` when that is an earlier migration's index. For the name "mem", source
// "mem" gives "mem-vesk-memory-layout-2", and source "mem-vesk-memory-layout-2" gives
// "mem-vesk-memory-layout-3".
std::string migration_target_name(const std::string& name, const std::string& source) {
  const std::string mark = name + std::string(MIGRATED_INDEX_LAYOUT_MARK);
  if (source.size() > mark.size() && source.starts_with(mark)) {
    const std::string digits = source.substr(mark.size());
    // Digits only, short enough that the next number cannot overflow.
    if (digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos) {
      return mark + std::to_string(std::stoll(digits) + 1);
    }
  }
  // Not `source`: that would carry a layout number, and took the branch above.
  return name + std::string(MIGRATED_INDEX_SUFFIX);
}

std::string_view to_string(IndexMigrationStage stage) noexcept {
  switch (stage) {
    case IndexMigrationStage::inspect:
      return "inspect";
    case IndexMigrationStage::copy:
      return "copy";
    case IndexMigrationStage::block:
      return "block";
    case IndexMigrationStage::catch_up:
      return "catch_up";
    case IndexMigrationStage::sweep:
      return "sweep";
    case IndexMigrationStage::switch_name:
      return "switch";
    case IndexMigrationStage::done:
      return "done";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "unknown";
}

// A walk over every document of one index: a point in time, in index order.
struct ElasticsearchIndexMigration::Walk {
  // The earlier index for copy and catch-up, the new one for the sweep.
  std::string index;
  // Empty until the first page opens the point in time.
  std::string pit_id;
  // Sort values of the last hit read; null before the first page.
  Json search_after;
};

// A batch size of 0 becomes the default: a search of size 0 returns no hits, and an empty page
// means the walk is finished.
ElasticsearchIndexMigration::ElasticsearchIndexMigration(ElasticsearchDB& store, std::size_t batch_size)
    : _store(store),
      _batch_size(batch_size == 0 ? DEFAULT_MIGRATION_BATCH_SIZE : batch_size),
      _name(store.collection_name()) {}

// An exception leaving a destructor would end the process, so a failed close is swallowed.
ElasticsearchIndexMigration::~ElasticsearchIndexMigration() {
  try {
    _close_walk();
  } catch (const std::exception&) {
    // The point in time expires on its own.
  }
}

IndexMigrationStage ElasticsearchIndexMigration::step() {
  // Kept apart because the work below changes `_next`; the caller is told the stage that ran, not
  // the one to come.
  const IndexMigrationStage stage = _next;
  switch (stage) {
    case IndexMigrationStage::inspect:
      _inspect();
      break;
    case IndexMigrationStage::copy:
      _copy_batch();
      break;
    case IndexMigrationStage::block:
      _store.client().indices().add_write_block({.index = _source});
      // Writes acknowledged before the block become visible to the catch-up walk.
      _store.client().indices().refresh({.index = _source});
      _next = IndexMigrationStage::catch_up;
      break;
    case IndexMigrationStage::catch_up:
      _catch_up_batch();
      break;
    case IndexMigrationStage::sweep:
      _sweep_batch();
      break;
    case IndexMigrationStage::switch_name:
      _switch_name();
      break;
    case IndexMigrationStage::done:
      break;
  }
  return stage;
}

// Where the last run stood, read from the cluster.
void ElasticsearchIndexMigration::_inspect() {
  const auto& indices = _store.client().indices();
  // The answer is keyed by real index names, so when `_name` is an alias its own name is not among
  // the keys. The checks below tell the two cases apart that way.
  const Json answer = indices.get({.index = _name}).body;
  if (!answer.is_object() || answer.empty()) throw host::in_own_words(host::ValueError("Elasticsearch index '" + _name + "' has no description"));
  // An alias of one index is migrated from that index (an earlier migration's work); an alias
  // of several would need each of them merged into one.
  if (!answer.contains(_name) && answer.size() != 1) {
    throw host::in_own_words(host::ValueError("Elasticsearch index name '" + _name +
                           "' is an alias of indexes without this version's layout; migrate each under its own name"));
  }
  _source = answer.contains(_name) ? _name : answer.begin().key();
  _target = migration_target_name(_name, _source);
  const Json& description = answer[_source];
  // Nothing to move, as after a completed switch: the documents are only counted and the next
  // stage is done.
  if (es_detail::is_current_layout(entry_or_null(description, "mappings"))) {
    _count_present_documents();
    return;
  }
  if (indices.exists({.index = _target})) {
    _require_target_layout();
  } else {
    // Another migration may create the target meanwhile: it is then checked as a found one.
    utils::create_index_unless_present(indices, _target, _store._merged_primary_index_body(),
                                       [this] { _require_target_layout(); });
  }
  // A blocked index takes no more writes, so the bulk copy can be skipped: the catch-up writes
  // whatever is missing from the new index by itself.
  _next = writes_blocked(entry_or_null(description, "settings")) ? IndexMigrationStage::catch_up
                                                                  : IndexMigrationStage::copy;
}

void ElasticsearchIndexMigration::_require_target_layout() const {
  const Json mapping = _store.client().indices().get_mapping({.index = _target}).body;
  if (!es_detail::is_current_layout(entry_or_null(entry_or_null(mapping, _target.c_str()), "mappings"))) {
    throw host::in_own_words(host::ValueError("Elasticsearch index '" + _target +
                           "' exists without this version's layout; it is not a copy this migration made"));
  }
}

// Opens the point in time on the first call, then continues from the last hit's sort values. With
// a batch size of 500, an index of 1000 documents takes three calls: 500, 500, then the empty page
// that closes the walk.
Json ElasticsearchIndexMigration::_next_page(Walk& walk, bool with_source) {
  const auto& client = _store.client();
  if (walk.pit_id.empty()) {
    const Json opened = client.open_point_in_time({.index = walk.index, .keep_alive = WALK_KEEP_ALIVE}).body;
    const Json& id = entry_or_null(opened, "id");
    if (!id.is_string()) throw host::in_own_words(host::ValueError("Elasticsearch point in time answer has no id"));
    walk.pit_id = id.get<std::string>();
  }
  // Each search extends the point in time by the keep-alive again, so the limit applies to the gap
  // between two pages, not to the whole walk.
  Json body = {{"size", _batch_size},
               {"pit", {{"id", walk.pit_id}, {"keep_alive", WALK_KEEP_ALIVE}}},
               {"sort", Json::array({{{"_shard_doc", "asc"}}})},
               {"_source", with_source},
               {"track_total_hits", false}};
  if (!walk.search_after.is_null()) body["search_after"] = walk.search_after;
  const Json answer = client.search({.body = std::move(body)}).body;
  // A search may answer with a new id for the point in time; the latest one has to be used for the
  // next page and for closing.
  if (const Json& pit_id = entry_or_null(answer, "pit_id"); pit_id.is_string()) walk.pit_id = pit_id.get<std::string>();
  Json hits = hits_of(answer);
  if (hits.empty()) {
    // `walk` is the object `_walk` owns, so it is destroyed here and must not be read afterwards.
    _close_walk();
    return hits;
  }
  walk.search_after = entry_or_null(hits.back(), "sort");
  // Without sort values the next search would start again from the first page.
  if (!walk.search_after.is_array()) throw host::in_own_words(host::ValueError("Elasticsearch hit has no sort values"));
  return hits;
}

// Does nothing without an open walk. The walk is dropped before the request is sent, so a failing
// close leaves none behind for the destructor to try again.
void ElasticsearchIndexMigration::_close_walk() {
  if (!_walk) return;
  const std::string pit_id = std::move(_walk->pit_id);
  _walk.reset();
  if (!pit_id.empty()) _store.client().close_point_in_time({.id = pit_id});
}

void ElasticsearchIndexMigration::_copy_batch() {
  if (!_walk) _walk = std::make_unique<Walk>(Walk{.index = _source});
  const Json hits = _next_page(*_walk, true);
  if (hits.empty()) {
    _next = IndexMigrationStage::block;
    return;
  }
  std::vector<Json> operations;
  for (const Json& hit : hits) {
    // "create" never overwrites: an id already in the new index answers 409 for its own item while
    // the rest of the batch goes through.
    operations.push_back({{"create", {{"_index", _target}, {"_id", id_of(hit)}}}});
    operations.push_back(es_detail::with_companions(entry_or_null(hit, "_source")));
  }
  const Json answer = _store.client().bulk({.operations = std::move(operations)}).body;
  // 409: created by an earlier run (its content is compared in the catch-up).
  require_items(answer, {201, 409}, "copy");
  for (const Json& item : answer["items"]) {
    const Json& result = item.begin().value();
    // Only 201 marks the id as this run's. If an earlier run created 600 of 1000 unchanged
    // documents, this one records the other 400 and reports copied 400, already_present 600.
    if (entry_or_null(result, "status") == 201) _written.insert(id_of(result));
  }
}

void ElasticsearchIndexMigration::_catch_up_batch() {
  if (!_walk) _walk = std::make_unique<Walk>(Walk{.index = _source});
  const Json hits = _next_page(*_walk, true);
  if (hits.empty()) {
    // The sweep walks the new index: what was written must be visible to it.
    _store.client().indices().refresh({.index = _target});
    _next = IndexMigrationStage::sweep;
    return;
  }
  std::vector<std::string> ids;
  for (const Json& hit : hits) ids.push_back(id_of(hit));
  // mget reads in real time by default, so copies written moments ago are compared without a
  // refresh.
  const std::map<std::string, Json> copies = found_documents(_store.client().mget({.index = _target, .ids = ids}).body);
  std::vector<Json> operations;
  for (const Json& hit : hits) {
    const std::string id = id_of(hit);
    // The copy holds the folded texts the earlier layout did not keep.
    const Json source = es_detail::with_companions(entry_or_null(hit, "_source"));
    const auto copy = copies.find(id);
    // Both sides carry the companion fields here; comparing the raw original would make a copy
    // with added fields look outdated.
    const bool current = copy != copies.end() && copy->second == source;
    if (!current) {
      // "index" replaces an outdated copy (status 200) or adds a missing one (201), where the copy
      // stage's "create" would leave the old content.
      operations.push_back({{"index", {{"_index", _target}, {"_id", id}}}});
      operations.push_back(source);
      _written.insert(id);
    }
    ++_report.total;
    // Every document walked lands in exactly one of the two counters, so together they equal
    // `total`.
    ++(_written.contains(id) ? _report.copied : _report.already_present);
  }
  // Elasticsearch rejects a bulk request without operations.
  if (operations.empty()) return;
  require_items(_store.client().bulk({.operations = std::move(operations)}).body, {200, 201}, "copy");
}

// Runs the comparison the other way round, from the new index to the earlier one. Deleting during
// the walk does not shift its pages, because a point in time keeps showing the index as it was
// when opened.
void ElasticsearchIndexMigration::_sweep_batch() {
  if (!_walk) _walk = std::make_unique<Walk>(Walk{.index = _target});
  const Json hits = _next_page(*_walk, false);
  if (hits.empty()) {
    _next = IndexMigrationStage::switch_name;
    return;
  }
  std::vector<std::string> ids;
  for (const Json& hit : hits) ids.push_back(id_of(hit));
  // Only the ids are used. If the page holds a, b and c and the earlier index has a and c, then b
  // is deleted.
  const std::map<std::string, Json> originals =
      found_documents(_store.client().mget({.index = _source, .ids = ids, .source_includes = {"_none"}}).body);
  std::vector<Json> operations;
  for (const std::string& id : ids) {
    if (originals.contains(id)) continue;
    operations.push_back({{"delete", {{"_index", _target}, {"_id", id}}}});
    ++_report.removed;
  }
  if (operations.empty()) return;
  // 404 means the copy is already gone, which is the result wanted.
  require_items(_store.client().bulk({.operations = std::move(operations)}).body, {200, 404}, "remove");
}

void ElasticsearchIndexMigration::_carry_meta() {
  const auto& indices = _store.client().indices();
  const Json earlier = es_detail::mapping_meta(indices.get_mapping({.index = _source}).body, _source);
  if (earlier.empty()) return;
  const Json current = es_detail::mapping_meta(indices.get_mapping({.index = _target}).body, _target);
  Json meta = earlier;
  // With {"a": 1, "b": 2} in the earlier index and {"b": 3} in the new one, the result is {"a": 1,
  // "b": 3}.
  meta.update(current);  // an entry the new index has already stands
  if (meta == current) return;
  // Elasticsearch replaces the whole "_meta" with the one sent.
  indices.put_mapping({.index = _target, .body = Json{{"_meta", meta}}});
}

void ElasticsearchIndexMigration::_switch_name() {
  // Before the name moves: the index it names from then on records the embedder of its vectors.
  _carry_meta();
  // Both actions belong in one request: an alias cannot share the name of an existing index, and
  // Elasticsearch applies the list atomically, so the name never points at nothing.
  _store.client().indices().update_aliases(
      {{"actions", Json::array({{{"add", {{"index", _target}, {"alias", _name}}}},
                                {{"remove_index", {{"index", _source}}}}})}});
  _store.reread_mapping();
  es_detail::logger()->info(
      "Elasticsearch index migration switched name=%s index=%s copied=%s already_present=%s total=%s removed=%s", _name,
      _target, _report.copied, _report.already_present, _report.total, _report.removed);
  _next = IndexMigrationStage::done;
}

void ElasticsearchIndexMigration::_count_present_documents() {
  // Size 0 asks for no hits, only the count; without track_total_hits Elasticsearch stops counting
  // exactly at 10,000.
  const Json answer =
      _store.client().search({.index = _name, .body = {{"size", 0}, {"track_total_hits", true}}}).body;
  const Json& value = entry_or_null(entry_or_null(entry_or_null(answer, "hits"), "total"), "value");
  if (!value.is_number_integer()) throw host::in_own_words(host::ValueError("Elasticsearch search answer has no total count"));
  _report = {.already_present = value.get<std::int64_t>(), .total = value.get<std::int64_t>()};
  _next = IndexMigrationStage::done;
}

host::Task<IndexMigrationReport> migrate_memory_index(std::shared_ptr<ElasticsearchDB> store,
                                                      std::shared_ptr<IndexMigrationLease> lease,
                                                      IndexMigrationObserver observer, std::size_t batch_size) {
  // Outside the try block, so a lease that was refused is not released.
  co_await lease->acquire();
  auto migration = std::make_shared<ElasticsearchIndexMigration>(*store, batch_size);
  // A coroutine cannot await inside a catch handler, so the error is kept and raised after the
  // lease is released.
  std::exception_ptr failure;
  try {
    for (;;) {
      // The lambda holds both pointers, since the migration itself keeps only a plain reference to
      // the store.
      const IndexMigrationStage ran =
          co_await host::to_thread([store, migration] { return migration->step(); });
      // The done answer did no work, so it reaches neither the observer nor a lease renewal.
      if (ran == IndexMigrationStage::done) break;
      if (observer) observer(ran);
      co_await lease->renew();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr release_failure;
  try {
    co_await lease->release();
  } catch (...) {
    release_failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  // A failed release is raised even when the migration itself completed.
  if (release_failure) std::rethrow_exception(release_failure);
  co_return migration->report();
}

}  // namespace vesk_memory::clients
