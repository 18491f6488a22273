// ElasticsearchDB: the engine's vector store when its memories live in Elasticsearch. One
// document per memory in one index (the collection): id = memory id, "vector" and "metadata"
// (the engine's payload).
//
//   auto store = ElasticsearchDB::from_options(host::Value::map({
//       {"host", "localhost"}, {"port", 9200}, {"collection_name", "memories"},
//       {"embedding_model_dims", 1536}, {"vesk_list_sort", host::Value::List{}}}));
//   store->insert({v}, {{{"data", "likes tea"}, {"user_id", "u1"}}}, {"m1"});
//   auto hits = store->search({.vectors = q, .top_k = 5, .filters = {{"user_id", "u1"}}});
//   std::set<std::string> gone = store->delete_many({"m1", "m2"});
//
// Construction options: the fields of ElasticsearchConfig below, plus the extension keys
// "vesk_index_settings" and "vesk_secondary_index_settings" (mappings deep-merged over the
// create bodies of the memory index and of create_col indexes), "vesk_knn_search_defaults"
// (deep-merged over DEFAULT_KNN_SEARCH_DEFAULTS: "num_candidates_multiplier", "track_scores",
// optional "sort") and "vesk_list_sort" (a list replacing DEFAULT_MEMORIES_SORT; anything else
// is ignored). Defaults live in mem0_sdk_elasticsearch_config.hpp. The multiplier is read as
// Python's int() reads it (a fraction truncated, digits in a text) and must lie between 1 and
// MAX_NUM_CANDIDATES_MULTIPLIER: anything else is refused at construction, before any request,
// with host::ValueError "num_candidates_multiplier must be a whole number from 1 to 10000, not
// <repr>".
//
// Answers are read with host::json_fields: an answer without the documented shape (a search
// answer whose "hits" is missing, null or not a mapping, a hit whose "_id" is not text) raises
// host::KeyError or host::TypeError naming what it found. A search or page answered with more
// hits than asked for is cut to what was asked (one warning line); a list cursor whose page is
// larger than asked, or whose sort key does not move past the previous page (a server that
// ignores search_after), ends the walk with host::ValueError after a warning line.
//
// Listing: list() pages by offset inside Elasticsearch's result window and walks past it;
// open_list_cursor() walks a whole listing with search_after, so every row is reached.
//
// Documents: besides "vector" and "metadata", each document holds companions of its metadata
// (mem0_sdk_elasticsearch_companions.hpp): "folded", its texts case-folded as the engine folds
// them, and "keys", its own top-level keys holding a value. Writes refuse, before sending and
// with host::ValueError naming the memory and the key, metadata whose keys Elasticsearch
// refuses or reads as another shape (utils::metadata_key_defect: "", "a..b", "a" beside
// "a.b"); a document Elasticsearch refuses for index.mapping.total_fields.limit raises
// host::ValueError naming that limit, and nothing of it is stored.
//
// Filters: the engine's filter language (mem0/vector_stores/filters.hpp), compiled by the
// engine (so refused with its errors) and asked of "metadata.<key>" so that exactly the
// documents the engine's filter holds for are selected. A condition the index's mapping leaves
// no document to meet, for the kind of value it compares (a number range on a key mapped for
// texts, a text condition on one mapped for numbers), logs one warning per filter naming the
// key (mem0/vector_stores/filter_kinds.hpp), outside any "NOT". That needs the mapping of an index
// created by this version (date_detection off, the metadata templates of
// mem0_sdk_elasticsearch_config.hpp, the companions): icontains searches the folded texts
// (Elasticsearch folds ASCII letters only), a dotted key is asked of documents listing it
// among their keys (Elasticsearch reads "a.b" as a path that a mapping under "a" reaches
// too), and a null asks whether the key is listed ([] is a value to the engine). Nested forms
// meaning one bool are merged; a filter still nesting deeper than Elasticsearch parses
// (MAX_QUERY_NESTED_DEPTH) is refused with host::ValueError naming a key, before sending. An index of the earlier layout answers through what it
// has (keyword sub-fields, date fields) wherever that is exact; a condition it cannot answer
// exactly raises host::ValueError naming the key. The index's mapping is read to learn how
// each key is mapped: kept for an index of this version's layout, read again for every filter
// on one of the earlier layout (ElasticsearchIndexMigration, mem0_sdk_elasticsearch_migration.hpp,
// may move the name to a new index at any moment).
//
// The index taken: the store puts the alias "<collection>-vesk-memory-taken" on the index the
// collection names (at construction, or at the first operation when auto_create_index is off,
// a first write then creating the index with the store's layout) and reads and writes through
// it, each write with require_alias: Elasticsearch never makes the index for a write. An answer
// that the alias names no index has the collection checked again: an index with the store's
// layout and embedder record is taken (the operation runs once more), anything else raises
// MemoryIndexChangedError, nothing read or written. The record is read again at most once per
// recheck_index_every interval, for an edit in place that no answer shows, and at once when an
// answer names another index than the one taken (the alias moved): one of the store's layout
// and record is taken, any other refused, a write that reached it named with its ids. A key
// refused the alias for want of a privilege (403 security_exception) has the store read and
// write by the collection name as before, writes without require_alias, after one warning
// "mem0_sdk_elasticsearch_taken_index_refused" naming the privilege.
//
// Errors: the client's (elasticsearch/errors.hpp) reach the caller unchanged, except where an
// operation says otherwise. Log lines go to the logger
// "vesk_memory.clients.mem0.sdk.mem0_sdk_elasticsearch".
//
// Conditional writes (mem0::SupportsConditionalWrites): get_versioned reads a document's
// _seq_no and _primary_term; update_if and delete_if send them as if_seq_no and
// if_primary_term, and a version conflict (409) or a document gone (404) raises
// mem0::WriteConflictError. A row is put back (mem0::SupportsRowRestore) with op_type=create.
// The write domain is the nodes and the index, so engines of one process over the same index
// take turns writing a memory.
//
// NOTE: thread-safe: settings are fixed at construction and the client is shared; concurrent
// writers of one document are reconciled by Elasticsearch (scripted updates that keep the
// later metadata.retrieved_at, retried on version conflicts unless conditional).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/duplicate_put_back_layout.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_errors.hpp"

