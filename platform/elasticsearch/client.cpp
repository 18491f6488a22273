/*
 * Maps typed Elasticsearch calls onto HTTP requests and their answers onto parsed JSON or
 * exceptions. Each API method only builds a method, path, query and body and passes them to
 * perform, which serialises the body, sends it through the one shared transport and sorts the
 * outcome into success, API error or unreadable success. Options that are not set travel as JSON
 * null and are dropped when the query string is built. The constructor checks the node list and
 * fixes the default headers and time limits before the transport exists, so bad options fail
 * without a request.
 */
#include "elasticsearch/client.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "elasticsearch/detail/paths.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/detail/transport.hpp"
#include "elasticsearch/indices.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace elasticsearch {

namespace {

// The node list of the options. Raises host::ValueError.
std::vector<std::string> resolve_nodes(const ClientOptions& options) {
  if (options.cloud_id && !options.hosts.empty()) {
    throw host::ValueError("The 'cloud_id' and 'hosts' parameters are mutually exclusive");
  }
  // The exclusivity check above has passed, so the cloud id alone yields a list of one node.
  if (options.cloud_id) return {detail::cloud_id_node(*options.cloud_id)};
  if (options.hosts.empty()) throw host::ValueError("Either 'hosts' or 'cloud_id' must be specified");
  std::vector<std::string> nodes;
  for (const std::string& host : options.hosts) {
    if (host.find("://") == std::string::npos) {
      throw host::ValueError("URL must include a 'scheme' and a 'host' component (ie 'https://localhost:9200'): '" +
                             host + "'");
    }
    // A trailing "/" would double the one every request path starts with.
    std::string node = host;
    while (!node.empty() && node.back() == '/') node.pop_back();
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// An API key wins when basic credentials are given too. The caller's own headers come last and
// through set, so they are applied over Accept and Authorization.
http::Headers default_headers(const ClientOptions& options) {
  http::Headers headers{{"Accept", "application/json"}};
  if (options.api_key) {
    headers.add("Authorization", "ApiKey " + *options.api_key);
  } else if (options.basic_auth) {
    headers.add("Authorization", "Basic " + detail::base64_encode(options.basic_auth->username + ":" +
                                                                 options.basic_auth->password));
  }
  for (const auto& [name, value] : options.headers) headers.set(name, value);
  return headers;
}

// A query value as Elasticsearch reads it: lists comma-separated, the rest as the HTTP layer
// writes scalars.
host::Json query_value(const host::Json& value) {
  // ["title", "tags"] becomes "title,tags"; a scalar passes through unchanged.
  if (!value.is_array()) return value;
  std::string joined;
  for (const auto& item : value) {
    if (!joined.empty()) joined += ',';
    joined += http::query_value_text(item);
  }
  return joined;
}

// A null query returns the path untouched. Inside a mapping, null values are left out, which lets
// the API methods list their optional parameters without testing each one.
std::string path_with_query(std::string path, const host::Json& query) {
  if (query.is_null()) return path;
  if (!query.is_object()) throw host::TypeError("query parameters must be a mapping");
  host::Json params = host::Json::object();
  for (const auto& [key, value] : query.items()) {
    if (!value.is_null()) params[key] = query_value(value);
  }
  return http::add_query_params(path, params);
}

// A request body: NaN and the infinities, which Elasticsearch cannot parse, are refused before
// anything is sent.
std::string compact(const host::Json& value) {
  // Compact output has no line breaks of its own, and those inside strings are escaped. The NDJSON
  // branch of perform depends on this to keep one document on one line.
  return host::json_dumps(value, {.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS, .allow_nan = false});
}

// Null stands for "not set" here, and path_with_query drops it.
template <class T>
host::Json optional_json(const std::optional<T>& value) {
  return value ? host::Json(*value) : host::Json(nullptr);
}

// An empty list means no restriction, so the parameter is omitted instead of being sent empty.
host::Json includes(const std::vector<std::string>& fields) {
  return fields.empty() ? host::Json(nullptr) : host::Json(fields);
}

// A request's whole limit, TOTAL_TIMEOUT_STEPS of its steps, within the clock's range.
std::chrono::milliseconds total_of_steps(std::chrono::milliseconds step) {
  // Dividing the limit instead of multiplying the step keeps the test itself from overflowing. A
  // step too large to multiply counts as no limit.
  if (step == http::NO_TIMEOUT || step > http::NO_TIMEOUT / TOTAL_TIMEOUT_STEPS) return http::NO_TIMEOUT;
  return step * TOTAL_TIMEOUT_STEPS;
}

// Whether a POST to `path` only reads: a search (a point-in-time page included), a multi-search,
// a count or a multi-get, at the root or under one index ("/<index>/_search"; "/<index>/_doc/
// _search" indexes a document of that id). A scroll's next page is not one: the scroll moves on
// as the node answers, so a page sent again could skip the one whose answer was lost.
bool reads_only(std::string_view path) {
  // For "/logs/_search" the last slash is at 5 and "/logs" holds no second one, so the endpoint is
  // compared. For "/logs/_doc/_search" the part before the last slash still has one at 5, so the
  // answer is false. For "/_search" that part is empty and the search finds nothing.
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || path.substr(0, last).find('/', 1) != std::string_view::npos) return false;
  const std::string_view endpoint = path.substr(last + 1);
  return endpoint == "_search" || endpoint == "_msearch" || endpoint == "_count" || endpoint == "_mget";
}

}  // namespace

// The members of the transport options are evaluated in order, so resolve_nodes throws before
// anything else is built. A total timeout given by the caller is taken as it is; otherwise it is
// derived from the step timeout.
Elasticsearch::Elasticsearch(ClientOptions options) {
  detail::TransportOptions transport{
      .nodes = resolve_nodes(options),
      .headers = default_headers(options),
      .verify = options.verify_certs,
      .ca_file = options.ca_certs,
      .timeout = options.request_timeout,
      .total_timeout = options.total_timeout.value_or(total_of_steps(options.request_timeout)),
  };
  _transport = std::make_unique<detail::Transport>(std::move(transport));
  _indices = std::make_unique<IndicesClient>(*this);
}

// Defined here, where Transport and IndicesClient are complete types, as unique_ptr needs to
// delete them.
Elasticsearch::~Elasticsearch() = default;

// The shared road of the calls in this file. A missing body sends no Content-Type, and a bad query
// or body throws before the transport is used.
ApiResponse Elasticsearch::perform(std::string method, std::string path, host::Json query,
                                   std::optional<host::Json> body, BodyFormat format) const {
  std::optional<std::string> content;
  http::Headers headers;
  if (body) {
    if (format == BodyFormat::ndjson) {
      if (!body->is_array()) throw host::TypeError("an NDJSON body must be a list of documents");
      std::string lines;
      for (const auto& line : *body) lines += compact(line) + "\n";
      // Every document gets its line break, the last one included, because the bulk endpoint
      // requires a final newline.
      content = std::move(lines);
      headers.add("Content-Type", "application/x-ndjson");
    } else {
      content = compact(*body);
      headers.add("Content-Type", "application/json");
    }
  }
  // Worked out before the call below moves method and path away. Only a POST is judged here; for
  // other methods the flag is false.
  const bool replay_safe = method == "POST" && reads_only(path);
  http::Response response =
      _transport->send(std::move(method), path_with_query(std::move(path), query), std::move(content),
                       std::move(headers), replay_safe);

  host::Json parsed;
  std::exception_ptr decode_failure;
  // An empty answer is not a decode failure: parsed stays null.
  if (!response.text.empty()) {
    try {
      parsed = response.json();
    } catch (const host::Exception&) {
      // Not JSON, or nested deeper than the reader follows (its RuntimeError).
      decode_failure = std::current_exception();
    }
  }
  // The status is judged before the decode failure. An HTML page sent with a 502 is therefore
  // reported as an API error carrying the page's text, not as a serialization error.
  if (!response.is_success()) {
    // An error answer keeps whatever it said, as text when it is not JSON.
    if (decode_failure) parsed = response.text;
    raise_api_error(response.status_code, std::move(parsed), std::move(response.headers));
  }
  if (decode_failure) {
    SerializationError error("Unable to deserialize the answer of " + response.method + " " +
                             response.url + " as JSON");
    // The parser's exception stays attached as the cause, so the reason for the failure is not
    // lost.
    error.set_cause(decode_failure);
    // Elasticsearch's own success that cannot be read still says the request was taken.
    raise_unread_success(std::make_exception_ptr(error), response.headers);
  }
  return {{response.status_code, std::move(response.headers)}, std::move(parsed)};
}

// Sent as POST because the query is in the body; the path ends in "_search", so perform marks it
// as replay-safe.
ApiResponse Elasticsearch::search(SearchArgs args) const {
  return perform("POST", detail::optional_index_path(args.index, "_search"), nullptr, std::move(args.body));
}

ApiResponse Elasticsearch::get(GetArgs args) const {
  return perform("GET", detail::document_path(args.index, "_doc", args.id),
                 {{"_source_includes", includes(args.source_includes)}});
}

ApiResponse Elasticsearch::index(IndexArgs args) const {
  // The two if_ parameters make the write conditional on the document's current version, and
  // Elasticsearch expects them together. require_alias is sent only when true, since false is the
  // server's default.
  host::Json query = {{"if_primary_term", optional_json(args.if_primary_term)},
                      {"if_seq_no", optional_json(args.if_seq_no)},
                      {"op_type", optional_json(args.op_type)},
                      {"refresh", args.refresh},
                      {"require_alias", args.require_alias ? host::Json(true) : host::Json()}};
  // Without an id the server picks one, so sending the request twice would store two documents.
  // reads_only is false for "/_doc", and the request is not marked replay-safe.
  if (!args.id) {
    return perform("POST", detail::index_path(args.index) + "/_doc", std::move(query),
                   std::move(args.document));
  }
  return perform("PUT", detail::document_path(args.index, "_doc", *args.id), std::move(query), std::move(args.document));
}

// The body goes out as the caller built it. The path ends in the document id, below two other
// segments, so even an id of "_search" is not taken for a read.
ApiResponse Elasticsearch::update(UpdateArgs args) const {
  return perform("POST", detail::document_path(args.index, "_update", args.id),
                 {{"if_primary_term", optional_json(args.if_primary_term)},
                  {"if_seq_no", optional_json(args.if_seq_no)},
                  {"refresh", args.refresh},
                  {"require_alias", args.require_alias ? host::Json(true) : host::Json()},
                  {"retry_on_conflict", optional_json(args.retry_on_conflict)}},
                 std::move(args.body));
}

ApiResponse Elasticsearch::delete_(DeleteArgs args) const {
  return perform("DELETE", detail::document_path(args.index, "_doc", args.id),
                 {{"if_primary_term", optional_json(args.if_primary_term)},
                  {"if_seq_no", optional_json(args.if_seq_no)},
                  {"refresh", args.refresh}});
}

// The caller supplies action and document lines already in order; each list item becomes one line.
// Elasticsearch answers 200 even when single items fail, so a normal return does not mean that
// every operation was applied.
ApiResponse Elasticsearch::bulk(BulkArgs args) const {
  return perform("POST", detail::optional_index_path(args.index, "_bulk"), {{"refresh", args.refresh}},
                 host::Json(std::move(args.operations)), BodyFormat::ndjson);
}

// A read sent as POST, so it is replay-safe like search. Ids that do not exist come back as
// entries marked not found, not as an error status.
ApiResponse Elasticsearch::mget(MgetArgs args) const {
  return perform("POST", detail::index_path(args.index) + "/_mget",
                 {{"_source_includes", includes(args.source_includes)}}, host::Json{{"ids", args.ids}});
}

// Opening creates state on the server, so this POST is not marked replay-safe. The id in the
// answer is what close_point_in_time takes.
ApiResponse Elasticsearch::open_point_in_time(OpenPointInTimeArgs args) const {
  return perform("POST", detail::index_path(args.index) + "/_pit",
                 {{"keep_alive", args.keep_alive}});
}

// The id goes in the body of the DELETE and the path names no index, since the id alone identifies
// the point in time.
ApiResponse Elasticsearch::close_point_in_time(ClosePointInTimeArgs args) const {
  return perform("DELETE", "/_pit", nullptr, host::Json{{"id", args.id}});
}

// Touches idle connections only.
void Elasticsearch::close() const { _transport->close_idle_connections(); }

// The reference points into the transport, so it is valid only while this client lives.
const std::vector<std::string>& Elasticsearch::hosts() const noexcept { return _transport->nodes(); }

}  // namespace elasticsearch
