// ElasticsearchServer: a stand-in Elasticsearch on loopback, over in-memory indices, for tests
// of anything that speaks Elasticsearch's REST API.
//
//   test_support::ElasticsearchServer server;
//   elasticsearch::Elasticsearch es({.hosts = {server.base_url()}});
//   es.index({.index = "memories", .id = "m1", .document = doc});
//   EXPECT_EQ(server.requests("index").at(0).query, "");
//   EXPECT_EQ(server.stored("memories", "m1")->seq_no, 0);
//
// What it answers, with Elasticsearch's status codes and body shapes:
//   indices   HEAD/PUT/GET/DELETE /<index>, GET|PUT /<index>/_mapping, GET /_mapping,
//             POST /<index>/_refresh, GET /_alias and /<index>/_alias, POST /_aliases (add,
//             remove, remove_index; all or none, remove_index first), PUT /<index>/_block/write
//             (later writes answer 403 cluster_block_exception), PUT /<index>/_settings (dynamic
//             settings; index.blocks.write false or null lifts the block) (create bodies may carry
//             "settings", "mappings" and "aliases"; mappings are checked, and fields new to an
//             index are mapped dynamically when documents arrive; numeric fields hold what
//             their type holds: whole numbers cut, "float" rounded)
//   documents GET /<index>/_doc/<id>, PUT|POST /<index>/_doc[/<id>] (op_type=create,
//             if_seq_no + if_primary_term), PUT /<index>/_create/<id>, POST /<index>/_update/<id>
//             ("doc", "upsert", "doc_as_upsert", or one of the two known scripts), DELETE
//             /<index>/_doc/<id> (conditional too), POST /_bulk (NDJSON; index, create, update,
//             delete with per-item statuses), POST /<index>/_mget
//   search    POST|GET /<index>/_search and /_search: match_all, match_none, bool, term, terms,
//             range, exists, wildcard, ids (term and terms also on "_index" and "_ignored");
//             knn with a pre-filter and a "similarity" bound (on the raw similarity: for
//             cosine the cosine itself, not the score); sort with "missing",
//             search_after, _shard_doc; from/size (size 10 by default, from + size at most
//             10,000); _source filtering; track_scores; total hits; composite aggregations;
//             "_id" answers term, terms and ids but, as in Elasticsearch 8, no sort or aggregation
//   points in time  POST /<index>/_pit?keep_alive=..., DELETE /_pit, searches with "pit"
//             (a snapshot of the index when opened; each search extends its keep-alive)
//   security  API keys with index privileges (ElasticsearchServerOptions::api_keys): a request
//             short of a privilege is refused with 403 security_exception, a bulk item alone
// Writes are visible to searches at once (as after a refresh); "refresh" values are checked
// but change nothing. Each index is one shard: _primary_term is 1 and _seq_no counts the
// index's writes from 0. Unknown query parameters, a body without a JSON Content-Type and
// unknown endpoints are refused as Elasticsearch refuses them.
//
// Every request is logged with its API name ("indices.exists", "search", "bulk", ...) and then
// with the answer it got, and
// inject_fault() can answer a chosen request of an API in place of the store (an error body,
// scripted raw answers, a closed connection, a hang); hold() keeps a chosen request waiting
// until the test releases it. match_every_query() and answer_in_every_mget() make the store
// answer a document nobody asked for.
//
// NOTE: thread-safe; requests are handled on the server's thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "http/errors.hpp"
#include "support/http_server.hpp"

