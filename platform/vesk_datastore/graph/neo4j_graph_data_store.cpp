#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "host/errors.hpp"
#include "host/json_fields.hpp"
#include "host/pyjson.hpp"
#include "host/sync.hpp"
#include "http/client.hpp"
#include "vesk_datastore/graph/neo4j_answer.hpp"
#include "vesk_datastore/graph/neo4j_errors.hpp"
#include "vesk_datastore/graph/neo4j_uri.hpp"

namespace vesk_datastore {

namespace {

constexpr const char* COMMIT_PATH = "db/neo4j/tx/commit";

// Values travel only as parameters. A missing endpoint is merged with its id alone.
constexpr const char* UPSERT_NODE_STATEMENT = "MERGE (n {id: $id}) SET n += $properties";
constexpr const char* UPSERT_RELATIONSHIP_STATEMENT =
    "MERGE (a {id: $source_id})\n"
    "MERGE (b {id: $target_id})\n"
    "MERGE (a)-[r:$($type)]->(b)\n"
    "SET r += $properties";

// The depth is the one value written into a text: Cypher takes no parameter for a
// variable-length bound. Every seed of a request is traversed by the same two statements; a
// record comes back once, with the indexes in $seeds of the seeds that reach it, so several
// seeds cost one round trip and no record travels twice. Once the traversal also follows
// relationships, a node that has one is read only for its name (the relationships are what
// the caller turns into facts), so it comes back with its "id" and "name" alone; an unlinked
// node, the only kind a traversal without relationships finds, comes back whole.
std::string traverse_head(const std::string& path, const char* record) {
  return "UNWIND range(0, size($seeds) - 1) AS seed_index\n"
         "MATCH (seed)\n"
         "WHERE all(key IN keys($seeds[seed_index]) WHERE seed[key] = $seeds[seed_index][key])\n"
         "MATCH " + path + "\n" +
         (std::string(record) == "r" ? "UNWIND path_relationships AS r\n" : "") +
         "WITH DISTINCT " + record + ", seed_index\n";
}

std::string traverse_nodes_statement(int depth) {
  const std::string head = traverse_head("(seed)-[*0.." + std::to_string(depth) + "]-(n)", "n");
  if (depth == 0)
    return head + "RETURN elementId(n) AS id, properties(n) AS properties, collect(seed_index) AS seed_indexes";
  return head +
         "RETURN elementId(n) AS id,\n"
         "    CASE WHEN EXISTS { (n)--() } THEN n {.id, .name} ELSE properties(n) END AS properties,\n"
         "    collect(seed_index) AS seed_indexes";
}

std::string traverse_relationships_statement(int depth) {
  return traverse_head("(seed)-[path_relationships*1.." + std::to_string(depth) + "]-()", "r") +
         "RETURN elementId(r) AS id, type(r) AS type, properties(r) AS properties,\n"
         "    elementId(startNode(r)) AS start_node, elementId(endNode(r)) AS end_node,\n"
         "    collect(seed_index) AS seed_indexes";
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

struct Statement {
  std::string text;
  host::Json parameters;
};

std::string neo4j_json_text(const host::Json& value) {
  return host::json_dumps(value, {.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS, .allow_nan = false});
}

// A traversal request's body around its seed list, written once per depth: each statement
// entry up to its "seeds" parameter, and what closes the entry (and the body, after the last).
struct TraversalBody {
  std::vector<std::string> heads;  // one per statement
  std::vector<std::string> tails;

  static TraversalBody for_depth(int depth) {
    std::vector<std::string> texts{traverse_nodes_statement(depth)};
    // Zero hops reach no relationship, and "*1..0" is no range Cypher accepts.
    if (depth > 0) texts.push_back(traverse_relationships_statement(depth));
    TraversalBody body;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      body.heads.push_back((i == 0 ? R"({"statements":[{"statement":)" : R"({"statement":)") + neo4j_json_text(texts[i]) +
                           R"(,"parameters":{"seeds":)");
      body.tails.push_back(i + 1 == texts.size() ? R"(},"resultDataContents":["row"]}]})"
                                                 : R"(},"resultDataContents":["row"]},)");
    }
    return body;
  }

  std::string with_seeds(const std::string& seeds) const {
    std::size_t size = 0;
    for (std::size_t i = 0; i < heads.size(); ++i) size += heads[i].size() + seeds.size() + tails[i].size();
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < heads.size(); ++i) text.append(heads[i]).append(seeds).append(tails[i]);
    return text;
  }
};

}  // namespace

