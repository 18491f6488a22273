/*
 * Turns an HTTP request into a call on the store and the store's answer, or its error, into an
 * HTTP reply. A request is first given an API name from its method and path, then logged, then
 * answered at once or after a hold is released. On the way an injected fault may replace the
 * answer, and the final reply is written back into the log entry. The test-facing methods reach
 * the same store directly, past the HTTP checks, the log, the faults and the holds. One
 * non-recursive mutex guards the store, log, faults and holds, so code that holds it must not call
 * a method that locks it again.
 */
#include "support/elasticsearch_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/url/pct_string_view.hpp>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "support/elasticsearch_security.hpp"
#include "support/elasticsearch_store.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support {

namespace urls = boost::urls;
using host::Json;

namespace {

// Where a request goes: its API and the index and id named by its path.
struct Route {
  // Matched against faults and holds, and the key into accepted_params().
  std::string api;
  std::optional<std::string> index;
  std::optional<std::string> id;
};

// Text with a malformed percent escape comes back unchanged instead of failing the request.
std::string decode(std::string_view text) {
  auto pct = urls::make_pct_string_view(text);
  return pct ? pct->decode() : std::string(text);
}

// Splits on the raw slashes and decodes each piece afterwards, so an escaped slash stays inside
// its segment: "/memories/_doc/a%2Fb" gives "memories", "_doc", "a/b". Leading, doubled and
// trailing slashes yield no empty segments.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    out.push_back(decode(path.substr(0, slash)));
    // The last segment has no slash after it, and remove_prefix() must not be given npos.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

// Chooses by the number of segments, then by endpoint name and method together. A known endpoint
// with the wrong method is therefore no route, just like an unknown one, and handle() logs both as
// "unknown".
std::optional<Route> classify(const std::string& method, const std::vector<std::string>& parts) {
  const auto is = [&](std::initializer_list<const char*> methods) {
    return std::any_of(methods.begin(), methods.end(), [&](const char* m) { return method == m; });
  };
  const std::size_t n = parts.size();
  if (n == 1) {
    const std::string& first = parts[0];
    if (first == "_bulk" && is({"POST", "PUT"})) return Route{"bulk"};
    if (first == "_mget" && is({"GET", "POST"})) return Route{"mget"};
    if (first == "_search" && is({"GET", "POST"})) return Route{"search"};
    if (first == "_pit" && is({"DELETE"})) return Route{"close_point_in_time"};
    if (first == "_mapping" && is({"GET"})) return Route{"indices.get_mapping"};
    if (first == "_refresh" && is({"GET", "POST"})) return Route{"indices.refresh"};
    if (first == "_alias" && is({"GET"})) return Route{"indices.get_alias"};
    if (first == "_aliases" && is({"POST"})) return Route{"indices.update_aliases"};
    // Must stay below the endpoint tests and above the index ones: without it GET /_bulk would be
    // taken for a request about an index named "_bulk". Segments are never empty, so front() has a
    // character to read.
    if (first.front() == '_') return std::nullopt;
    if (is({"HEAD"})) return Route{"indices.exists", first};
    if (is({"PUT"})) return Route{"indices.create", first};
    if (is({"GET"})) return Route{"indices.get", first};
    if (is({"DELETE"})) return Route{"indices.delete", first};
    return std::nullopt;
  }
  if (n == 2) {
    const std::string& index = parts[0];
    const std::string& endpoint = parts[1];
    if (endpoint == "_mapping" && is({"GET"})) return Route{"indices.get_mapping", index};
    if (endpoint == "_mapping" && is({"PUT", "POST"})) return Route{"indices.put_mapping", index};
    if (endpoint == "_refresh" && is({"GET", "POST"})) return Route{"indices.refresh", index};
    if (endpoint == "_alias" && is({"GET"})) return Route{"indices.get_alias", index};
    if (endpoint == "_settings" && is({"PUT"})) return Route{"indices.put_settings", index};
    if (endpoint == "_search" && is({"GET", "POST"})) return Route{"search", index};
    if (endpoint == "_bulk" && is({"POST", "PUT"})) return Route{"bulk", index};
    if (endpoint == "_mget" && is({"GET", "POST"})) return Route{"mget", index};
    if (endpoint == "_pit" && is({"POST"})) return Route{"open_point_in_time", index};
    // The same API as the three-segment form, but with the id left unset.
    if (endpoint == "_doc" && is({"POST"})) return Route{"index", index};
    return std::nullopt;
  }
  if (n == 3) {
    const std::string& index = parts[0];
    const std::string& endpoint = parts[1];
    const std::string& id = parts[2];
    if (endpoint == "_doc" && is({"GET"})) return Route{"get", index, id};
    if (endpoint == "_doc" && is({"PUT", "POST"})) return Route{"index", index, id};
    if (endpoint == "_doc" && is({"DELETE"})) return Route{"delete", index, id};
    if (endpoint == "_create" && is({"PUT", "POST"})) return Route{"create", index, id};
    if (endpoint == "_update" && is({"POST"})) return Route{"update", index, id};
    // The third segment is the kind of block here, not a document id, so it is not passed on. A
    // block other than "write" falls through to no route.
    if (endpoint == "_block" && id == "write" && is({"PUT"})) return Route{"indices.add_block", index};
  }
  // Also reached by the bare path "/" (no segments) and by paths of more than three segments.
  return std::nullopt;
}

// Query parameters each API accepts, beyond the ones every API accepts.
const std::map<std::string, std::set<std::string>>& accepted_params() {
  // Built on first use and never freed, so it stays usable while other static objects are
  // destroyed at exit. Each API name that classify() can return needs an entry, even an empty one,
  // because answer_held() looks it up with at().
  static const auto* params = new std::map<std::string, std::set<std::string>>{
      {"indices.exists", {"allow_no_indices", "expand_wildcards", "flat_settings", "ignore_unavailable",
                          "include_defaults", "local"}},
      {"indices.create", {"wait_for_active_shards", "timeout", "master_timeout"}},
      {"indices.get", {"allow_no_indices", "expand_wildcards", "flat_settings", "ignore_unavailable",
                       "include_defaults", "local", "master_timeout", "features"}},
      {"indices.delete", {"allow_no_indices", "expand_wildcards", "ignore_unavailable", "timeout", "master_timeout"}},
      {"indices.get_mapping", {"allow_no_indices", "expand_wildcards", "ignore_unavailable", "local", "master_timeout"}},
      {"indices.put_mapping", {"allow_no_indices", "expand_wildcards", "ignore_unavailable", "timeout",
                               "master_timeout", "write_index_only"}},
      {"indices.refresh", {"allow_no_indices", "expand_wildcards", "ignore_unavailable"}},
      {"indices.get_alias", {"allow_no_indices", "expand_wildcards", "ignore_unavailable", "local"}},
      {"indices.update_aliases", {"timeout", "master_timeout"}},
      {"indices.add_block", {"allow_no_indices", "expand_wildcards", "ignore_unavailable", "timeout", "master_timeout"}},
      {"indices.put_settings", {"allow_no_indices", "expand_wildcards", "flat_settings", "ignore_unavailable",
                                "preserve_existing", "reopen", "timeout", "master_timeout"}},
      {"search", {"_source", "_source_includes", "_source_excludes", "size", "from", "track_total_hits",
                  "track_scores", "allow_partial_search_results", "request_cache", "routing", "preference",
                  "search_type", "rest_total_hits_as_int", "typed_keys", "ignore_unavailable",
                  "allow_no_indices", "expand_wildcards", "timeout", "terminate_after",
                  "ccs_minimize_roundtrips", "batched_reduce_size", "max_concurrent_shard_requests",
                  "pre_filter_shard_size", "seq_no_primary_term", "version", "explain"}},
      {"get", {"_source", "_source_includes", "_source_excludes", "stored_fields", "realtime", "refresh",
               "routing", "preference", "version", "version_type"}},
      {"index", {"if_seq_no", "if_primary_term", "op_type", "refresh", "routing", "timeout", "version",
                 "version_type", "wait_for_active_shards", "pipeline", "require_alias"}},
      {"create", {"refresh", "routing", "timeout", "version", "version_type", "wait_for_active_shards",
                  "pipeline", "require_alias"}},
      {"update", {"if_seq_no", "if_primary_term", "refresh", "retry_on_conflict", "routing", "timeout",
                  "wait_for_active_shards", "_source", "_source_includes", "_source_excludes", "lang",
                  "require_alias"}},
      {"delete", {"if_seq_no", "if_primary_term", "refresh", "routing", "timeout", "version", "version_type",
                  "wait_for_active_shards"}},
      {"bulk", {"refresh", "routing", "timeout", "wait_for_active_shards", "pipeline", "_source",
                "_source_includes", "_source_excludes", "require_alias"}},
      {"mget", {"_source", "_source_includes", "_source_excludes", "stored_fields", "realtime", "refresh",
                "routing", "preference"}},
      {"open_point_in_time", {"keep_alive", "ignore_unavailable", "expand_wildcards", "preference", "routing"}},
      {"close_point_in_time", {}},
  };
  return *params;
}

bool accepted_everywhere(const std::string& name) {
  return name == "pretty" || name == "human" || name == "error_trace" || name == "filter_path";
}

// Drops parameters after the semicolon, then ignores case and outer spaces: "Application/JSON;
// charset=UTF-8" is accepted as "application/json". A missing header is not accepted.
bool json_content_type(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string type = host::lower(value->substr(0, value->find(';')));
  type = host::py_strip(type);
  return type == "application/json" || type == "application/x-ndjson" ||
         type == "application/vnd.elasticsearch+json" || type == "application/vnd.elasticsearch+x-ndjson";
}

// A null body means no body at all, with no Content-Type either; HEAD requests are answered this
// way.
HttpReply reply_json(int status, const Json& body) {
  HttpReply reply;
  reply.status = status;
  reply.headers.add("X-Elastic-Product", "Elasticsearch");
  if (!body.is_null()) {
    reply.headers.add("Content-Type", "application/json");
    reply.body = host::json_dumps(body, {.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS});
  }
  return reply;
}

// The body as the log keeps it: parsed JSON, the text when it does not parse, null when empty.
Json logged_json(const std::string& text) {
  if (text.empty()) return nullptr;
  try {
    return host::json_loads(text);
  } catch (const host::Exception&) {
    // Not JSON, or nested deeper than the reader follows: logged as the text it is.
    return text;
  }
}

}  // namespace