namespace test_support {

// Index privileges an API key's role grants on the names matching `names` (patterns with "*").
struct ElasticsearchIndexGrant {
  std::vector<std::string> names;
  std::vector<std::string> privileges;  // "read", "write", "view_index_metadata", "manage", "all", ...
};

// An API key of the stand-in's security: a request carrying its `authorization` header is
// allowed what its grants allow, and refused the rest with 403 security_exception (see
// support/elasticsearch_security.hpp).
struct ElasticsearchApiKey {
  std::string authorization;  // the whole header, e.g. "ApiKey <encoded>"
  std::string id;
  std::string user;
  std::vector<ElasticsearchIndexGrant> indices;
};

struct ElasticsearchServerOptions {
  // Serve HTTPS with a self-signed certificate (see certificate_file()).
  bool tls = false;
  // When set, the exact "Authorization" header every request must carry (else 401).
  std::optional<std::string> authorization;
  // When not empty, every request must carry the header of one of these keys (else 401), and is
  // allowed what that key's index privileges grant (else 403).
  std::vector<ElasticsearchApiKey> api_keys;
  // Where "now" comes from for point-in-time keep-alives. REQUIRES: outlives the server.
  const host::Clock* clock = nullptr;
  // Index and create requests create a missing index (as action.auto_create_index does).
  bool auto_create_index = true;
  // Its own answers carry "X-Elastic-Product: Elasticsearch", as every REST answer of a node of
  // 7.14 or later does; false: none, as a node before 7.14 (the header came with 7.14.0), or one
  // behind a proxy that drops it, answers.
  bool product_header = true;
};

// One request as the stand-in received it.
struct ElasticsearchRequest {
  std::string api;     // "search", "bulk", "indices.create", ...; "unknown" for no endpoint
  std::string method;
  std::string path;    // as sent, still percent-encoded
  std::string query;   // the raw query string, "" when none
  host::Json body;     // parsed JSON; for NDJSON the list of lines; null when empty; the text
                       // itself when it does not parse
  std::string text;    // the body as sent
  http::Headers headers;
  // The answer, once given: its status, and its body parsed (null when empty; for a fault or a
  // closed connection, what was sent, if anything).
  int status = 0;
  host::Json response;
};

// A reply given in place of the store's answer.
struct ElasticsearchFault {
  std::string api;  // the API to match, or "*" for every request
  HttpReply reply;  // e.g. error_reply(...), HttpReply::close(), HttpReply::hang()
  int skip = 0;     // matching requests let through before the fault applies
  int times = 1;    // matching requests that get the reply
  // The store applies the request first, then the reply replaces its answer: a write whose
  // answer was lost on the way back.
  bool after_applying = false;
};

// A request held unanswered until release(): the store answers it only then, so what other
// connections write meanwhile is what it sees (a writer racing between two requests).
using ElasticsearchHold = RequestHold;

// One stored document and its versioning.
struct StoredDocument {
  host::Json source;
  std::int64_t seq_no = 0;
  std::int64_t primary_term = 1;
  std::int64_t version = 1;
};

class ElasticsearchServer {
 public:
  explicit ElasticsearchServer(ElasticsearchServerOptions options = {});
  ~ElasticsearchServer();
  ElasticsearchServer(const ElasticsearchServer&) = delete;
  ElasticsearchServer& operator=(const ElasticsearchServer&) = delete;

  // "http://127.0.0.1:<port>" ("https://" with TLS).
  std::string base_url() const;
  // The PEM certificate a TLS stand-in presents.
  const std::filesystem::path& certificate_file() const;
  // Connections accepted so far.
  std::size_t connection_count() const;

  // An Elasticsearch error answer: {"error": {"root_cause": [...], "type", "reason"}, "status"}.
  static HttpReply error_reply(int status, const std::string& type, const std::string& reason);

  void inject_fault(ElasticsearchFault fault);

  // Two ways a store answers more than it was asked, switched on for the rest of the server's
  // life: every search of `index` (its query and kNN filter notwithstanding) also finds the
  // stored document `id`; every multi-get of `index` also answers the stored document `id`,
  // after the documents asked for. A document not stored (yet) is left out.
  void match_every_query(const std::string& index, const std::string& id);
  void answer_in_every_mget(const std::string& index, const std::string& id);
  // Drops every fault not yet used up: the store answers again.
  void clear_faults();
  // Holds the next request of `api` ("*": any) after `skip` matching ones, until released.
  std::shared_ptr<ElasticsearchHold> hold(std::string api, int skip = 0);

  // The requests so far, in arrival order (all, or those of one API).
  std::vector<ElasticsearchRequest> requests() const;
  std::vector<ElasticsearchRequest> requests(std::string_view api) const;
  void clear_requests();

  // Direct access to the store, logging no request. Each raises std::runtime_error with the
  // Elasticsearch error text when Elasticsearch would refuse the same request.
  void create_index(const std::string& name, const host::Json& body = host::Json::object());
  void put_document(const std::string& index, const std::string& id, const host::Json& source);
  bool index_exists(const std::string& name) const;
  // The stored document, or nothing.
  std::optional<StoredDocument> stored(const std::string& index, const std::string& id) const;
  // The ids of an index's documents in the order they were last written.
  std::vector<std::string> document_ids(const std::string& index) const;
  host::Json mappings(const std::string& index) const;
  std::size_t open_point_in_time_count() const;

 private:
  class Impl;
  std::shared_ptr<Impl> _impl;  // shared with the handler on the server's thread
  HttpServer _http;
};

}  // namespace test_support
