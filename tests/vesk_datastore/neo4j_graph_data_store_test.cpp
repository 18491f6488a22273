// Neo4jGraphDataStore against the loopback Neo4j stand-in: the requests it sends, the rows
// it returns, the errors it raises, TLS, and its bound on requests in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "http/errors.hpp"
#include "support/neo4j_server.hpp"
#include "support/run_task.hpp"
#include "vesk_datastore/graph/neo4j_errors.hpp"
#include "vesk_datastore/graph/neo4j_graph_data_store.hpp"

namespace vesk_datastore {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::Neo4jServer;
using test_support::run_task;

// Fills in the login the test server accepts, so tests that use it differ only in the pool size or
// in what they change on the returned copy.
Neo4jGraphDataStoreOptions options_for(const Neo4jServer& server, int pool = 100) {
  return {.uri = server.base_url(), .user = "neo4j", .password = "secret", .max_connection_pool_size = pool};
}

TEST(Neo4jGraphDataStore, KeepsItsSettingsAndRefusesAnEmptyPool) {
  // The given address is kept as it is, while the address for requests is derived from it: the +s
  // scheme turns into https and, with no port given, 7473 is used.
  Neo4jGraphDataStore store({.uri = "neo4j+s://db.example", .user = "graph", .password = "pw",
                             .max_connection_pool_size = 7});
  EXPECT_EQ(store.uri(), "neo4j+s://db.example");
  EXPECT_EQ(store.base_url(), "https://db.example:7473");
  EXPECT_EQ(store.user(), "graph");
  EXPECT_EQ(store.max_connection_pool_size(), 7);

  // The bound is checked in the constructor, so a bad size fails before there is anything to send.
  // Zero is refused too, since no request could ever get a turn.
  for (int pool : {0, -3}) {
    try {
      Neo4jGraphDataStore bad({.uri = "bolt://h", .user = "u", .password = "p", .max_connection_pool_size = pool});
      ADD_FAILURE() << "pool " << pool << " accepted";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "max_connection_pool_size must be at least 1");
    }
  }
}

TEST(Neo4jGraphDataStore, SendsEachOperationAsOneCommitRequest) {
  Neo4jServer server;
  Neo4jGraphDataStore store(options_for(server));
  // The lambda is a coroutine that reads its captures through the closure object. That temporary
  // lives until the end of the full expression, and run_task finishes the task within it, so the
  // references stay valid. Keep the call and run_task in one expression.
  run_task([&]() -> host::Task<void> {
    // Each operation is awaited before the next starts, which is what allows the requests below to
    // be checked by position.
    co_await store.upsert_node(vesk_core::Node{.id = "a", .type = "Person", .metadata = {{"name", "Ann"}, {"age", 4}}});
    co_await store.upsert_relationship(vesk_core::Edge{.source_id = "a", .target_id = "b", .type = "KNOWS",
                                                       .metadata = {{"since", 2020}}});
    co_await store.traverse_graph({{"name", "Ann"}}, 3);
  }());

  const auto requests = server.requests();
  // One request per operation, although the traversal needs two statements: both travel in the
  // same commit request.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/db/neo4j/tx/commit");
    EXPECT_EQ(request.headers.get("authorization"), "Basic bmVvNGo6c2VjcmV0");  // neo4j:secret
  }
  ASSERT_EQ(requests[0].statements.size(), 1u);
  EXPECT_EQ(requests[0].statements[0].kind, "upsert_node");
  // The node's type is not sent, and the id stands apart from the properties. An edge's type, by
  // contrast, is sent as a parameter.
  EXPECT_EQ(requests[0].statements[0].parameters,
            Json({{"id", "a"}, {"properties", {{"name", "Ann"}, {"age", 4}}}}));
  ASSERT_EQ(requests[1].statements.size(), 1u);
  EXPECT_EQ(requests[1].statements[0].kind, "upsert_relationship");
  EXPECT_EQ(requests[1].statements[0].parameters,
            Json({{"source_id", "a"}, {"target_id", "b"}, {"type", "KNOWS"}, {"properties", {{"since", 2020}}}}));
  ASSERT_EQ(requests[2].statements.size(), 2u);
  // The depth is part of the statement text and not a parameter, so the expected text is looked up
  // for depth 3.
  EXPECT_EQ(requests[2].statements[0].text, Neo4jServer::known_text("traverse_nodes", 3));
  EXPECT_EQ(requests[2].statements[1].text, Neo4jServer::known_text("traverse_relationships", 3));
  // A single seed is sent as a list of one, in the same form as several seeds.
  EXPECT_EQ(requests[2].statements[0].parameters, Json({{"seeds", Json::array({Json{{"name", "Ann"}}})}}));

  // No label: the node carries its properties and the missing endpoint only its id.
  const auto graph = server.snapshot();
  ASSERT_EQ(graph.nodes.size(), 2u);
  EXPECT_EQ(graph.node("a")->properties, Json({{"id", "a"}, {"name", "Ann"}, {"age", 4}}));
  EXPECT_EQ(graph.node("b")->properties, Json({{"id", "b"}}));
  ASSERT_EQ(graph.relationships_between("a", "KNOWS", "b").size(), 1u);
  EXPECT_EQ(graph.relationships_between("a", "KNOWS", "b")[0].properties, Json({{"since", 2020}}));
}