// Everything the server's handler and the test's own calls share. It is held by shared_ptr because
// a held request may still need it after the handler has returned.
class ElasticsearchServer::Impl {
 public:
  explicit Impl(const ElasticsearchServerOptions& options)
      : _authorization(options.authorization),
        _api_keys(options.api_keys),
        _product_header(options.product_header),
        _store(options.clock ? *options.clock : host::system_clock(), options.auto_create_index) {}

  // Logs the request, then answers it, or holds it first when a hold matches.
  HttpReply handle(const HttpRequest& request, const std::shared_ptr<Impl>& self) {
    const std::vector<std::string> parts = segments(request.path);
    const std::optional<Route> route = classify(request.method, parts);
    // A fault or hold can name "unknown" too, to catch requests that have no route.
    const std::string api = route ? route->api : "unknown";

    // The body and the answer are logged as texts; requests() parses them.
    LoggedExchange logged{{api, request.method, request.path, {}, nullptr, request.body, request.headers}};
    // Taken from the raw target, still encoded: "/a/_search?size=5" logs "size=5". With no
    // question mark the query stays empty.
    if (const auto question = request.target.find('?'); question != std::string::npos) {
      logged.request.query = request.target.substr(question + 1);
    }

    std::shared_ptr<ElasticsearchHold> hold;
    std::uint64_t number = 0;
    {
      // Numbering, logging and choosing a hold happen under one lock, so the numbers follow log
      // order and holds count requests in the order they are logged. The lock ends with this block
      // because answer() takes it again.
      std::lock_guard lock(_mutex);
      number = _next_request_number++;
      _requests.push_back(std::move(logged));
      _request_numbers.push_back(number);
      hold = take_hold(api);
    }
    // The callback may run after handle() has returned, so it keeps its own copies of the request,
    // route and name, and its copy of self keeps this object alive until then.
    if (hold) {
      // The store answers only after the release, so it sees what was written meanwhile.
      return RequestHold::deferred_until_released(std::move(hold), [self, request, route, api, number] {
        HttpReply reply = self->answer(request, route, api);
        self->log_reply(number, reply);
        return reply;
      });
    }
    HttpReply reply = answer(request, route, api);
    // Takes the lock anew after answer() has let it go, so a reader in between sees the request
    // with status 0 and no response.
    log_reply(number, reply);
    return reply;
  }