namespace elasticsearch {
class Elasticsearch;
class ApiError;
}

namespace vesk_memory::clients {

namespace es_detail {
class MetadataFieldCatalog;
}

// A caller-supplied builder of the whole kNN search body, used in place of the store's.
class CustomSearchQuery : public host::Object {
 public:
  virtual host::Json build(const std::vector<float>& vectors, std::int64_t k, const host::Json& filters) const = 0;
};

// The engine's record of the Elasticsearch store section.
struct ElasticsearchConfig {
  std::string collection_name = "mem0";
  std::int64_t embedding_model_dims = 1536;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> cloud_id;
  std::optional<std::string> api_key;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool verify_certs = true;
  // Scheme of a host given without one: https when true, else http.
  bool use_ssl = false;
  host::Json headers;  // mapping of header name to text, or null
  std::shared_ptr<CustomSearchQuery> custom_search_query;
  bool auto_create_index = true;

  // Reads the named options; host::TypeError for an unknown option or a value of the wrong
  // kind.
  static ElasticsearchConfig from_options(const host::Value::Map& options);
};

// The key of the index mapping's "_meta" that records the embedder of the index's vectors.
inline constexpr const char* EMBEDDER_META_KEY = "vesk_embedder";

// Appended to the collection name to name the alias that every store's reads and writes go
// through: it stands on the index a store took (checked for the store's layout and embedder),
// and goes with that index, so a write never reaches an index Elasticsearch made by itself.
inline constexpr const char* TAKEN_INDEX_ALIAS_SUFFIX = "-vesk-memory-taken";
// How often the taken index's record is read again (ElasticsearchDB::recheck_index_every).
inline constexpr std::chrono::milliseconds DEFAULT_INDEX_RECHECK_INTERVAL{60'000};

// Module-level helpers, exposed for the store's own tests.
// Removes the extension keys from `kwargs`; returns them (present keys only, nulls too).
host::Value::Map _pop_vesk_elasticsearch_kwargs(host::Value::Map& kwargs);
// `override` merged over `base`, level by level where both hold a mapping; otherwise the
// override wins. host::TypeError when `override` is not a mapping.
host::Json _deep_merge_dict(const host::Json& base, const host::Json& override);
// A mapping as is; anything else as an empty mapping.
host::Json _as_dict(const host::Json& value);

class ElasticsearchDB : public mem0::VectorStoreBase,
                        public mem0::SupportsDeleteMany,
                        public mem0::SupportsTouchRetrievedAt,
                        public mem0::SupportsListCursor,
                        public mem0::SupportsFilteredGet,
                        public mem0::SupportsConditionalWrites,
                        public mem0::SupportsConditionalDeleteMany,
                        public mem0::SupportsRowRestore,
                        public mem0::SupportsEmbedderRecord,
                        public mem0::SupportsLostWriteAnswers,
                        public memory_maintenance::OwnerDeletesReachPutBacks {
 public:
  // From the named options (taken by value: the caller's map is never changed). Creates or
  // repairs the memory index when auto_create_index is set; sends nothing otherwise.
  explicit ElasticsearchDB(host::Value::Map options);
  // For the engine's class registry: `options` is a map, or null for the defaults.
  static std::shared_ptr<ElasticsearchDB> from_options(const host::Value& options);
  ~ElasticsearchDB() override;

  std::string type_name() const override { return "ElasticsearchDB"; }

  // Creates the memory index with the merged create body when it is missing; on an existing
  // index (found, or made by another writer between the check and the create) adds the
  // missing date fields to the metadata mapping (a failure there is logged and ignored).
  void create_index();
  void create_col(const std::string& name, std::int64_t vector_size, const std::string& distance) override;
  // Indexes the documents through the bulk helper, then refreshes the index. Without ids
  // every document gets a new random id. host::ValueError when the lists' lengths differ. A
  // refresh that fails after the documents were indexed is logged (they are stored, and
  // searchable at the index's next refresh), not raised.
  void insert(const std::vector<std::vector<float>>& vectors, const std::vector<host::Json>& payloads,
              const std::vector<std::string>& ids) override;
  // k (top_k, else limit, else 5) above MAX_NUM_CANDIDATES, which Elasticsearch refuses, raises
  // host::ValueError before sending; below 1 answers no rows without asking. The candidates are
  // k × the multiplier, at most MAX_NUM_CANDIDATES. When the filter's query may take in rows
  // the filter drops, k is raised by the rows dropped until k rows pass (or no more come).
  std::vector<mem0::OutputData> search(const mem0::VectorSearchArgs& args) override;
  // update and delete_ require the answer's "result" ("updated" or "noop"; "deleted"): any
  // other answer raises host::KeyError, host::TypeError or host::ValueError "Elasticsearch
  // <update|delete> of <id> answered result '<result>'". delete_ of a document already gone
  // (Elasticsearch's 404 "not_found") succeeds with a debug line; delete_if of one raises
  // WriteConflictError, so the writer reads again and sees it gone.
  void delete_(const std::string& vector_id) override;
  std::set<std::string> delete_many(const std::vector<std::string>& vector_ids) override;
  void update(const std::string& vector_id, const std::optional<std::vector<float>>& vector,
              const std::optional<host::Json>& payload) override;
  std::set<std::string> touch_retrieved_at_many(const std::vector<std::string>& vector_ids,
                                                const std::string& retrieved_at) override;
  // Nothing when the document is not found (logged); any other failure of the read raises.
  std::optional<mem0::OutputData> get(const std::string& vector_id) override;
  // Nothing for a missing document; the client's other errors pass.
  std::optional<mem0::VersionedRow> get_versioned(const std::string& vector_id) override;
  void update_if(const std::string& vector_id, const mem0::RowVersion& expected,
                 const std::optional<std::vector<float>>& vector, const std::optional<host::Json>& payload) override;
  void delete_if(const std::string& vector_id, const mem0::RowVersion& expected) override;
  // get_versioned with the vector of the document's _source; host::ValueError for a document
  // whose _source holds no vector of numbers.
  std::optional<mem0::VersionedWholeRow> get_whole(const std::string& vector_id) override;
  // Indexes the document as insert builds it, with op_type=create: a document holding the id
  // (409) raises mem0::WriteConflictError. The answer must be "created", as update's.
  void restore_row(const mem0::WholeRow& row) override;
  std::string write_domain() const override;
  // The embedder is recorded in the index mapping's "_meta" under EMBEDDER_META_KEY, read by
  // embedder_recorded (a missing index records none) and written by use_embedder when told to
  // record it now, else after the next insert, update or restore (PUT _mapping, the index's
  // other "_meta" entries kept). A record that fails to be written is logged and tried again by
  // the write after.
  std::string embedder_store_name() const override;
  bool embedder_recorded(const mem0::EmbedderRecord& embedder) override;
  // The first `count` documents of a match_all search, each read whole.
  std::vector<mem0::WholeRow> sample_rows(std::size_t count) override;
  void use_embedder(const mem0::EmbedderRecord& embedder, bool record_now) override;
  // A server or gateway failure after the request could have reached the server (500, 502, 504,
  // ...; not 429, 503 or another status saying it was not processed: http/delivery.hpp), a
  // connection lost or timed out after the request went out (or part of it), a success answer
  // that could not be read or understood and that nothing shows came from another server
  // (elasticsearch::UnreadSuccessAnswer; a success that proves a foreign server applied nothing), a
  // bulk answer naming failed items beside the others: Elasticsearch may have applied the write.
  // Each write marks its request as it leaves (mem0::mark_write_leaving).
  bool write_may_stand(const host::BaseException& failure) const noexcept override;
  // The connection lost or timed out after the request went out, or a gateway's 504:
  // Elasticsearch goes on with a request whose client has gone, so it may apply it after a read.
  bool write_may_still_land(const host::BaseException& failure) const noexcept override;
  // By multi-get, 10,000 ids a request. A document answered with an error in its place (its
  // shard unavailable) raises host::ValueError: whether it is stored is not known.
  std::vector<mem0::VersionedRow> get_many_versioned(const std::vector<std::string>& vector_ids) override;
  // delete_many with if_seq_no and if_primary_term on each item: a changed or missing
  // document's item is refused (409) and left out, with a debug line (the writer reads again).
  std::set<std::string> delete_many_if(const std::vector<std::pair<std::string, mem0::RowVersion>>& rows) override;
  // One search per 10,000 ids, asking for the ids and the filter together, so documents the
  // filter does not hold for are never sent back. Raises the filter errors of
  // _build_es_filter and the client's errors.
  std::vector<mem0::OutputData> get_many(const std::vector<std::string>& vector_ids,
                                         const host::Json& filters) override;
  std::vector<std::string> list_cols() override;
  void delete_col() override;
  host::Json col_info(const std::string& name) override;
  // One page in the listing sort. A page that ends past DEFAULT_MAX_RESULT_WINDOW, which
  // Elasticsearch refuses to reach by offset, is read by walking to it with a list cursor; so
  // is any page whose filter's query may take in rows the filter drops.
  std::vector<mem0::OutputData> list(const mem0::VectorListArgs& args) override;
  // A walk in the listing sort with the point-in-time tiebreaker "_shard_doc" last: the pages
  // come from one point in time (opened with the first page, closed at the end of the walk or
  // by close()) and continue with search_after. Raises the filter errors of _build_es_filter.
  // The point in time is opened on the taken index as every read goes (_on_taken_index): an
  // index found gone or replaced then raises MemoryIndexChangedError naming it.
  std::unique_ptr<mem0::ListCursor> open_list_cursor(const host::Json& filters) override;
  // Deletes the memory index (a missing one is fine; behind an alias, the index the alias
  // names) and creates it afresh. Filters then read the new index's mapping.
  void reset() override;
  mem0::Signature list_signature() const override;
  // How long the store goes on the taken index's record and layout before an operation reads
  // them again (one mapping read, at most once per `interval`, whatever the number of calls):
  // what finds a record edited in place, which no answer shows. Anything that removes or
  // replaces the index is found by the call that meets it. DEFAULT_INDEX_RECHECK_INTERVAL by
  // default; zero reads them before every operation.
  void recheck_index_every(std::chrono::milliseconds interval);

  // The query clause of a filter mapping, or null when it imposes no condition, and the filter
  // itself when the clause may select more documents than it does (numbers the index holds
  // as doubles other numbers share): each hit must then pass it. Raises the engine's filter
  // errors (host::ValueError), host::ValueError for a condition the index cannot answer
  // exactly, and the client's errors when the mapping has to be read.
  struct EsFilter {
    host::Json query;
    std::optional<mem0::Filter> recheck;

    // The rows the filter selects among `rows`, in their order.
    std::vector<mem0::OutputData> kept(std::vector<mem0::OutputData> rows) const;
  };
  EsFilter _es_filter(const host::Json& filters) const;
  std::vector<mem0::OutputData> _search_rechecked(host::Json body, std::int64_t k, const EsFilter& filter);
  std::unique_ptr<mem0::ListCursor> _open_list_cursor(EsFilter filter);
  // _es_filter's query alone, for callers that read no rows with it.
  host::Json _build_es_filter(const host::Json& filters) const { return _es_filter(filters).query; }
  // The next filter reads the index mapping again (after the collection name moved to an
  // index of another layout).
  void reread_mapping();
  host::Json _primary_index_body() const;
  host::Json _merged_primary_index_body() const;
  static host::Json _secondary_index_body(std::int64_t vector_size, const std::string& distance);

  const elasticsearch::Elasticsearch& client() const noexcept { return *_client; }
  const std::string& collection_name() const noexcept { return _config.collection_name; }
  std::int64_t embedding_model_dims() const noexcept { return _config.embedding_model_dims; }
  const host::Json& vesk_index_settings() const noexcept { return _vesk_index_settings; }
  const host::Json& vesk_secondary_index_settings() const noexcept { return _vesk_secondary_index_settings; }
  const host::Json& knn_search_defaults() const noexcept { return _knn_search_defaults; }
  const host::Json& memories_sort() const noexcept { return _memories_sort; }

 private:
  // The owner's deletes reaching the dedupe job's put-back records kept beside the index
  // (duplicate_put_back_layout.hpp), reached through owner_deleted only; a duplicate stands
  // when get() finds it.
  void owner_deleted_by_id(const std::vector<std::string>& requested, const std::vector<std::string>& deleted) override;
  void owner_deleted_scope(const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
                           const std::set<MemoryScope>& scopes) override;
  // A hold is a conditional update of each record found by owner_deleted_scope's query; its
  // release, a conditional update at the version the hold answered.
  void hold_scope(const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
                  const std::set<MemoryScope>& scopes, std::chrono::milliseconds bound,
                  std::vector<clients::HeldPutBack>& held) override;
  void release_holds(const std::vector<clients::HeldPutBack>& held) override;
  void _refresh_collection();
  // The name every memory read and write sends: the taken-index alias, once the index is taken
  // (at construction, else by the first operation: a write creates a missing index with the
  // store's layout first, a read of a missing one raises the client's not-found error).
  std::string _taken_target(bool writing);
  // Puts the taken-index alias on the index the collection names (moving it from any other).
  void _take_index();
  // Runs `operation` on the taken index. An answer saying the alias names no index (the index
  // was deleted or replaced) makes the collection be checked again: one with the store's layout
  // and embedder record is taken and `operation` runs once more; any other raises
  // MemoryIndexChangedError naming what was found.
  void _on_taken_index(bool writing, const std::function<void(const std::string&)>& operation);
  // The collection checked again after `failure`; returns when it was taken again.
  void _retake_after(const std::exception_ptr& failure);
  // Reads the taken index's record and layout again when the interval has passed since the
  // last reading; MemoryIndexChangedError when they are no longer the store's.
  void _recheck_taken_index_if_due();
  // Reads them now, through the alias (by name: the collection name). An alias moved to an index
  // of the store's layout and record has that index taken; one moved to any other index raises
  // MemoryIndexChangedError naming it; so does the index taken no longer the store's, unless
  // `only_if_moved`.
  void _recheck_taken_index(bool only_if_moved);
  // An answer's "_index" (a hit's, a document's, a bulk item's): one naming another index than
  // the one taken has the index checked at once (_recheck_taken_index); no request otherwise.
  void _answered_from(const host::Json& answer_index);
  // _answered_from for a search answer's first hit.
  void _answered_from_hits(const host::Json& answer);
  // _answered_from for the answer of a write of `ids`: a refusal names them as written into the
  // index the answer names, which is not the store's.
  void _landed_in(const host::Json& answer_index, const std::vector<std::string>& ids);
  std::string _taken_alias() const { return _config.collection_name + TAKEN_INDEX_ALIAS_SUFFIX; }
  // The index taken, or the collection name while none is.
  std::string _taken_index_name() const;
  // What reads ask: the taken-index alias, or the collection name while no index was taken (none
  // made yet: the read meets the answer Elasticsearch gives for it) or when the store goes by
  // name.
  std::string _read_target() const;
  // Where writes go: the alias with require_alias, or by name the collection name without it.
  struct MemoryTarget {
    std::string name;
    bool require_alias = true;
  };
  MemoryTarget _write_target() const;
  // The key was refused the alias for want of a privilege (`refusal`, Elasticsearch's 403
  // security_exception): from now on the store reads and writes `index` by the collection name,
  // as before it held an alias, after one warning naming the privilege and what it costs.
  void _go_by_name(const std::string& index, const elasticsearch::ApiError& refusal);
  // The answer of one bulk request of `operations_to(target)` on the store's index, for the
  // writes that read a bulk answer item by item (`what` names them in messages). Every item
  // refused the alias for want of a privilege: sent once more by the collection name
  // (_go_by_name), while a refusal by name raises it naming the privilege. Every item finding no
  // index: sent once more after the collection is checked again (_retake_after). One request
  // otherwise.
  host::Json _bulk_on_taken_index(const std::function<std::vector<host::Json>(const MemoryTarget&)>& operations_to,
                                  const host::Json& refresh, std::string_view what);
  std::vector<mem0::OutputData> _search(const mem0::VectorSearchArgs& args);
  std::vector<mem0::OutputData> _list(const mem0::VectorListArgs& args);
  std::optional<mem0::OutputData> _get(const std::string& vector_id);
  std::vector<mem0::VersionedRow> _get_many_versioned(const std::vector<std::string>& vector_ids);
  std::vector<mem0::OutputData> _get_many(const std::vector<std::string>& vector_ids, const host::Json& filters);
  void _insert(const std::vector<std::vector<float>>& vectors, const std::vector<host::Json>& payloads,
               const std::vector<std::string>& ids);
  void _restore_row(const mem0::WholeRow& row);
  // Writes the embedder record use_embedder left for the next write, if any.
  void _record_embedder_if_unwritten();
  // The get answer of one document, or nothing for a missing one; other errors pass.
  std::optional<host::Json> _get_answer(const std::string& vector_id);
  // Whether `body`, a 404's, is Elasticsearch's own "no such document `vector_id`" of the index
  // this store reads (memory_absence.hpp): the collection name, or the index it is an alias of,
  // asked of the cluster only for an answer naming another index. A lookup that fails says no.
  bool _says_no_document(const host::Json& body, const std::string& vector_id) const;
  // Adds the date fields an existing memory index lacks to its metadata mapping; a failure is
  // logged and ignored.
  void _repair_date_fields();
  // Refuses, before anything is sent, a payload holding under a key the index maps (or the
  // payloads before it map) as booleans a value the boolean field does not read.
  void _require_readable_booleans(const std::vector<host::Json>& payloads, const std::vector<std::string>& ids);
  void _update(const std::string& vector_id, const std::optional<std::vector<float>>& vector,
               const std::optional<host::Json>& payload, const std::optional<mem0::RowVersion>& expected);
  void _delete(const std::string& vector_id, const std::optional<mem0::RowVersion>& expected);
  // Deletes the batch's ids, each conditional on its version when one is given.
  std::set<std::string> _delete_batch(const std::vector<std::string>& batch,
                                      const std::vector<std::optional<mem0::RowVersion>>& versions);
  std::set<std::string> _delete_many(const std::vector<std::string>& vector_ids,
                                     const std::vector<std::optional<mem0::RowVersion>>& versions);

  host::Json _vesk_index_settings;
  host::Json _vesk_secondary_index_settings;
  host::Json _knn_search_defaults;
  // "num_candidates_multiplier" of _knn_search_defaults, checked at construction.
  std::int64_t _num_candidates_multiplier = 2;
  host::Json _memories_sort;
  ElasticsearchConfig _config;
  // The "similarity" of the memory index's vector field, by which kNN scores are read as cosines.
  std::string _vector_similarity;
  // Shared with the list cursors, whose point in time may be released after the store is gone.
  std::shared_ptr<elasticsearch::Elasticsearch> _client;
  std::unique_ptr<es_detail::MetadataFieldCatalog> _fields;  // over _client
  // The embedder the index records or the next write records, and the "_meta" the mapping
  // held beside it.
  mem0::EmbedderRecordLife _embedder;
  std::mutex _embedder_mutex;
  host::Json _meta_read;  // guarded by _embedder_mutex
  // The index the store took (the one its alias stands on), once taken.
  mutable std::mutex _taken_mutex;
  std::optional<std::string> _taken;  // guarded by _taken_mutex
  std::chrono::steady_clock::time_point _taken_checked_at;  // guarded by _taken_mutex
  std::chrono::milliseconds _recheck_interval;              // guarded by _taken_mutex
  // The key may not use the alias: reads and writes go by the collection name (_go_by_name).
  bool _by_name = false;  // guarded by _taken_mutex
  // The key may not refresh the index: no refresh is asked after an insert any more (one warning);
  // the index's own periodic refresh makes the memories searchable.
  std::atomic<bool> _refresh_refused{false};
  // The key may not put the mapping: the embedder record is not asked again (one warning).
  std::atomic<bool> _embedder_record_refused{false};
};

}  // namespace vesk_memory::clients