TEST(Neo4jGraphDataStore, UpsertsMergeOntoWhatIsStored) {
  Neo4jServer server;
  Neo4jGraphDataStore store(options_for(server));
  run_task([&]() -> host::Task<void> {
    co_await store.upsert_node(vesk_core::Node{.id = "a", .metadata = {{"x", 1}, {"y", 2}}});
    // A null value removes the stored property instead of storing null. From x=1, y=2 this leaves
    // y and adds z.
    co_await store.upsert_node(vesk_core::Node{.id = "a", .metadata = {{"x", nullptr}, {"z", {"p", "q"}}}});
    co_await store.upsert_relationship(vesk_core::Edge{.source_id = "a", .target_id = "b", .type = "R",
                                                       .metadata = {{"w", 1}}});
    co_await store.upsert_relationship(vesk_core::Edge{.source_id = "a", .target_id = "b", .type = "R",
                                                       .metadata = {{"v", true}}});
  }());
  const auto graph = server.snapshot();
  // Node b comes from the relationship upsert, and the second upsert of the same edge must not add
  // another one.
  EXPECT_EQ(graph.nodes.size(), 2u);
  EXPECT_EQ(graph.node("a")->properties, Json({{"id", "a"}, {"y", 2}, {"z", {"p", "q"}}}));
  const auto between = graph.relationships_between("a", "R", "b");
  // Source, type and target together identify the relationship, so the second upsert adds v to the
  // one that holds w.
  ASSERT_EQ(between.size(), 1u);
  EXPECT_EQ(between[0].properties, Json({{"w", 1}, {"v", true}}));
}

TEST(Neo4jGraphDataStore, QueryReturnsRowsKeyedByTheirColumns) {
  Neo4jServer server;
  server.add_node({{"id", "n1"}, {"graph_namespace", "memory"}, {"kg_source_id", "s1"}});
  server.add_node({{"id", "n2"}, {"graph_namespace", "memory"}, {"kg_source_id", "s2"}});
  Neo4jGraphDataStore store(options_for(server));
  const auto rows = run_task(store.query(Neo4jServer::known_text("fetch_contribution_nodes"),
                                         {{"source_id", "s1"}, {"graph_namespace", "memory"}}));
  ASSERT_EQ(rows.size(), 1u);
  // The texts are compared and not the values, so the order of the columns counts as well.
  EXPECT_EQ(rows[0].dump(), Json({{"id", "n1"},
                                  {"properties", {{"id", "n1"}, {"graph_namespace", "memory"}, {"kg_source_id", "s1"}}}})
                                .dump());
  // No match is an empty list, not an error.
  EXPECT_TRUE(run_task(store.query(Neo4jServer::known_text("fetch_contribution_nodes"),
                                   {{"source_id", "none"}, {"graph_namespace", "memory"}}))
                  .empty());
}

