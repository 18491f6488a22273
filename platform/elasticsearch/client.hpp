// Elasticsearch: a blocking client of Elasticsearch's REST API over the project's HTTP layer.
//
//   elasticsearch::Elasticsearch es({.hosts = {"http://127.0.0.1:9200"},
//                                    .basic_auth = elasticsearch::BasicAuth{"elastic", "pw"}});
//   if (!es.indices().exists({.index = "memories"})) es.indices().create({.index = "memories"});
//   es.index({.index = "memories", .id = "m1", .document = doc, .refresh = "wait_for"});
//   host::Json hits = es.search({.index = "memories", .body = query}).body["hits"]["hits"];
//
// Every operation is one request through perform(method, path, query, body), which sends it,
// waits for the answer and returns its status, headers and JSON body. A read sent as a POST
// (search, msearch, count, mget; a point-in-time page is a search) goes again on a new
// connection when a kept-alive one closes before any byte of its answer, as a GET does; a write
// is never sent twice. Index names and ids
// are percent-encoded into the path; list-valued query parameters are sent comma-separated;
// a null query value or an absent optional argument sends nothing.
//
// Errors (elasticsearch/errors.hpp): an answer outside 200-299 raises the ApiError kind of
// its status (indices().exists() answers false for a 404 instead); a request that gets no
// answer raises ConnectionError or ConnectionTimeout; a success answer whose body is not JSON
// raises SerializationError, marked UnreadSuccessAnswer unless another server proves to have
// given it. Bad
// construction options raise host::ValueError.
//
// NOTE: thread-safe. Calls block the calling thread; the requests themselves run on one I/O
// thread the client owns, which keeps connections alive between calls, so many threads may
// share one client. Code on an event loop calls it through host::to_thread, as it would any
// blocking call: when the awaiting task is cancelled (its operation's limit passed), the call's
// request is cancelled with it, its connection closed, and the call raises ConnectionTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elasticsearch/errors.hpp"
#include "host/json.hpp"
#include "http/errors.hpp"

namespace elasticsearch {

namespace detail {
class Transport;
}  // namespace detail

class IndicesClient;

struct BasicAuth {
  std::string username;
  std::string password;
};

struct ClientOptions {
  // Node URLs with a scheme ("http://h:9200", "https://h"); requests go round the list. Either
  // this or cloud_id, not both.
  std::vector<std::string> hosts;
  // An Elastic Cloud id ("name:base64(host[:port]$es-uuid$kibana-uuid)"): the node is
  // https://<es-uuid>.<host>:<port, 443 when absent>.
  std::optional<std::string> cloud_id;
  // Sent as "Authorization: ApiKey <api_key>" (the key as the cloud console encodes it).
  std::optional<std::string> api_key;
  // Sent as "Authorization: Basic ..." when api_key is not set.
  std::optional<BasicAuth> basic_auth;
  // TLS: verify the node's certificate chain and host name.
  bool verify_certs = true;
  // PEM file of certificates to trust instead of the system's store.
  std::optional<std::string> ca_certs;
  // Sent with every request; each replaces a client header of the same name.
  http::Headers headers;
  // Limit for each step of a request (connect, write, each read).
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // Limit for a whole request: connecting, sending it and reading its whole answer, so a node
  // that trickles its answer a byte at a time, each within the step's limit, is cut (raising
  // ConnectionTimeout) and its connection closed. Absent: TOTAL_TIMEOUT_STEPS steps, room for a
  // large page that takes longer than one step to arrive whole.
  std::optional<std::chrono::milliseconds> total_timeout;
};

// The whole-request limit of a client given no total_timeout, in steps of its request_timeout.
inline constexpr int TOTAL_TIMEOUT_STEPS = 6;

struct ApiResponseMeta {
  int status = 0;
  http::Headers headers;
};

// One answer: its status and headers, and its body parsed as JSON (null when it had none).
struct ApiResponse {
  ApiResponseMeta meta;
  host::Json body;
};

// How perform() writes a body: one JSON document, or a list of documents as NDJSON (one
// compact JSON line each, every line ended by "\n").
enum class BodyFormat { json, ndjson };

// The value of a "refresh" parameter: null sends none; true, false or "wait_for".
using Refresh = host::Json;

struct SearchArgs {
  // Absent: POST /_search (a point-in-time search names its index through the pit).
  std::optional<std::string> index;
  host::Json body = host::Json::object();
};

struct GetArgs {
  std::string index;
  std::string id;
  std::vector<std::string> source_includes;  // empty: the whole source
};

struct IndexArgs {
  std::string index;
  std::optional<std::string> id;  // absent: the server makes one (POST /<index>/_doc)
  host::Json document = host::Json::object();
  std::optional<std::string> op_type;  // "create": fail with 409 when the id exists
  std::optional<std::int64_t> if_seq_no;
  std::optional<std::int64_t> if_primary_term;
  Refresh refresh;
  // True: `index` must name an alias; a missing one is refused (404) instead of being created.
  bool require_alias = false;
};

struct UpdateArgs {
  std::string index;
  std::string id;
  host::Json body = host::Json::object();  // {"doc": ...} or {"script": ...}
  Refresh refresh;
  std::optional<int> retry_on_conflict;
  std::optional<std::int64_t> if_seq_no;
  std::optional<std::int64_t> if_primary_term;
  // As IndexArgs::require_alias.
  bool require_alias = false;
};

struct DeleteArgs {
  std::string index;
  std::string id;
  std::optional<std::int64_t> if_seq_no;
  std::optional<std::int64_t> if_primary_term;
  Refresh refresh;
};

struct BulkArgs {
  // Action lines, each followed by its document line where the action takes one.
  std::vector<host::Json> operations;
  std::optional<std::string> index;  // default index of actions without "_index"
  Refresh refresh;
};

struct MgetArgs {
  std::string index;
  std::vector<std::string> ids;
  std::vector<std::string> source_includes;
};

struct OpenPointInTimeArgs {
  std::string index;
  std::string keep_alive;
};

struct ClosePointInTimeArgs {
  std::string id;
};

class Elasticsearch {
 public:
  // Checks the options and starts the I/O thread; sends nothing. Raises host::ValueError for
  // no node, both hosts and cloud_id, a host that is not an http(s) URL, an unreadable cloud
  // id, or a header that cannot be sent.
  explicit Elasticsearch(ClientOptions options);
  // Stops the I/O thread. REQUIRES: no call is running.
  virtual ~Elasticsearch();
  Elasticsearch(const Elasticsearch&) = delete;
  Elasticsearch& operator=(const Elasticsearch&) = delete;

