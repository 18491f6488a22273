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
constexpr const char* SEED_INDEXES_COLUMN = "seed_indexes";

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
  return host::json_dumps(value, {.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS});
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

// One statement's rows, each a mapping of its columns in order.
using Rows = std::vector<host::Json>;

constexpr std::size_t NO_COLUMN = static_cast<std::size_t>(-1);

// A result's column names, checked once before any row is read.
struct Columns {
  std::vector<std::string> names;
  // No name comes twice, so a row's values go into its mapping without a look-up.
  bool distinct = true;

  std::size_t index_of(std::string_view name) const {
    const auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? NO_COLUMN : static_cast<std::size_t>(found - names.begin());
  }
};

Columns read_columns(const host::Json& result) {
  const host::Json& columns = host::require_array(host::json_member(result, "columns", "Neo4j result"),
                                                  "Neo4j result['columns']");
  Columns read;
  read.names.reserve(columns.size());
  for (const host::Json& column : columns) {
    std::string name = host::json_as<std::string>(column, "Neo4j column name");
    read.distinct = read.distinct && read.index_of(name) == NO_COLUMN;
    read.names.push_back(std::move(name));
  }
  return read;
}

// The values of each data entry of `result`, checked against the columns.
template <class Each>
void for_each_row(host::Json& result, const Columns& columns, Each each) {
  host::Json& data = host::require_array(host::json_member(result, "data", "Neo4j result"), "Neo4j result['data']");
  for (host::Json& entry : data) {
    host::Json& values = host::require_array(host::json_member(entry, "row", "Neo4j data entry"),
                                             "Neo4j data entry['row']");
    if (values.size() != columns.names.size())
      throw host::ValueError("Neo4j answer has a row of " + std::to_string(values.size()) + " values for " +
                             std::to_string(columns.names.size()) + " columns");
    each(values);
  }
}

// The mapping of a row's columns, but `left_out`, to its values, moved out of `values`.
host::Json row_mapping(const Columns& columns, host::Json& values, std::size_t left_out = NO_COLUMN) {
  host::Json row = host::Json::object();
  if (!columns.distinct) {
    for (std::size_t i = 0; i < columns.names.size(); ++i)
      if (i != left_out) row[columns.names[i]] = std::move(values[i]);
    return row;
  }
  auto& entries = row.get_ref<host::Json::object_t&>();
  entries.reserve(columns.names.size());
  for (std::size_t i = 0; i < columns.names.size(); ++i)
    if (i != left_out) entries.emplace_back(columns.names[i], std::move(values[i]));
  return row;
}

// Moves the values out of `result`, which the caller owns and drops afterwards.
Rows read_rows(host::Json& result) {
  const Columns columns = read_columns(result);
  Rows rows;
  for_each_row(result, columns, [&](host::Json& values) { rows.push_back(row_mapping(columns, values)); });
  return rows;
}

// Keeps each row of a traversal statement once in `records`, as the mapping of its other
// columns, and lists its index under every seed its "seed_indexes" names (once per seed).
// Moves the values out of `result`, as read_rows() does.
void split_by_seed(host::Json& result, std::vector<host::Json>& records,
                   std::vector<std::vector<std::size_t>>& of_seed) {
  const Columns columns = read_columns(result);
  const std::size_t seed_column = columns.index_of(SEED_INDEXES_COLUMN);
  for_each_row(result, columns, [&](host::Json& values) {
    if (seed_column == NO_COLUMN || !values[seed_column].is_array())
      throw host::ValueError("Neo4j traversal row names no seed of the request: " +
                             (seed_column == NO_COLUMN ? std::string("no seed_indexes") : values[seed_column].dump()));
    for (const host::Json& index : values[seed_column]) {
      if (!index.is_number_integer() || index.get<long long>() < 0 ||
          index.get<long long>() >= static_cast<long long>(of_seed.size()))
        throw host::ValueError("Neo4j traversal row names no seed of the request: " + index.dump());
      std::vector<std::size_t>& listed = of_seed[static_cast<std::size_t>(index.get<long long>())];
      if (listed.empty() || listed.back() != records.size()) listed.push_back(records.size());
    }
    records.push_back(row_mapping(columns, values, seed_column));
  });
}

}  // namespace

struct Neo4jGraphDataStore::Impl {
  Impl(Neo4jGraphDataStoreOptions given, ResolvedNeo4jUri resolved)
      : options(std::move(given)),
        base_url(std::move(resolved.base_url)),
        client({.base_url = base_url,
                .headers = {{"Authorization", "Basic " + base64(options.user + ":" + options.password)},
                            {"Accept", "application/json"}},
                .timeout = options.timeout,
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
    co_await acquire();
    std::exception_ptr failure;
    http::Response response;
    try {
      http::RequestOptions request{.content = std::move(body)};
      request.headers.add("Content-Type", "application/json");
      response = co_await client.post(COMMIT_PATH, std::move(request));
    } catch (...) {
      failure = std::current_exception();
    }
    release();
    if (failure) std::rethrow_exception(failure);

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
    host::Json& answered = host::require_array(host::json_member(answer, "results", "Neo4j answer"),
                                               "Neo4j answer['results']");
    if (answered.size() != count)
      throw host::ValueError("Neo4j answer has " + std::to_string(answered.size()) + " results for " +
                             std::to_string(count) + " statements");
    std::vector<host::Json> results;
    results.reserve(answered.size());
    for (host::Json& result : answered) results.push_back(std::move(result));
    co_return results;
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
  co_return read_rows(results.front());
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
  auto results = co_await impl->commit_text(body.with_seeds(neo4j_json_text(seed_list)), body.heads.size());
  split_by_seed(results.at(0), found.nodes, found.nodes_of_seed);
  if (depth > 0) split_by_seed(results.at(1), found.relationships, found.relationships_of_seed);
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
const std::string& Neo4jGraphDataStore::user() const noexcept { return _impl->options.user; }
int Neo4jGraphDataStore::max_connection_pool_size() const noexcept {
  return _impl->options.max_connection_pool_size;
}

}  // namespace vesk_datastore