TEST(Neo4jGraphDataStore, RowsKeepTheirColumnsInOrderAndARepeatedNameOnce) {
  // The row is expected as text because the order of its keys is what is being tested.
  struct Case {
    const char* name;
    Json columns;
    Json values;
    const char* row;
  };
  // In the second case the columns a, b, a meet the values 1, 2, 3: a keeps its first place but
  // takes the 3, giving a=3, b=2. A row without columns is still a row and becomes an empty
  // object.
  const Case cases[] = {
      {"columns in answer order", {"b", "a", "c"}, {1, {{"x", 2}}, nullptr}, R"({"b":1,"a":{"x":2},"c":null})"},
      {"a repeated name: its first place, its last value", {"a", "b", "a"}, {1, 2, 3}, R"({"a":3,"b":2})"},
      {"no columns", Json::array(), Json::array(), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Neo4jServer server;
    // The prepared reply takes the place of the server's own answer, which makes it possible to
    // send column lists the real statement would not produce.
    server.inject_fault({.kind = "fetch_contribution_nodes",
                         .reply = HttpReply::json({{"results", Json::array({{{"columns", c.columns},
                                                                             {"data", {{{"row", c.values}}}}}})},
                                                   {"errors", Json::array()}})});
    Neo4jGraphDataStore store(options_for(server));
    const auto rows = run_task(store.query(Neo4jServer::known_text("fetch_contribution_nodes"),
                                           {{"source_id", "s1"}, {"graph_namespace", "memory"}}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dump(), c.row);
  }
}

TEST(Neo4jGraphDataStore, TraversalReturnsRecordsWithinDepthEitherWay) {
  Neo4jServer server;
  // a -> b <- c -> d ; e alone
  const auto a = server.add_node({{"id", "a"}, {"name", "A"}, {"kind", "p"}});
  // From a, b is one step away and c two, the second step going against the arrow of S. d is three
  // steps away and stays outside depth 2.
  const auto b = server.add_node({{"id", "b"}});
  const auto c = server.add_node({{"id", "c"}});
  const auto d = server.add_node({{"id", "d"}});
  server.add_node({{"id", "e"}, {"name", "A"}, {"other", 1}});
  const auto ab = server.add_relationship(a, "R", b, {{"w", 1}});
  const auto cb = server.add_relationship(c, "S", b);
  server.add_relationship(c, "T", d);
  Neo4jGraphDataStore store(options_for(server));

  const GraphTraversal two = run_task(store.traverse_graph({{"id", "a"}}, 2));
  std::vector<std::string> node_ids;
  for (const Json& n : two.nodes) node_ids.push_back(n["properties"]["id"].get<std::string>());
  EXPECT_EQ(node_ids, (std::vector<std::string>{"a", "b", "c"}));
  // Linked nodes name the relationships' ends: their id and name alone travel back.
  EXPECT_EQ(two.nodes[0], Json({{"id", a}, {"properties", {{"id", "a"}, {"name", "A"}}}}));
  // b was stored without a name, yet the key is present with null, because linked nodes carry a
  // fixed pair of properties. The kind of node a is dropped for the same reason.
  EXPECT_EQ(two.nodes[1]["properties"], Json({{"id", "b"}, {"name", nullptr}}));
  ASSERT_EQ(two.relationships.size(), 2u);
  EXPECT_EQ(two.relationships[0], Json({{"id", ab}, {"type", "R"}, {"properties", {{"w", 1}}},
                                        {"start_node", a}, {"end_node", b}}));
  // start_node and end_node keep the stored direction even where the traversal walked the
  // relationship backwards.
  EXPECT_EQ(two.relationships[1]["id"], cb);

  const GraphTraversal none = run_task(store.traverse_graph({{"id", "zz"}}, 2));
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_TRUE(none.relationships.empty());

  // Depth 0 sends the node statement alone and finds the seeds only.
  server.clear_requests();
  // Both a and e are named A, so one seed matches two nodes.
  const GraphTraversal zero = run_task(store.traverse_graph({{"name", "A"}}, 0));
  ASSERT_EQ(zero.nodes.size(), 2u);
  EXPECT_TRUE(zero.relationships.empty());
  EXPECT_EQ(server.statement_kinds(), std::vector<std::string>{"traverse_nodes"});
  // Without relationships the nodes themselves are the findings: whole, linked or not.
  EXPECT_EQ(zero.nodes[0]["properties"], Json({{"id", "a"}, {"name", "A"}, {"kind", "p"}}));
  EXPECT_EQ(zero.nodes[1]["properties"], Json({{"id", "e"}, {"name", "A"}, {"other", 1}}));
  // What decides is whether relationships were found, not the depth asked for: e has none, so at
  // depth 2 it still comes back with all its properties.
  const GraphTraversal lone = run_task(store.traverse_graph({{"id", "e"}}, 2));
  ASSERT_EQ(lone.nodes.size(), 1u);
  EXPECT_EQ(lone.nodes[0]["properties"], Json({{"id", "e"}, {"name", "A"}, {"other", 1}}));
  EXPECT_TRUE(lone.relationships.empty());
  // A negative depth is refused, unlike 0, which is a valid request for the seeds themselves.
  EXPECT_THROW(run_task(store.traverse_graph({{"id", "a"}}, -1)), host::ValueError);
}

TEST(Neo4jGraphDataStore, SeveralSeedsTakeOneRequestAndEachFindsWhatItFindsAlone) {
  Neo4jServer server;
  // a -> b <- c ; e alone, named like a
  const auto a = server.add_node({{"id", "a"}, {"name", "A"}});
  const auto b = server.add_node({{"id", "b"}, {"name", "B"}});
  const auto c = server.add_node({{"id", "c"}});
  server.add_node({{"id", "e"}, {"name", "A"}});
  server.add_relationship(a, "R", b);
  server.add_relationship(c, "S", b);
  Neo4jGraphDataStore store(options_for(server));
  // Seeds that share records, find nothing, repeat one another, match two nodes, or match all.
  const std::vector<Json> seeds = {Json{{"id", "a"}}, Json{{"id", "zz"}}, Json{{"id", "c"}},
                                   Json{{"id", "a"}}, Json{{"name", "A"}}, Json(nullptr)};
  for (int depth : {0, 1, 2}) {
    SCOPED_TRACE(depth);
    // The comparison loop below sends requests of its own, so the log is emptied for each depth
    // and the count is checked before that loop runs.
    server.clear_requests();
    const SeedTraversals together = run_task(store.traverse_graphs(seeds, depth));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].statements.size(), depth == 0 ? 1u : 2u);
    // Seeds are matched to their lists by position, so one that finds nothing still needs its
    // empty list, and a repeated seed gets a list of its own.
    ASSERT_EQ(together.nodes_of_seed.size(), seeds.size());
    ASSERT_EQ(together.relationships_of_seed.size(), seeds.size());
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      // Rebuilds what one seed found by following its positions into the shared records. at()
      // throws on a position outside the list instead of reading past it.
      GraphTraversal of_seed;
      for (std::size_t n : together.nodes_of_seed[i]) of_seed.nodes.push_back(together.nodes.at(n));
      for (std::size_t r : together.relationships_of_seed[i]) of_seed.relationships.push_back(together.relationships.at(r));
      // The comparison includes the order of the records, so the combined answer must list each
      // seed's finds in the order a lone traversal gives.
      EXPECT_EQ(of_seed, run_task(store.traverse_graph(seeds[i], depth))) << seeds[i].dump();
    }
    // A record several seeds reach travels once.
    for (const auto* records : {&together.nodes, &together.relationships}) {
      std::set<std::string> ids;
      // insert reports false in second when the id is already in the set, which is how a repeated
      // record shows up.
      for (const Json& record : *records) EXPECT_TRUE(ids.insert(record["id"].get<std::string>()).second) << record.dump();
    }
  }
  // Makes sure relationships really occur in this graph; otherwise the comparisons above could
  // agree on empty lists.
  EXPECT_FALSE(run_task(store.traverse_graphs({Json{{"id", "a"}}}, 2)).relationships.empty());

  // A row that names its seed twice is still one record of that seed.
  const Json twice = {{"results", Json::array({{{"columns", {"id", "properties", "seed_indexes"}},
                                                {"data", Json::array({{{"row", {"4:x", {{"id", "x"}}, {0, 0}}}}})}}})},
                      {"errors", Json::array()}};
  // The row names the seeds {0, 0}. Taken literally, that would list position 0 twice and give the
  // lone seed two copies of x.
  server.inject_fault({.kind = "traverse_nodes", .reply = test_support::HttpReply::json(twice)});
  const GraphTraversal once = run_task(store.traverse_graph({{"id", "x"}}, 0));
  ASSERT_EQ(once.nodes.size(), 1u);
  EXPECT_EQ(once.nodes[0], Json({{"id", "4:x"}, {"properties", {{"id", "x"}}}}));

  // Nothing to traverse, or a seed that is no mapping: no request at all.
  server.clear_requests();
  // No seeds is a valid call with an empty result, not an error.
  EXPECT_EQ(run_task(store.traverse_graphs({}, 2)), SeedTraversals{});
  // The first seed is fine, but one seed that is no mapping refuses the whole call. It is checked
  // before sending, as the empty request log below shows.
  EXPECT_THROW(run_task(store.traverse_graphs({Json{{"id", "a"}}, Json::array({1})}, 2)), host::TypeError);
  EXPECT_THROW(run_task(store.traverse_graphs({Json{{"id", "a"}}}, -1)), host::ValueError);
  EXPECT_TRUE(server.requests().empty());
}

