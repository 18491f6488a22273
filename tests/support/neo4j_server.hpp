// Neo4jServer: a stand-in Neo4j HTTP endpoint on loopback, over an in-memory property graph,
// for tests of the Neo4j graph store and of the knowledge client's queries.
//
//   test_support::Neo4jServer neo4j;                         // user "neo4j", password "secret"
//   vesk_datastore::Neo4jGraphDataStore store({.uri = neo4j.base_url(), .user = "neo4j",
//                                               .password = "secret"});
//   co_await store.upsert_node(vesk_core::Node{.id = "a"});
//   EXPECT_EQ(neo4j.statements().at(0).kind, "upsert_node");
//   EXPECT_EQ(neo4j.snapshot().node("a")->properties["id"], "a");
//
// It answers POST /db/neo4j/tx/commit only. Each statement's text must equal, byte for byte,
// one of the texts it knows: the graph store's four (node upsert, relationship upsert, the
// two traversal texts for any depth) and the knowledge client's ten (four templates, a plain
// and an app-scoped variant each, and the two owned upserts, which append an owner to a
// record's owner lists only when absent, the node's first renaming a node of the same owner
// stored under the id's earlier form; the detaches filter an owner out of the lists and
// delete what is left without owners). Any other text is refused with
// Neo.ClientError.Statement.SyntaxError, so a drifted text fails loudly. A known statement
// runs on the graph as Neo4j would: a missing property reads null and compares as unknown,
// SET of null removes a property, several relationships of one type may join two nodes, a
// mapping, a list holding null or a list mixing kinds is refused as a property value
// (Neo.ClientError.Statement.TypeError), a parameter the text uses but the request lacks is
// refused (Neo.ClientError.Statement.ParameterMissing). A request runs all-or-nothing: when
// one statement fails, nothing of it stays and the answer carries the error in "errors"
// with status 200. A wrong or missing password gets Neo4j's 401 answer.
//
// Tests can seed the graph, inject an error (or any raw answer) for a statement kind, hold every request that
// holds a statement of some kind at a gate until they release it (the statements run at
// release), read the request log and take a snapshot of the graph. Benchmarks can have read
// answers memoised, so that the graph side answers as fast as a loopback server can.
//
// NOTE: thread-safe; requests run on the server's thread, one at a time, and gated requests
// wait there without blocking the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "http/errors.hpp"
#include "support/http_server.hpp"

namespace test_support {

struct Neo4jServerOptions {
  bool tls = false;
  std::string user = "neo4j";
  std::string password = "secret";
};

// One statement as received, with the kind its text was recognised as ("upsert_node",
// "traverse_nodes", "fetch_contribution_nodes_with_app_id", ...; "unknown" for any other text).
struct Neo4jStatement {
  std::string kind;
  std::string text;
  host::Json parameters;
};

struct Neo4jRequest {
  std::string method;
  std::string path;
  http::Headers headers;
  std::vector<Neo4jStatement> statements;
};

// An error answered in place of running a statement of `kind`: Neo4j's error entry with
// `code` and `message`, or, when `reply` is set, that reply to the whole request as it is (a
// raw body of any shape, a closed connection).
struct Neo4jFault {
  std::string kind;
  std::string code = "Neo.TransientError.Transaction.DeadlockDetected";
  std::string message = "injected";
  std::optional<HttpReply> reply;
  int skip = 0;   // matching statements let through first
  int times = 1;  // matching statements that fail
};

struct Neo4jNode {
  std::string element_id;
  host::Json properties = host::Json::object();
};

struct Neo4jRelationship {
  std::string element_id;
  std::string type;
  std::string start;  // element ids
  std::string end;
  host::Json properties = host::Json::object();
};

// The graph at one moment, in creation order.
struct Neo4jGraph {
  std::vector<Neo4jNode> nodes;
  std::vector<Neo4jRelationship> relationships;

  // The first node whose "id" property is `id`, or nothing.
  std::optional<Neo4jNode> node(const std::string& id) const;
  // The relationships of `type` from the node with "id" `source_id` to the one with
  // "id" `target_id`.
  std::vector<Neo4jRelationship> relationships_between(const std::string& source_id, const std::string& type,
                                                       const std::string& target_id) const;
};

class Neo4jServer {
 public:
  explicit Neo4jServer(Neo4jServerOptions options = {});
  ~Neo4jServer();
  Neo4jServer(const Neo4jServer&) = delete;
  Neo4jServer& operator=(const Neo4jServer&) = delete;

  // "http://127.0.0.1:<port>" ("https://" with TLS).
  std::string base_url() const;
  const std::filesystem::path& certificate_file() const;

  // The texts the stand-in knows, by kind; traversal texts are made for one depth.
  static std::string known_text(const std::string& kind, int depth = 2);
  // Every kind of the knowledge client's texts ("fetch_contribution_nodes", ...,
  // "detach_node_owner_with_app_id", "upsert_owned_node", "upsert_owned_relationship").
  static std::vector<std::string> client_kinds();

  // The requests so far, and their statements flattened, in arrival order.
  std::vector<Neo4jRequest> requests() const;
  std::vector<Neo4jStatement> statements() const;
  std::vector<std::string> statement_kinds() const;
  void clear_requests();

  void inject_fault(Neo4jFault fault);

  // Requests holding a statement of `kind` wait from now on until released.
  void hold(const std::string& kind);
  // Lets the `count` longest-waiting requests of `kind` run.
  void release(const std::string& kind, std::size_t count = 1);
  // Stops holding `kind` and lets every waiting request run.
  void open(const std::string& kind);
  std::size_t waiting(const std::string& kind) const;
  // The most requests of `kind` that were waiting at once.
  std::size_t max_waiting(const std::string& kind) const;
  // Polls on the caller's loop until `count` requests of `kind` are waiting; raises
  // host::TimeoutError when `limit` passes first.
  host::Task<void> wait_for_waiting(std::string kind, std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // From now on a request of read statements alone (traversals, contribution fetches) whose
  // body equals one answered before gets that answer again, without its statements running;
  // the first such request runs them, so the answer is the one the graph gives. Any request
  // holding another statement runs as usual and forgets every memoised answer, and so does
  // a direct graph change. Faults and gates take precedence: while any is set, nothing is
  // memoised or answered from memory. Requests are logged either way. `false` pauses it:
  // requests run as usual, and what was memoised waits (or is forgotten by a write).
  void memoise_reads(bool on = true);

  // Direct graph access, logging nothing. add_* return the new element id.
  std::string add_node(host::Json properties);
  std::string add_relationship(const std::string& start_element_id, std::string type,
                               const std::string& end_element_id, host::Json properties = host::Json::object());
  Neo4jGraph snapshot() const;
  // Empties the graph; requests, faults and gates stay as they are.
  void clear_graph();

 private:
  class Impl;
  std::shared_ptr<Impl> _impl;  // shared with the handler on the server's thread
  HttpServer _http;
};

}  // namespace test_support