struct Neo4jGraphDataStore::Impl {
  Impl(Neo4jGraphDataStoreOptions given, ResolvedNeo4jUri resolved)
      : options(std::move(given)),
        base_url(std::move(resolved.base_url)),
        client({.base_url = base_url,
                .headers = {{"Authorization", "Basic " + base64(options.user + ":" + options.password)},
                            {"Accept", "application/json"}},
                .timeout = options.timeout,
                .total_timeout = options.timeout,
                .verify = resolved.verify,
                .ca_file = options.ca_file,
                .max_idle_per_origin = static_cast<std::size_t>(options.max_connection_pool_size)}) {}

  // Waits for one of the pool's slots. A waiter is handed its slot by release(), so nobody
  // can overtake an earlier caller.
  host::Task<void> acquire() {
    if (in_flight < options.max_connection_pool_size && waiters.empty()) {
      ++in_flight;
      co_return;
    }
    auto turn = std::make_shared<host::Event>();
    waiters.push_back(turn);
    std::exception_ptr failure;
    try {
      co_await turn->wait();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancelled: leave the queue, or pass on a slot handed over meanwhile.
      if (turn->is_set()) {
        release();
      } else {
        std::erase(waiters, turn);
      }
      std::rethrow_exception(failure);
    }
  }

  void release() {
    if (!waiters.empty()) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      next->set();  // the slot passes straight to the next waiter
      return;
    }
    --in_flight;
  }

  // Sends the statements as one transaction and returns each one's result, {"columns": [...],
  // "data": [...]}, in order.
  host::Task<std::vector<host::Json>> commit(std::vector<Statement> statements) {
    host::Json body_statements = host::Json::array();
    for (Statement& statement : statements) {
      body_statements.push_back({{"statement", std::move(statement.text)},
                                 {"parameters", std::move(statement.parameters)},
                                 {"resultDataContents", {"row"}}});
    }
    const std::size_t count = statements.size();
    co_return co_await commit_text(neo4j_json_text({{"statements", std::move(body_statements)}}), count);
  }

  // commit() of a body already written as JSON text, holding `count` statements.
  host::Task<std::vector<host::Json>> commit_text(std::string body, std::size_t count) {
    http::Response response = co_await post(std::move(body));
    host::Json answer = checked_answer(response);
    co_return detail::answer_results(answer, count);
  }

  // The answer to a body already written as JSON text, as the server sent it.
  // NOTE: the request is made in a plain function: its options in this frame would take it
  // past the size the loop's frame cache keeps (about 1 KB), and every statement would pay an
  // aligned allocation.
  host::Task<http::Response> post(std::string body) {
    co_await acquire();
    std::exception_ptr failure;
    http::Response response;
    try {
      host::Task<http::Response> posting = start_post(std::move(body));
      response = co_await std::move(posting);
    } catch (...) {
      failure = std::current_exception();
    }
    release();
    if (failure) std::rethrow_exception(failure);
    co_return response;
  }

  [[gnu::noinline]] host::Task<http::Response> start_post(std::string body) {
    http::RequestOptions request{.content = std::move(body)};
    request.headers.add("Content-Type", "application/json");
    return client.post(COMMIT_PATH, std::move(request));
  }

  // The parsed answer, once neither its "errors" nor its status tell of a failure.
  static host::Json checked_answer(const http::Response& response) {
    // Neo4j reports refused statements (and, with 401, bad credentials) in "errors".
    host::Json answer;
    try {
      answer = response.json();
    } catch (const host::ValueError&) {
      response.raise_for_status();
      throw;
    }
    const host::Json* errors = answer.is_object() ? host::json_find(answer, "errors", "Neo4j answer") : nullptr;
    if (errors != nullptr && errors->is_array() && !errors->empty()) raise_neo4j_error(*errors);
    response.raise_for_status();
    return answer;
  }

  // Set at construction.
  const Neo4jGraphDataStoreOptions options;
  const std::string base_url;
  // Loop thread only.
  http::AsyncClient client;
  int in_flight = 0;
  std::deque<std::shared_ptr<host::Event>> waiters;
  bool closed = false;
  // The body of the depth traversed last: callers keep to one depth, and a body kept for every
  // depth ever asked for would grow without bound.
  int traversal_depth = -1;
  TraversalBody traversal_body_text;

  // Valid until the next call.
  const TraversalBody& traversal_body(int depth) {
    if (depth != traversal_depth) {
      traversal_body_text = TraversalBody::for_depth(depth);
      traversal_depth = depth;
    }
    return traversal_body_text;
  }
};

namespace {

ResolvedNeo4jUri checked_uri(const Neo4jGraphDataStoreOptions& options) {
  if (options.max_connection_pool_size < 1)
    throw host::ValueError("max_connection_pool_size must be at least 1");
  return resolve_neo4j_uri(options.uri);
}

}  // namespace