  // Keeps the answer beside its request in the log (unless the log was cleared meanwhile).
  void log_reply(std::uint64_t number, const HttpReply& reply) {
    std::lock_guard lock(_mutex);
    // The numbers rise in log order.
    const auto at = std::lower_bound(_request_numbers.begin(), _request_numbers.end(), number);
    // Numbers are not reused after a clear. If requests 0 to 6 were cleared and 7 and 8 logged
    // since, a late answer to 5 finds 7 here and is dropped instead of landing on the wrong entry.
    if (at == _request_numbers.end() || *at != number) return;
    // The two vectors run in parallel, so a position in one is the position in the other.
    LoggedExchange& exchange = _requests[static_cast<std::size_t>(at - _request_numbers.begin())];
    exchange.request.status = reply.status;
    exchange.reply_text = reply.body;
    exchange.replied = true;
  }

  // Holds the lock from choosing the fault to the finished reply, so requests reach the store one
  // at a time. The fault is used up even if the store would have refused the request.
  HttpReply answer(const HttpRequest& request, const std::optional<Route>& route, const std::string& api) {
    std::lock_guard lock(_mutex);
    const std::optional<ElasticsearchFault> fault = take_fault(api);
    // Returns before any check or store call, so the request changes nothing and even one without
    // credentials gets the fault's reply.
    if (fault && !fault->after_applying) return fault->reply;
    HttpReply reply = answer_held(request, route, api);
    // The store has already handled the request; only its answer is thrown away.
    if (fault) return fault->reply;
    // A fault's reply carries what its test gave it.
    if (!_product_header) reply.headers.erase("X-Elastic-Product");
    return reply;
  }

