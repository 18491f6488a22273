// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); do not include
// elsewhere.
//
// Store: the stand-in's indices, documents and points in time, and the answer to each API
// call. Not thread-safe: the server calls it under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "support/elasticsearch_search.hpp"

namespace test_support::es {

// One API call, read from its HTTP request.
struct Call {
  std::string api;
  std::string path;                           // decoded, for error texts
  std::optional<std::string> index;           // the index expression of the path
  std::optional<std::string> id;              // the document id of the path
  std::map<std::string, std::string> params;  // query parameters, decoded
  host::Json body;                            // JSON body, null when none
  std::vector<host::Json> lines;              // NDJSON body lines (bulk)
  bool ndjson_terminated = true;              // the NDJSON body ended with "\n"
};

struct Answer {
  int status = 200;
  host::Json body;  // null: no body (HEAD)
};

class Store {
 public:
  Store(const host::Clock& clock, bool auto_create_index);

  // The answer to `call`. Raises Failure for an error answer.
  Answer handle(const Call& call);

  bool index_exists(const std::string& name) const { return _indices.count(name) > 0; }
  // Whether `name` names an index or an alias, so a write to it makes no index.
  bool resolves(const std::string& name);
  const Document* document(const std::string& index, const std::string& id) const;
  std::vector<std::string> document_ids(const std::string& index) const;
  host::Json mappings(const std::string& index) const;
  std::size_t open_point_in_time_count() const { return _points_in_time.size(); }

  // The stored document `id` of `index` is found by every search of that index (see
  // ElasticsearchServer::match_every_query()).
  void match_every_query(const std::string& index, const std::string& id) { _found_by_every_query[index].insert(id); }
  // Every multi-get of `index` also answers the document `id` (see
  // ElasticsearchServer::answer_in_every_mget()).
  void answer_in_every_mget(const std::string& index, const std::string& id) { _mget_extras[index].push_back(id); }

 private:
  struct Index {
    std::string name;
    std::string uuid;
    host::Json settings;  // {"index": {...}}, values as text
    host::Json mappings;  // {"properties": ...}
    host::Json aliases;   // {alias: {}}
    std::map<std::string, Document> documents;
    std::int64_t next_seq_no = 0;
    bool write_blocked = false;  // index.blocks.write
  };

  struct PointInTime {
    std::string index;
    host::Json mappings;
    std::vector<Document> documents;
    host::UtcTime expires_at;
    // Its documents as a search reads them, made on its first search; the last body's ranking.
    std::vector<SearchSource> sources;
    SearchMemo memo;
  };

  // The outcome of one document write: the item body and its status.
  struct WriteResult {
    int status = 200;
    host::Json body;
  };

  // Indices (elasticsearch_store.cpp).
  Answer create_index(const Call& call);
  Answer get_index(const Call& call);
  Answer delete_index(const Call& call);
  Answer get_mapping(const Call& call);
  Answer put_mapping(const Call& call);
  Answer refresh(const Call& call);
  Answer get_alias(const Call& call);
  Answer update_aliases(const Call& call);
  Answer add_block(const Call& call);
  Answer put_settings(const Call& call);
  Index& concrete(const std::string& expression);
  Index* find(const std::string& name);
  std::vector<Index*> targets(const std::optional<std::string>& expression);
  Index& index_for_write(const std::string& name, bool require_alias);
  std::int64_t max_result_window(const std::vector<Index*>& indices) const;

  // Search and points in time (elasticsearch_store.cpp).
  Answer search(const Call& call);
  const std::set<std::string>* found_by_every_query(const std::string& index) const;
  Answer open_point_in_time(const Call& call);
  Answer close_point_in_time(const Call& call);
  void drop_expired_points_in_time();

  // Documents (elasticsearch_documents.cpp).
  Answer get(const Call& call);
  Answer index(const Call& call, bool create_only);
  Answer update(const Call& call);
  Answer delete_(const Call& call);
  Answer mget(const Call& call);
  Answer bulk(const Call& call);
  WriteResult write(Index& index, std::optional<std::string> id, const host::Json& source, bool create_only,
                    std::optional<std::int64_t> if_seq_no, std::optional<std::int64_t> if_primary_term);
  WriteResult update_document(Index& index, const std::string& id, const host::Json& body,
                              std::optional<std::int64_t> if_seq_no, std::optional<std::int64_t> if_primary_term,
                              std::int64_t retry_on_conflict);
  WriteResult delete_document(Index& index, const std::string& id, std::optional<std::int64_t> if_seq_no,
                              std::optional<std::int64_t> if_primary_term);
  host::Json document_body(const Index& index, const std::string& id, const Document* document,
                           const host::Json& source_spec) const;

  // Set at construction.
  const host::Clock& _clock;
  const bool _auto_create_index;

  std::map<std::string, Index> _indices;
  std::map<std::string, PointInTime> _points_in_time;
  // The two misbehaviours a test may switch on, by index name.
  std::map<std::string, std::set<std::string>> _found_by_every_query;
  std::map<std::string, std::vector<std::string>> _mget_extras;
  std::uint64_t _next_doc_number = 0;
  std::uint64_t _next_generated = 0;  // uuids, generated ids, point-in-time ids
};

// Helpers shared by the store's files.
// Raises 403 cluster_block_exception when `index` refuses writes.
void check_writable(const std::string& index, bool write_blocked);
std::optional<std::int64_t> long_param(const Call& call, const std::string& name);
void check_refresh(const Call& call);
// The "_source" spec of a get or mget: from _source, _source_includes, _source_excludes.
host::Json source_spec(const Call& call);

}  // namespace test_support::es