// A traversal's request is written from pieces kept per depth: each depth, asked again or
// after another, still sends its own statements, each with every seed exactly as given.
TEST(Neo4jGraphDataStore, ATraversalRequestCarriesItsStatementsAndSeedsExactlyAtEveryDepth) {
  Neo4jServer server;
  Neo4jGraphDataStore store(options_for(server));
  // The request is assembled as text, so the first seed holds what JSON writing has to get right:
  // quotes, a backslash, a line break and a letter outside ASCII. The others cover numbers, a list
  // and an empty mapping.
  const std::vector<Json> seeds = {Json{{"name", "Ann \"the\" \\ <Zoë>\n"}},
                                   Json{{"id", 7}, {"score", 0.5}, {"tags", {"a", "b"}}}, Json::object()};
  // Depths 2 and 0 come back after other depths were used, so pieces kept for one depth and reused
  // for another would show up as a wrong statement text.
  for (int depth : {2, 0, 1, 2, 0}) {
    SCOPED_TRACE(depth);
    server.clear_requests();
    (void)run_task(store.traverse_graphs(seeds, depth));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("content-type"), "application/json");
    std::vector<std::string> kinds{"traverse_nodes"};
    // At depth 0 no relationship can be reached, so the second statement is left out.
    if (depth > 0) kinds.push_back("traverse_relationships");
    ASSERT_EQ(requests[0].statements.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      EXPECT_EQ(requests[0].statements[i].kind, kinds[i]);
      EXPECT_EQ(requests[0].statements[i].text, Neo4jServer::known_text(kinds[i], depth));
      // Each statement carries the full list of seeds, because statements in one request do not
      // share parameters.
      EXPECT_EQ(requests[0].statements[i].parameters, Json({{"seeds", seeds}}));
    }
  }
}