  // The store's own answer. REQUIRES: _mutex held.
  HttpReply answer_held(const HttpRequest& request, const std::optional<Route>& route, const std::string& api) {
    // The checks below run in a fixed order, and the first to fail decides the status: credentials
    // (401), route (400), content type (406), query parameters, body syntax, privileges, and last
    // the store. A request stopped by one of them leaves the store unchanged.
    const bool ndjson = api == "bulk";
    try {
      const ElasticsearchApiKey* key = nullptr;
      // The loop does not stop at a match, so if two keys share a header the later one counts. A
      // request without the header matches none.
      for (const ElasticsearchApiKey& candidate : _api_keys) {
        if (request.headers.get("authorization") == candidate.authorization) key = &candidate;
      }
      // Each test applies only when its option is set. With both set, the one header must equal
      // the fixed value and also belong to a key; with neither, every request passes.
      if ((_authorization && request.headers.get("authorization") != _authorization) ||
          (!_api_keys.empty() && key == nullptr)) {
        HttpReply reply = reply_json(401, es::Failure{401, "security_exception",
                                                      "missing authentication credentials for REST request [" +
                                                          request.target + "]",
                                                      {{"header", {{"WWW-Authenticate", "Basic realm=\"security\""}}}}}
                                              .body());
        reply.headers.add("WWW-Authenticate", "Basic realm=\"security\" charset=\"UTF-8\"");
        reply.headers.add("WWW-Authenticate", "ApiKey");
        return reply;
      }
      if (!route) {
        return reply_json(400, {{"error", "no handler found for uri [" + request.target + "] and method [" +
                                              request.method + "]"},
                                {"status", 400}});
      }
      // Only a request with a body needs a content type, so a plain GET passes without one.
      if (!request.body.empty() && !json_content_type(request.headers.get("content-type"))) {
        const std::string type = request.headers.get("content-type").value_or("");
        return reply_json(406, {{"error", "Content-Type header [" + type + "] is not supported"}, {"status", 406}});
      }
      es::Call call{api, decode(request.path), route->index, route->id};
      // at() throws std::out_of_range for a name missing from the table, and no handler below is
      // written for that.
      const auto& accepted = accepted_params().at(api);
      for (const auto& [name, value] : request.query) {
        if (!accepted.count(name) && !accepted_everywhere(name)) {
          es::bad_request("request [" + call.path + "] contains unrecognized parameter: [" + name + "]");
        }
        call.params[name] = value;
      }
      if (ndjson) {
        // Read from the raw body because lines() drops the line ends. An empty body counts as
        // terminated.
        call.ndjson_terminated = request.body.empty() || request.body.back() == '\n';
        // One line that does not parse fails the whole request before the store sees any of its
        // items.
        for (const auto& line : lines(request.body)) call.lines.push_back(parse(line));
      } else if (!request.body.empty()) {
        call.body = parse(request.body);
      }
      if (key != nullptr && ndjson) {
        // Each item on its own index's privileges; refused items fail alone.
        es::ScreenedBulk screened = es::screen_bulk(*key, call, _store);
        // With nothing refused, the call goes on to the ordinary path below. Otherwise the store
        // gets only the allowed lines, and the merged answer is a 200 even if every item was
        // refused.
        if (!screened.refused.empty()) {
          // When no line is left the store is not called at all, and null stands for its answer in
          // the merge.
          const Json allowed =
              screened.allowed.lines.empty() ? Json(nullptr) : _store.handle(screened.allowed).body;
          return reply_json(200, es::merged_bulk_answer(screened, allowed));
        }
      } else if (key != nullptr) {
        // Thrown so that it takes the same way out as the store's own failures.
        if (const auto refused = es::refusal_of(*key, call, _store)) throw *refused;
      }
      const es::Answer answer = _store.handle(call);
      // Written from the answer where it is: a search's answer holds every source it returns.
      if (request.method == "HEAD") return reply_json(answer.status, nullptr);
      return reply_json(answer.status, answer.body);
    } catch (const es::Failure& failure) {
      // A HEAD request learns of a failure from the status alone.
      return reply_json(failure.status, request.method == "HEAD" ? Json(nullptr) : failure.body());
    } catch (const Json::exception& e) {
      // A value of a kind the stand-in did not expect where it read the request.
      return reply_json(400, es::Failure{400, "parsing_exception", e.what()}.body());
    } catch (const host::Exception& e) {
      return reply_json(400, es::Failure{400, "illegal_argument_exception", e.message()}.body());
    }
  }