  // Sends one request and returns the answer. `path` is sent as given (already encoded, with
  // its leading "/"); `query` is a mapping of parameters or null; `body` is sent as JSON, or
  // as NDJSON lines when `format` says so (then it must be a list). Raises as the header says.
  ApiResponse perform(std::string method, std::string path, host::Json query = nullptr,
                      std::optional<host::Json> body = std::nullopt,
                      BodyFormat format = BodyFormat::json) const;

  // Index management (indices.exists, indices.create, ...).
  const IndicesClient& indices() const noexcept { return *_indices; }

  // POST /<index>/_search or POST /_search. Virtual so that a test can answer a caller that
  // pages ten thousand times in process, where as many loopback round trips cost seconds.
  virtual ApiResponse search(SearchArgs args) const;
  // GET /<index>/_doc/<id>; a missing document raises NotFoundError.
  ApiResponse get(GetArgs args) const;
  // PUT /<index>/_doc/<id> (POST /<index>/_doc without id).
  ApiResponse index(IndexArgs args) const;
  // POST /<index>/_update/<id>.
  ApiResponse update(UpdateArgs args) const;
  // DELETE /<index>/_doc/<id>.
  ApiResponse delete_(DeleteArgs args) const;
  // POST /_bulk (or /<index>/_bulk) with the operations as NDJSON. Item failures do not
  // raise: they are in the answer's "items".
  ApiResponse bulk(BulkArgs args) const;
  // POST /<index>/_mget with {"ids": [...]}.
  ApiResponse mget(MgetArgs args) const;
  // POST /<index>/_pit?keep_alive=...; the answer's "id" names the point in time.
  ApiResponse open_point_in_time(OpenPointInTimeArgs args) const;
  // DELETE /_pit with {"id": ...}.
  ApiResponse close_point_in_time(ClosePointInTimeArgs args) const;

  // Closes the idle connections; the client stays usable.
  void close() const;

  // The node URLs requests go to, after resolving a cloud id.
  const std::vector<std::string>& hosts() const noexcept;

 private:
  std::unique_ptr<detail::Transport> _transport;
  std::unique_ptr<IndicesClient> _indices;
};

}  // namespace elasticsearch