Neo4jGraphDataStore::Neo4jGraphDataStore(Neo4jGraphDataStoreOptions options) {
  ResolvedNeo4jUri resolved = checked_uri(options);
  _impl = std::make_shared<Impl>(std::move(options), std::move(resolved));
}

Neo4jGraphDataStore::~Neo4jGraphDataStore() = default;

host::Task<std::vector<host::Json>> Neo4jGraphDataStore::query(std::string query, host::Json parameters) {
  if (parameters.is_null()) parameters = host::Json::object();
  if (!parameters.is_object()) throw host::TypeError("query parameters must be a mapping");
  auto impl = _impl;
  std::vector<Statement> statements;
  statements.push_back({std::move(query), std::move(parameters)});
  auto results = co_await impl->commit(std::move(statements));
  co_return detail::read_rows(results.front());
}

host::Task<void> Neo4jGraphDataStore::upsert_node(vesk_core::Node node) {
  auto impl = _impl;
  std::vector<Statement> statements;
  statements.push_back({UPSERT_NODE_STATEMENT, {{"id", std::move(node.id)}, {"properties", std::move(node.metadata)}}});
  co_await impl->commit(std::move(statements));
}

host::Task<void> Neo4jGraphDataStore::upsert_relationship(vesk_core::Edge edge) {
  auto impl = _impl;
  std::vector<Statement> statements;
  statements.push_back({UPSERT_RELATIONSHIP_STATEMENT,
                        {{"source_id", std::move(edge.source_id)},
                         {"target_id", std::move(edge.target_id)},
                         {"type", std::move(edge.type)},
                         {"properties", std::move(edge.metadata)}}});
  co_await impl->commit(std::move(statements));
}

host::Task<GraphTraversal> Neo4jGraphDataStore::traverse_graph(host::Json node_properties, int depth) {
  std::vector<host::Json> seeds;
  seeds.push_back(std::move(node_properties));
  SeedTraversals found = co_await traverse_graphs(std::move(seeds), depth);
  GraphTraversal traversal;
  for (std::size_t index : found.nodes_of_seed.front()) traversal.nodes.push_back(std::move(found.nodes[index]));
  for (std::size_t index : found.relationships_of_seed.front())
    traversal.relationships.push_back(std::move(found.relationships[index]));
  co_return traversal;
}

host::Task<SeedTraversals> Neo4jGraphDataStore::traverse_graphs(std::vector<host::Json> seeds, int depth) {
  if (depth < 0) throw host::ValueError("depth must not be negative");
  host::Json seed_list = host::Json::array();
  for (host::Json& seed : seeds) {
    if (seed.is_null()) seed = host::Json::object();
    if (!seed.is_object()) throw host::TypeError("node_properties must be a mapping");
    seed_list.push_back(std::move(seed));
  }
  SeedTraversals found{.nodes_of_seed = std::vector<std::vector<std::size_t>>(seed_list.size()),
                       .relationships_of_seed = std::vector<std::vector<std::size_t>>(seed_list.size())};
  if (seed_list.empty()) co_return found;
  auto impl = _impl;
  const TraversalBody& body = impl->traversal_body(depth);
  const std::size_t count = body.heads.size();
  const http::Response response = co_await impl->post(body.with_seeds(neo4j_json_text(seed_list)));
  // The records straight from the text when it has the plain shape of a success; the general
  // reader, with its errors, otherwise.
  if (response.is_success() && detail::read_traversal_answer_in_one_pass(response.text, found, count)) co_return found;
  host::Json answer = Impl::checked_answer(response);
  std::vector<host::Json> results = detail::answer_results(answer, count);
  detail::read_traversal_results(results, found);
  co_return found;
}

host::Task<void> Neo4jGraphDataStore::close() {
  if (!_impl->closed) {
    _impl->closed = true;
    _impl->client.close_idle_connections();
  }
  co_return;
}

const std::string& Neo4jGraphDataStore::uri() const noexcept { return _impl->options.uri; }
const std::string& Neo4jGraphDataStore::base_url() const noexcept { return _impl->base_url; }

std::string Neo4jGraphDataStore::endpoint() const {
  std::string_view rest = _impl->base_url;
  const bool secure = rest.starts_with("https://");
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  std::string authority(rest.substr(0, rest.find('/')));
  // A port closes the authority (the resolved base holds no user part; "]" ends an IPv6 host).
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos)
    authority += secure ? ":443" : ":80";
  return authority;
}
const std::string& Neo4jGraphDataStore::user() const noexcept { return _impl->options.user; }
int Neo4jGraphDataStore::max_connection_pool_size() const noexcept {
  return _impl->options.max_connection_pool_size;
}

}  // namespace vesk_datastore