  // The caller and the pending entry share one object, so releasing it here lets go the request
  // that took it. Each hold serves a single request.
  std::shared_ptr<ElasticsearchHold> hold(std::string api, int skip) {
    auto hold = std::make_shared<ElasticsearchHold>();
    std::lock_guard lock(_mutex);
    _holds.push_back({std::move(api), skip, hold});
    return hold;
  }

  // Pending holds are kept in their own list and stay in force.
  void clear_faults() {
    std::lock_guard lock(_mutex);
    _faults.clear();
  }

  void inject_fault(ElasticsearchFault fault) {
    std::lock_guard lock(_mutex);
    _faults.push_back(std::move(fault));
  }

  // Returns copies, which stay valid after the log grows or is cleared. Reading also parses, which
  // changes the log entries; that is why they are mutable.
  std::vector<ElasticsearchRequest> requests(std::optional<std::string_view> api = std::nullopt) const {
    std::lock_guard lock(_mutex);
    std::vector<ElasticsearchRequest> out;
    for (LoggedExchange& exchange : _requests) {
      // Skipped before parsing, so asking for one API leaves the texts of the others unparsed.
      if (api && exchange.request.api != *api) continue;
      exchange.parse();
      out.push_back(exchange.request);
    }
    return out;
  }

  // Both vectors must be emptied together to keep their positions paired. The next number is left
  // alone, which lets log_reply() recognize answers to requests cleared here.
  void clear_requests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
    _request_numbers.clear();
  }

  // Runs `fn` on the store under the lock, turning an error answer into std::runtime_error.
  template <class Fn>
  auto with_store(Fn fn) const {
    // The lock is held while `fn` runs, so `fn` must not call back into a locking method. Results
    // must be values: a pointer into the store would be used after the lock is gone.
    std::lock_guard lock(_mutex);
    try {
      return fn(_store);
    } catch (const es::Failure& failure) {
      throw std::runtime_error(failure.type + ": " + failure.reason);
    }
  }

 private:
  // The non-empty lines of an NDJSON body.
  static std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    // Drops blank lines but keeps the spaces of the others: "{}\n\n{}\n" splits into four pieces,
    // of which two remain.
    for (auto& line : host::py_split(body, "\n")) {
      if (!host::py_strip(line).empty()) out.push_back(std::move(line));
    }
    return out;
  }

  // Gives malformed JSON Elasticsearch's own error type. Other host exceptions pass through to
  // answer_held(), which answers them as illegal_argument_exception.
  static Json parse(const std::string& text) {
    try {
      return host::json_loads(text);
    } catch (const host::ValueError& e) {
      es::fail(400, "x_content_parse_exception", std::string("[1:1] ") + e.message());
    }
  }

  // REQUIRES: _mutex held. Oldest hold first, but a request that only counts down one hold's skip
  // can still be taken by a later one. With two holds on "search", the first with skip 1 and the
  // second with 0, the first search takes the second hold and the next search takes the first.
  std::shared_ptr<ElasticsearchHold> take_hold(const std::string& api) {
    for (auto it = _holds.begin(); it != _holds.end(); ++it) {
      if (it->api != "*" && it->api != api) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      // Copied out first, because erasing the entry destroys it.
      auto hold = it->hold;
      _holds.erase(it);
      return hold;
    }
    return nullptr;
  }

  // REQUIRES: _mutex held. Skips work as in take_hold(). With skip 1 and times 2, the first
  // matching request passes and the second and third get the fault, which is then gone.
  std::optional<ElasticsearchFault> take_fault(const std::string& api) {
    for (auto it = _faults.begin(); it != _faults.end(); ++it) {
      if (it->api != "*" && it->api != api) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      ElasticsearchFault fault = *it;
      // Counted after the match, so a fault with times 0 still replies once. Faults behind the one
      // taken do not count this request.
      if (--it->times <= 0) _faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  // Set at construction.
  const std::optional<std::string> _authorization;
  // Never changes after construction, so answer_held() can keep a pointer to an element.
  const std::vector<ElasticsearchApiKey> _api_keys;
  const bool _product_header;

  // Mutable so that const readers can lock it too.
  mutable std::mutex _mutex;
  // A logged request with its body and answer as texts, parsed once, when the log is first read:
  // a long test sends tens of thousands of requests and reads none of them back.
  struct LoggedExchange {
    ElasticsearchRequest request;  // body and response null until parsed
    std::string reply_text;
    // Tells an empty answer from one not given yet.
    bool replied = false;
    // Separate from the answer's flag, since a request may be read while its answer is still
    // pending.
    bool body_parsed = false;
    bool response_parsed = false;

    // REQUIRES: _mutex held. Repeated calls do no work beyond what is still unparsed.
    void parse() {
      if (!body_parsed) {
        // Lines are parsed one by one, so a malformed line is logged as text beside the parsed
        // ones, although the same line makes the request itself fail.
        if (request.api == "bulk") {
          request.body = Json::array();
          for (const auto& line : lines(request.text)) request.body.push_back(logged_json(line));
        } else {
          request.body = logged_json(request.text);
        }
        body_parsed = true;
      }
      // An answer logged after this read is parsed by the next one.
      if (replied && !response_parsed) {
        request.response = logged_json(reply_text);
        // The parsed form replaces the text, so a long answer is not kept twice.
        reply_text = std::string();
        response_parsed = true;
      }
    }
  };

  // Mutable because const methods also go through with_store(), which hands out a non-const store.
  mutable es::Store _store;                       // guarded by _mutex
  mutable std::vector<LoggedExchange> _requests;  // guarded by _mutex
  // Strictly rising, which log_reply() needs for its binary search.
  std::vector<std::uint64_t> _request_numbers;  // guarded by _mutex; one per logged request
  std::uint64_t _next_request_number = 0;       // guarded by _mutex
  std::vector<ElasticsearchFault> _faults;      // guarded by _mutex
  // A hold waiting for its request; `skip` counts down as matching requests pass.
  struct PendingHold {
    std::string api;
    int skip = 0;
    std::shared_ptr<ElasticsearchHold> hold;
  };
  std::vector<PendingHold> _holds;  // guarded by _mutex
};

ElasticsearchServer::ElasticsearchServer(ElasticsearchServerOptions options)
    : _impl(std::make_shared<Impl>(options)), _http({.tls = options.tls}) {
  // The handler owns a share of the Impl instead of pointing at the server object, and passes it
  // on as `self` for callbacks that outlast the call.
  _http.set_fallback([impl = _impl](const HttpRequest& request) { return impl->handle(request, impl); });
}

// Members are destroyed in reverse order, so the HTTP server goes before this object's share of
// the Impl. Callbacks still holding a share keep the Impl alive beyond that.
ElasticsearchServer::~ElasticsearchServer() = default;

std::string ElasticsearchServer::base_url() const { return _http.base_url(); }

const std::filesystem::path& ElasticsearchServer::certificate_file() const { return _http.certificate_file(); }

std::size_t ElasticsearchServer::connection_count() const { return _http.connection_count(); }

// Built like the server's own failures, product header included. As a fault's reply it keeps that
// header even when the product_header option is false.
HttpReply ElasticsearchServer::error_reply(int status, const std::string& type, const std::string& reason) {
  return reply_json(status, es::Failure{status, type, reason}.body());
}

void ElasticsearchServer::inject_fault(ElasticsearchFault fault) { _impl->inject_fault(std::move(fault)); }

void ElasticsearchServer::match_every_query(const std::string& index, const std::string& id) {
  _impl->with_store([&](es::Store& store) { store.match_every_query(index, id); });
}

void ElasticsearchServer::answer_in_every_mget(const std::string& index, const std::string& id) {
  _impl->with_store([&](es::Store& store) { store.answer_in_every_mget(index, id); });
}

void ElasticsearchServer::clear_faults() { _impl->clear_faults(); }

std::shared_ptr<ElasticsearchHold> ElasticsearchServer::hold(std::string api, int skip) {
  return _impl->hold(std::move(api), skip);
}

std::vector<ElasticsearchRequest> ElasticsearchServer::requests() const { return _impl->requests(); }

std::vector<ElasticsearchRequest> ElasticsearchServer::requests(std::string_view api) const {
  return _impl->requests(api);
}

void ElasticsearchServer::clear_requests() { _impl->clear_requests(); }

void ElasticsearchServer::create_index(const std::string& name, const Json& body) {
  // The values fill es::Call by position: API, path, index, id, parameters, body. No credentials
  // or privileges are checked on this way in.
  _impl->with_store([&](es::Store& store) { return store.handle({"indices.create", "/" + name, name, {}, {}, body}); });
}

void ElasticsearchServer::put_document(const std::string& index, const std::string& id, const Json& source) {
  // The path is given decoded, as answer_held() gives it, so an id with a slash needs no escaping;
  // the index and id are passed separately anyway.
  _impl->with_store(
      [&](es::Store& store) { return store.handle({"index", "/" + index + "/_doc/" + id, index, id, {}, source}); });
}

bool ElasticsearchServer::index_exists(const std::string& name) const {
  return _impl->with_store([&](es::Store& store) { return store.index_exists(name); });
}

std::optional<StoredDocument> ElasticsearchServer::stored(const std::string& index, const std::string& id) const {
  // The return type is spelled out because the two returns have different types.
  return _impl->with_store([&](es::Store& store) -> std::optional<StoredDocument> {
    const es::Document* document = store.document(index, id);
    if (document == nullptr) return std::nullopt;
    // Copied while the lock is held, since the document belongs to the store and a later write may
    // change it.
    return StoredDocument{document->source, document->seq_no, document->primary_term, document->version};
  });
}

std::vector<std::string> ElasticsearchServer::document_ids(const std::string& index) const {
  return _impl->with_store([&](es::Store& store) { return store.document_ids(index); });
}

Json ElasticsearchServer::mappings(const std::string& index) const {
  // with_store() returns by value, so the caller gets a copy that later writes do not touch.
  return _impl->with_store([&](es::Store& store) { return store.mappings(index); });
}

std::size_t ElasticsearchServer::open_point_in_time_count() const {
  return _impl->with_store([&](es::Store& store) { return store.open_point_in_time_count(); });
}

}  // namespace test_support