TEST(Neo4jGraphDataStore, ATraversalRowNamingNoSeedOfTheRequestRaisesValueError) {
  // Builds a full two-result answer in which only the node row varies. The relationship result is
  // well formed and empty, so an error can only come from the node part.
  const auto answer = [](Json node_columns, Json node_row) {
    const Json nodes = {{"columns", std::move(node_columns)}, {"data", Json::array({{{"row", std::move(node_row)}}})}};
    const Json relationships = {{"columns", {"id", "type", "properties", "start_node", "end_node", "seed_indexes"}},
                                {"data", Json::array()}};
    return HttpReply::json({{"results", Json::array({nodes, relationships})}, {"errors", Json::array()}});
  };
  const Json columns = {"id", "properties", "seed_indexes"};
  struct Case {
    const char* name;
    HttpReply reply;
    const char* message;
  };
  // The request below has two seeds, so the valid indexes are 0 and 1. In {0, 2} the first index
  // is good and the message names the 2. The offending value is shown as JSON, which is why the
  // text "0" keeps its quotes and the number 0 has none.
  const Case cases[] = {
      {"index past the seeds", answer(columns, {"4:x", Json::object(), {0, 2}}),
       "Neo4j traversal row names no seed of the request: 2"},
      {"negative index", answer(columns, {"4:x", Json::object(), {-1}}),
       "Neo4j traversal row names no seed of the request: -1"},
      {"index as text", answer(columns, {"4:x", Json::object(), {"0"}}),
       "Neo4j traversal row names no seed of the request: \"0\""},
      {"indexes not a list", answer(columns, {"4:x", Json::object(), 0}),
       "Neo4j traversal row names no seed of the request: 0"},
      {"no index column", answer({"id", "properties"}, {"4:x", Json::object()}),
       "Neo4j traversal row names no seed of the request: no seed_indexes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Neo4jServer server;
    // The fault is tied to the node statement, yet its reply answers the whole request, including
    // the relationship statement sent with it.
    server.inject_fault({.kind = "traverse_nodes", .reply = c.reply});
    Neo4jGraphDataStore store(options_for(server));
    try {
      run_task(store.traverse_graphs({Json{{"id", "a"}}, Json{{"id", "b"}}}, 2));
      ADD_FAILURE() << "no error raised";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Neo4jGraphDataStore, ReportedErrorsRaiseTheirKindAndRollBack) {
  struct Case {
    const char* code;
    const char* class_name;
  };
  // The second part of the code chooses the error class. A code that fits none of the three kinds,
  // such as "Something.Else", falls back to the base class.
  const Case cases[] = {
      {"Neo.ClientError.Statement.SyntaxError", "ClientError"},
      {"Neo.TransientError.Transaction.DeadlockDetected", "TransientError"},
      {"Neo.DatabaseError.General.UnknownError", "DatabaseError"},
      {"Something.Else", "Neo4jError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Neo4jServer server;
    // Depth 1 sends two statements and only the second one fails. The call must still raise
    // instead of returning the nodes alone.
    server.inject_fault({.kind = "traverse_relationships", .code = c.code, .message = "boom"});
    Neo4jGraphDataStore store(options_for(server));
    try {
      run_task(store.traverse_graph({{"id", "a"}}, 1));
      ADD_FAILURE() << "no error raised";
    } catch (const Neo4jError& e) {
      // Caught through the base class, so the class name is what tells the kinds apart.
      EXPECT_EQ(e.class_name(), c.class_name);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), std::string(c.code) + ": boom");
    }
  }
}

TEST(Neo4jGraphDataStore, MalformedAnswersRaiseTheLibrarysErrorsNamingWhatWasFound) {
  // A null message means that only the class is checked, as for the JSON decoding errors, whose
  // wording belongs to the parser.
  struct Case {
    const char* name;
    HttpReply reply;
    const char* class_name;
    const char* message;
  };
  // Wraps columns and data in an otherwise complete answer with one result, which matches the
  // single statement that query sends.
  const auto row_answer = [](Json columns, Json data) {
    return HttpReply::json({{"results", Json::array({{{"columns", std::move(columns)}, {"data", std::move(data)}}})},
                            {"errors", Json::array()}});
  };
  // Each case breaks one level of the answer, from the body as a whole down to a single row, and
  // the message names that level. Found types are given by their Python names, so null reads
  // NoneType and an array reads list. A bad column name is reported even when there are no rows.
  const Case cases[] = {
      {"column name is a number", row_answer({1}, Json::array({{{"row", {"x"}}}})), "TypeError",
       "Neo4j column name must be text, not int"},
      {"column name is null", row_answer({nullptr}, Json::array()), "TypeError",
       "Neo4j column name must be text, not NoneType"},
      {"columns missing", HttpReply::json({{"results", Json::array({{{"data", Json::array()}}})}}), "KeyError",
       "Neo4j result has no 'columns'"},
      {"data is null", row_answer({"id"}, nullptr), "TypeError", "Neo4j result['data'] must be a list, not NoneType"},
      {"row is not a list", row_answer({"id"}, Json::array({{{"row", "x"}}})), "TypeError",
       "Neo4j data entry['row'] must be a list, not str"},
      {"entry is not a mapping", row_answer({"id"}, Json::array({5})), "TypeError",
       "Neo4j data entry must be a mapping, not int"},
      {"row shorter than columns", row_answer({"id", "properties"}, Json::array({{{"row", {"x"}}}})), "ValueError",
       "Neo4j answer has a row of 1 values for 2 columns"},
      {"results missing", HttpReply::json({{"errors", Json::array()}}), "KeyError", "Neo4j answer has no 'results'"},
      {"results null", HttpReply::json({{"results", nullptr}}), "TypeError",
       "Neo4j answer['results'] must be a list, not NoneType"},
      {"answer is a list", HttpReply::json(Json::array({1, 2})), "TypeError",
       "Neo4j answer must be a mapping, not list"},
      {"two results for one statement", HttpReply::json({{"results", Json::array({Json::object(), Json::object()})}}),
       "ValueError", "Neo4j answer has 2 results for 1 statements"},
      {"truncated body", HttpReply::text(R"({"results": [{"columns": ["id"], "da)", 200, "application/json"),
       "JSONDecodeError", nullptr},
      {"empty body", HttpReply::text("", 200, "application/json"), "JSONDecodeError", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Neo4jServer server;
    server.inject_fault({.kind = "fetch_contribution_nodes", .reply = c.reply});
    Neo4jGraphDataStore store(options_for(server));
    try {
      run_task(store.query(Neo4jServer::known_text("fetch_contribution_nodes"),
                           {{"source_id", "s1"}, {"graph_namespace", "memory"}}));
      ADD_FAILURE() << "no error raised";
    } catch (const host::Exception& e) {
      EXPECT_EQ(e.class_name(), c.class_name);
      if (c.message != nullptr) EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Each byte well within the step limit, the whole answer far past it: the timeout bounds the
// request as a whole, so a server that drips its answer cannot hold the caller.
TEST(Neo4jGraphDataStore, AnAnswerDrippedPastTheTimeoutEndsTheRequest) {
  Neo4jServer server;
  // The body is 55 bytes long, so at 100 ms a byte it needs about 5.5 seconds, against the limit
  // of 300 ms set below. No single pause comes near the limit, so only a deadline over the whole
  // request can end it.
  server.inject_fault({.kind = "fetch_contribution_nodes",
                       .reply = HttpReply::drip_body(R"({"results": [)" + std::string(40, ' ') + "]}",
                                                     std::chrono::milliseconds(100))});
  Neo4jGraphDataStoreOptions options = options_for(server);
  // Has to be set before the store is built from the options.
  options.timeout = std::chrono::milliseconds(300);
  Neo4jGraphDataStore store(options);
  try {
    run_task(store.query(Neo4jServer::known_text("fetch_contribution_nodes"),
                         {{"source_id", "s1"}, {"graph_namespace", "memory"}}));
    ADD_FAILURE() << "no error raised";
  } catch (const host::Exception& e) {
    EXPECT_EQ(e.class_name(), "ReadTimeout");
  }
}

TEST(Neo4jGraphDataStore, ARefusedStatementLeavesNothingOfItsRequest) {
  Neo4jServer server;
  Neo4jGraphDataStore store(options_for(server));
  // A mixed list cannot be a property: the node the relationship upsert merged goes too.
  EXPECT_THROW(run_task(store.upsert_relationship(vesk_core::Edge{
                   .source_id = "a", .target_id = "b", .type = "R", .metadata = {{"bad", {1, "x"}}}})),
               ClientError);
  EXPECT_TRUE(server.snapshot().nodes.empty());
  try {
    // The test server answers only the statement texts it knows and reports others as a syntax
    // error, so a changed statement in the store shows up in these tests.
    run_task(store.query("MATCH (n) RETURN n", Json::object()));
    ADD_FAILURE() << "unknown text accepted";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Statement.SyntaxError");
  }
  // The parameters have to be a mapping; a list raises a TypeError, not an error of the Neo4j
  // family.
  EXPECT_THROW(run_task(store.query("x", Json::array())), host::TypeError);
}

TEST(Neo4jGraphDataStore, AWrongPasswordRaisesTheUnauthorizedClientError) {
  Neo4jServer server;
  // Building the store does not contact the server, so the wrong password comes to light only with
  // the first request.
  Neo4jGraphDataStore store({.uri = server.base_url(), .user = "neo4j", .password = "wrong"});
  try {
    run_task(store.upsert_node(vesk_core::Node{.id = "a"}));
    ADD_FAILURE() << "no error raised";
  } catch (const ClientError& e) {
    // The refused login arrives as a reported Neo4j code, so callers handle it like other client
    // errors and not as a failed connection.
    EXPECT_EQ(e.code(), "Neo.ClientError.Security.Unauthorized");
  }
  EXPECT_TRUE(server.snapshot().nodes.empty());
}

TEST(Neo4jGraphDataStore, ARefusedConnectionRaisesConnectError) {
  std::string base_url;
  {
    // A server that has run and ended supplies a well-formed address with no one listening on it
    // any more. The inner scope ends it before the store is used.
    Neo4jServer gone;
    base_url = gone.base_url();
  }
  Neo4jGraphDataStore store({.uri = base_url, .user = "neo4j", .password = "secret"});
  EXPECT_THROW(run_task(store.upsert_node(vesk_core::Node{.id = "a"})), http::ConnectError);
}

TEST(Neo4jGraphDataStore, SpeaksTlsToAServerItTrusts) {
  Neo4jServer server({.tls = true});
  // These options name no certificate file, so the server's certificate cannot be verified. The
  // failed handshake surfaces as the same error as a refused connection.
  Neo4jGraphDataStore untrusted(options_for(server));
  EXPECT_THROW(run_task(untrusted.upsert_node(vesk_core::Node{.id = "a"})), http::ConnectError);

  auto options = options_for(server);
  // Trust is a setting of each store: naming the server's certificate here lets this one connect
  // while the store above stays unable to.
  options.ca_file = server.certificate_file().string();
  Neo4jGraphDataStore trusted(options);
  run_task(trusted.upsert_node(vesk_core::Node{.id = "a"}));
  EXPECT_TRUE(server.snapshot().node("a").has_value());
}

TEST(Neo4jGraphDataStore, APoolOfTwoNeverHasThreeRequestsInFlight) {
  Neo4jServer server;
  // Held requests wait in the server until released, so the number in flight can be observed
  // without relying on timing.
  server.hold("fetch_contribution_nodes");
  Neo4jGraphDataStore store(options_for(server, 2));
  const std::string text = Neo4jServer::known_text("fetch_contribution_nodes");
  const auto results = run_task([&]() -> host::Task<std::vector<std::vector<Json>>> {
    std::vector<host::Task<std::vector<Json>>> queries;
    for (int i = 0; i < 5; ++i)
      queries.push_back(store.query(text, {{"source_id", "s" + std::to_string(i)}, {"graph_namespace", "memory"}}));
    // Started as a task of its own, so that the loop below can run while the queries are pending.
    // Awaiting gather here would never return, since the held requests are released only by that
    // loop.
    auto all = host::create_task(host::gather(std::move(queries)));
    // Let one through each time two are waiting, until the last one.
    for (std::size_t remaining = 5; remaining > 0; --remaining) {
      // With five queries the loop waits for two in flight while 5, 4, 3 or 2 remain, and for one
      // at the last. Waiting for two each time also proves that a finished request frees its place
      // for the next query.
      co_await server.wait_for_waiting("fetch_contribution_nodes", remaining >= 2 ? 2 : 1);
      server.release("fetch_contribution_nodes");
    }
    // Collects the results only after the last release, when nothing is held any longer.
    co_return co_await all.wait();
  }());
  EXPECT_EQ(results.size(), 5u);
  // Exactly two: a higher figure would break the bound, and a lower one would mean that the pool
  // was not used to its full size.
  EXPECT_EQ(server.max_waiting("fetch_contribution_nodes"), 2u);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(Neo4jGraphDataStore, CloseCanBeCalledTwice) {
  Neo4jServer server;
  Neo4jGraphDataStore store(options_for(server));
  run_task([&]() -> host::Task<void> {
    co_await store.upsert_node(vesk_core::Node{.id = "a"});
    // The first close comes after a real request, so there may be a connection to let go of; the
    // second finds the store already closed and must not throw.
    co_await store.close();
    co_await store.close();
  }());
  // Only the upsert reached the server, so neither close sends a request.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace vesk_datastore
