/*
 * Answers Cypher-over-HTTP transaction commits from an in-memory graph, so that a client can be
 * driven without a database. A POST is matched against memoised answers, then parsed, logged and
 * checked for credentials; after that it either waits behind a held statement kind or runs.
 * Running works on a copy of the graph that replaces the real one only if no statement fails or
 * meets an injected fault. The HTTP handler and the test-facing methods share one Impl, and its
 * mutex guards the log, faults, holds, graph and memo. Holds and faults must be set before the
 * requests they should affect arrive.
 */
#include "support/neo4j_server.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <openssl/evp.h>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "support/neo4j_statements.hpp"

namespace test_support {

namespace {

using host::Json;

// Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes a
// terminating NUL, hence the extra byte. An 8-byte pair needs 4 * ((8 + 2) / 3) = 12 characters,
// so the buffer holds 13 and is cut back to the returned 12.
std::string basic_credentials(const std::string& user, const std::string& password) {
  const std::string pair = user + ":" + password;
  std::string out(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

HttpReply errors_reply(const std::string& code, const std::string& message, int status = 200) {
  return HttpReply::json({{"results", Json::array()},
                          {"errors", Json::array({{{"code", code}, {"message", message}}})}},
                         status);
}

}  // namespace

// Scans in insertion order and returns a copy of the first node whose "id" property matches; nodes
// without that property are skipped.
std::optional<Neo4jNode> Neo4jGraph::node(const std::string& id) const {
  for (const Neo4jNode& n : nodes)
    if (n.properties.contains("id") && n.properties["id"] == id) return n;
  return std::nullopt;
}

std::vector<Neo4jRelationship> Neo4jGraph::relationships_between(const std::string& source_id, const std::string& type,
                                                                 const std::string& target_id) const {
  // Relationships store element ids while callers pass "id" properties, so each end is translated
  // here. An end with no node, or a node without "id", gives null, which equals no string and so
  // never matches.
  auto id_of = [&](const std::string& element_id) -> Json {
    for (const Neo4jNode& n : nodes)
      if (n.element_id == element_id) return n.properties.contains("id") ? n.properties["id"] : Json(nullptr);
    return nullptr;
  };
  std::vector<Neo4jRelationship> found;
  for (const Neo4jRelationship& r : relationships)
    if (r.type == type && id_of(r.start) == source_id && id_of(r.end) == target_id) found.push_back(r);
  return found;
}

class Neo4jServer::Impl {
 public:
  explicit Impl(Neo4jServerOptions options) : _authorization(basic_credentials(options.user, options.password)) {}

  HttpReply handle(const HttpRequest& request) {
    // Tried before parsing, so a repeated read costs a map lookup instead of a JSON parse and a
    // graph copy.
    if (auto memoised = memoised_answer(request)) return std::move(*memoised);
    Neo4jRequest logged{.method = request.method, .path = request.path, .headers = request.headers};
    Json body;
    bool readable = true;
    try {
      body = request.json();
    } catch (const host::Exception&) {
      // An unreadable body is still logged, with no statements, before it is refused below.
      readable = false;
    }
    if (readable && body.is_object() && body.contains("statements") && body["statements"].is_array()) {
      for (const Json& s : body["statements"]) {
        Neo4jStatement statement;
        if (s.is_object() && s.contains("statement") && s["statement"].is_string())
          statement.text = s["statement"].get<std::string>();
        statement.parameters = s.is_object() && s.contains("parameters") ? s["parameters"] : Json::object();
        statement.kind = neo4j::recognise(statement.text);
        logged.statements.push_back(std::move(statement));
      }
    }
    std::unique_lock lock(_mutex);
    // Logged ahead of the credential and format checks, so requests() also shows refused requests.
    // A copy is stored because `logged` is still needed to run or defer the request.
    _requests.push_back(logged);

    // Credentials are checked before the body's shape: a malformed body with wrong credentials
    // answers 401, not 400.
    if (request.headers.get("authorization") != _authorization) {
      HttpReply reply = errors_reply("Neo.ClientError.Security.Unauthorized", "Invalid username or password.", 401);
      reply.headers.add("WWW-Authenticate", "Basic realm=\"Neo4j\"");
      return reply;
    }
    if (!readable || !body.is_object() || !body.contains("statements") || !body["statements"].is_array())
      return errors_reply("Neo.ClientError.Request.InvalidFormat", "Unable to deserialize request", 400);

    // A request holding a statement of a held kind waits for its ticket; it runs at release.
    for (const Neo4jStatement& statement : logged.statements) {
      if (!_held.contains(statement.kind)) continue;
      const std::string kind = statement.kind;
      // The ticket is shared by the gate's queue and the deferred reply: release() sets it and
      // drops it from the queue, while the reply still reads its own reference.
      auto ticket = std::make_shared<bool>(false);
      _gates[kind].push_back(ticket);
      // Taken after the push, so the peak includes this request.
      _max_waiting[kind] = std::max(_max_waiting[kind], _gates[kind].size());
      // Only the first held kind found makes the request wait; once released, the whole request
      // runs, even if a later statement is of another held kind. Its reply is not memoised.
      return HttpReply::deferred([this, ticket, logged](HttpReply& reply) {
        // Evaluated after handle() has returned and given up its lock, so the mutex is taken
        // again, both to read the ticket and to run the statements.
        std::unique_lock lock(_mutex);
        if (!*ticket) return false;
        reply = execute(logged);
        return true;
      });
    }
    bool ran = false;
    HttpReply reply = execute(logged, &ran);
    // `ran` is needed besides memoisable(): a fault spent on its last use no longer counts as
    // pending, and its error reply would otherwise be stored as the answer to this body.
    if (_memoising && ran && memoisable(logged)) _memo[request.body] = {logged, reply};
    return reply;
  }

  // REQUIRES: _mutex is held.
  bool answers_as_usual() const {
    return !_held.empty() || std::any_of(_faults.begin(), _faults.end(), [](const Neo4jFault& f) { return f.times > 0; });
  }

  // REQUIRES: _mutex is held.
  bool memoisable(const Neo4jRequest& request) const {
    if (answers_as_usual()) return false;
    return std::all_of(request.statements.begin(), request.statements.end(),
                       [](const Neo4jStatement& s) { return neo4j::reads_only(s.kind); });
  }

  // Steps aside while any kind is held or any fault is pending, because a memoised answer would
  // neither wait nor count down a fault. A hit is still logged, with the headers of the present
  // request rather than those of the first one.
  std::optional<HttpReply> memoised_answer(const HttpRequest& request) {
    std::lock_guard lock(_mutex);
    if (!_memoising || answers_as_usual() || request.headers.get("authorization") != _authorization)
      return std::nullopt;
    const auto found = _memo.find(request.body);
    if (found == _memo.end()) return std::nullopt;
    Neo4jRequest logged = found->second.request;
    logged.headers = request.headers;
    _requests.push_back(std::move(logged));
    return found->second.reply;
  }

  // REQUIRES: _mutex is held.
  // `ran` tells whether every statement ran.
  HttpReply execute(const Neo4jRequest& request, bool* ran = nullptr) {
    // All or nothing: the statements run on a copy that replaces the graph only on success.
    neo4j::GraphState work = _state;
    Json results = Json::array();
    for (const Neo4jStatement& statement : request.statements) {
      // Looked up before the statement runs. A fault ends the request: `work` is dropped, so
      // writes of earlier statements are lost even though the error body lists their results.
      if (auto fault = take_fault(statement.kind)) {
        if (fault->reply) return *fault->reply;
        return HttpReply::json({{"results", results},
                                {"errors", Json::array({{{"code", fault->code}, {"message", fault->message}}})}});
      }
      try {
        results.push_back(neo4j::run(work, statement.kind, statement.text, statement.parameters));
      } catch (const neo4j::StatementError& e) {
        return HttpReply::json(
            {{"results", results}, {"errors", Json::array({{{"code", e.code}, {"message", e.message}}})}});
      } catch (const std::exception& e) {
        // A value of a shape the stand-in does not expect: refused, as a type error.
        return HttpReply::json({{"results", results},
                                {"errors", Json::array({{{"code", "Neo.ClientError.Statement.TypeError"},
                                                         {"message", e.what()}}})}});
      }
    }
    _state = std::move(work);
    // A committed write may change what any memoised read would return, so the whole memo goes.
    // Failed requests return earlier and leave both graph and memo as they were.
    if (!std::all_of(request.statements.begin(), request.statements.end(),
                     [](const Neo4jStatement& s) { return neo4j::reads_only(s.kind); }))
      _memo.clear();
    if (ran != nullptr) *ran = true;
    return HttpReply::json({{"results", std::move(results)}, {"errors", Json::array()}});
  }

  // REQUIRES: _mutex is held.
  std::optional<Neo4jFault> take_fault(const std::string& kind) {
    // Faults are consulted in the order they were added, and the first unspent one of the kind
    // decides alone. With skip 1 and times 2, the first statement passes, the next two fail and
    // later ones pass. A second fault of that kind starts counting its own skip only once the
    // first is spent.
    for (Neo4jFault& fault : _faults) {
      if (fault.kind != kind || fault.times <= 0) continue;
      if (fault.skip > 0) {
        --fault.skip;
        return std::nullopt;
      }
      --fault.times;
      return fault;
    }
    return std::nullopt;
  }

  // Lets the oldest waiting requests go first. A count above the queue's length is not carried
  // over to requests that arrive later. The caller must hold _mutex.
  void release(const std::string& kind, std::size_t count) {
    auto& queue = _gates[kind];
    while (count-- > 0 && !queue.empty()) {
      *queue.front() = true;
      queue.pop_front();
    }
  }

  mutable std::mutex _mutex;
  const std::string _authorization;
  std::vector<Neo4jRequest> _requests;
  std::vector<Neo4jFault> _faults;
  std::set<std::string> _held;
  // Tickets of the requests now waiting, by kind, oldest first.
  std::map<std::string, std::deque<std::shared_ptr<bool>>> _gates;
  // Highest queue length seen per kind; releasing requests does not lower it.
  std::map<std::string, std::size_t> _max_waiting;
  neo4j::GraphState _state;
  struct Memoised {
    Neo4jRequest request;
    HttpReply reply;
  };
  bool _memoising = false;
  std::map<std::string, Memoised> _memo;  // by request body
};

Neo4jServer::Neo4jServer(Neo4jServerOptions options)
    : _impl(std::make_shared<Impl>(options)), _http({.tls = options.tls}) {
  // The route captures its own shared reference to Impl instead of `this`, so the state lives at
  // least as long as the handler.
  auto impl = _impl;
  _http.route("POST", "/db/neo4j/tx/commit", [impl](const HttpRequest& request) { return impl->handle(request); });
  // Any other method or path ends here without touching Impl, so it does not appear in requests().
  _http.set_fallback([](const HttpRequest&) {
    return errors_reply("Neo.ClientError.Request.Invalid", "Not Found", 404);
  });
}

Neo4jServer::~Neo4jServer() = default;

std::string Neo4jServer::base_url() const { return _http.base_url(); }
const std::filesystem::path& Neo4jServer::certificate_file() const { return _http.certificate_file(); }

std::string Neo4jServer::known_text(const std::string& kind, int depth) { return neo4j::text_of(kind, depth); }
std::vector<std::string> Neo4jServer::client_kinds() { return neo4j::client_kinds(); }

std::vector<Neo4jRequest> Neo4jServer::requests() const {
  std::lock_guard lock(_impl->_mutex);
  return _impl->_requests;
}

std::vector<Neo4jStatement> Neo4jServer::statements() const {
  std::vector<Neo4jStatement> all;
  // requests() returns a copy, so moving statements out of it leaves the log intact.
  for (Neo4jRequest& request : requests())
    for (Neo4jStatement& statement : request.statements) all.push_back(std::move(statement));
  return all;
}

std::vector<std::string> Neo4jServer::statement_kinds() const {
  std::vector<std::string> kinds;
  for (const Neo4jStatement& statement : statements()) kinds.push_back(statement.kind);
  return kinds;
}

void Neo4jServer::clear_requests() {
  std::lock_guard lock(_impl->_mutex);
  _impl->_requests.clear();
}

void Neo4jServer::inject_fault(Neo4jFault fault) {
  std::lock_guard lock(_impl->_mutex);
  _impl->_faults.push_back(std::move(fault));
}

// Affects requests that arrive from now on; a request already running or answered is not touched.
void Neo4jServer::hold(const std::string& kind) {
  std::lock_guard lock(_impl->_mutex);
  _impl->_held.insert(kind);
}

void Neo4jServer::release(const std::string& kind, std::size_t count) {
  std::lock_guard lock(_impl->_mutex);
  _impl->release(kind, count);
}

// The hold is lifted and the queue emptied under one lock, so no request can join the queue in
// between and be left waiting.
void Neo4jServer::open(const std::string& kind) {
  std::lock_guard lock(_impl->_mutex);
  _impl->_held.erase(kind);
  _impl->release(kind, _impl->_gates[kind].size());
}

std::size_t Neo4jServer::waiting(const std::string& kind) const {
  std::lock_guard lock(_impl->_mutex);
  auto it = _impl->_gates.find(kind);
  return it == _impl->_gates.end() ? 0 : it->second.size();
}

std::size_t Neo4jServer::max_waiting(const std::string& kind) const {
  std::lock_guard lock(_impl->_mutex);
  auto it = _impl->_max_waiting.find(kind);
  return it == _impl->_max_waiting.end() ? 0 : it->second;
}

// `kind` is taken by value because the coroutine uses it after suspending, when a caller's
// temporary could be gone. The count is checked before the deadline, so a zero limit still
// succeeds if enough requests already wait. The mutex is held only inside waiting(), never across
// the sleep.
host::Task<void> Neo4jServer::wait_for_waiting(std::string kind, std::size_t count,
                                               std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (waiting(kind) < count) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw host::TimeoutError("fewer than " + std::to_string(count) + " requests waiting at " + kind);
    co_await host::sleep(std::chrono::milliseconds(1));
  }
}

// Turning this off keeps the stored answers. They stay valid for a later turn-on, because graph
// changes clear the memo whether or not memoising is on.
void Neo4jServer::memoise_reads(bool on) {
  std::lock_guard lock(_impl->_mutex);
  _impl->_memoising = on;
}

// Changes the graph without going through execute(), so it has to clear the memo itself.
std::string Neo4jServer::add_node(Json properties) {
  std::lock_guard lock(_impl->_mutex);
  _impl->_memo.clear();
  Neo4jNode node{.element_id = _impl->_state.new_element_id("4"), .properties = std::move(properties)};
  _impl->_state.graph.nodes.push_back(node);
  return node.element_id;
}

// The ends are element ids, as add_node() returns them, not "id" properties. They are stored
// without being looked up.
std::string Neo4jServer::add_relationship(const std::string& start_element_id, std::string type,
                                          const std::string& end_element_id, Json properties) {
  std::lock_guard lock(_impl->_mutex);
  _impl->_memo.clear();
  Neo4jRelationship r{.element_id = _impl->_state.new_element_id("5"), .type = std::move(type),
                      .start = start_element_id, .end = end_element_id, .properties = std::move(properties)};
  _impl->_state.graph.relationships.push_back(r);
  return r.element_id;
}

Neo4jGraph Neo4jServer::snapshot() const {
  std::lock_guard lock(_impl->_mutex);
  return _impl->_state.graph;
}

// Empties only the graph: the rest of _state, the request log, faults and holds remain.
void Neo4jServer::clear_graph() {
  std::lock_guard lock(_impl->_mutex);
  _impl->_memo.clear();
  _impl->_state.graph = {};
}

}  // namespace test_support
