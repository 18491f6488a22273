// What each client call sends, read from the stand-in's request log.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "elasticsearch/elasticsearch.hpp"
#include "host/pyjson.hpp"
#include "support/elasticsearch_server.hpp"

namespace elasticsearch {
namespace {

using host::Json;
using test_support::ElasticsearchServer;

// Two dimensions match the two-element vectors the fixture stores. Cosine similarity needs vectors
// of non-zero length, which both are.
const Json MEMORY_MAPPINGS = {
    {"properties",
     {{"vector", {{"type", "dense_vector"}, {"dims", 2}, {"index", true}, {"similarity", "cosine"}}},
      {"metadata", {{"properties", {{"role", {{"type", "keyword"}}}, {"created_at", {{"type", "date"}}}}}}}}}};

// A stand-in with the index "memories" holding m1 and m2, and a client of it.
class ClientFixture {
 protected:
  // The order matters: the index gets its mapping before any document, and m1 is written before
  // m2. The conditional cases below rely on the resulting sequence numbers, 0 for m1 and 1 for m2,
  // both in primary term 1.
  ClientFixture() {
    server.create_index("memories", {{"mappings", MEMORY_MAPPINGS}});
    server.put_document("memories", "m1", {{"vector", {1.0, 0.0}}, {"metadata", {{"role", "user"}}}});
    server.put_document("memories", "m2", {{"vector", {0.0, 1.0}}, {"metadata", {{"role", "assistant"}}}});
  }

  ElasticsearchServer server;
  Elasticsearch es{{.hosts = {server.base_url()}}};
};

struct RequestCase {
  // Becomes the suffix of the test name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  // Makes the one client call under test; the remaining fields are what the server's log must show
  // for it.
  std::function<void(const Elasticsearch&)> call;
  const char* api;
  const char* method;
  const char* path;
  // Compared as text, so order counts: where a row has several parameters they stand in
  // alphabetical order, not in the order the call sets them.
  const char* query;
  Json body;  // null: no body
};

// Each row runs with its own fixture, so a row that deletes the index or a document does not
// disturb the others. An index call with an id is a PUT to that id; without one it is a POST to
// the collection.
const RequestCase REQUEST_CASES[] = {
    {"IndicesExists", [](const Elasticsearch& es) { EXPECT_TRUE(es.indices().exists({.index = "memories"})); },
     "indices.exists", "HEAD", "/memories", "", nullptr},
    {"IndicesCreate",
     [](const Elasticsearch& es) {
       // Uses a new name, since creating "memories" again would be refused.
       es.indices().create({.index = "retry", .body = Json{{"mappings", {{"properties", {{"action", {{"type", "keyword"}}}}}}}}});
     },
     "indices.create", "PUT", "/retry", "", {{"mappings", {{"properties", {{"action", {{"type", "keyword"}}}}}}}}},
    {"IndicesGetMapping", [](const Elasticsearch& es) { es.indices().get_mapping({.index = "memories"}); },
     "indices.get_mapping", "GET", "/memories/_mapping", "", nullptr},
    {"IndicesPutMapping",
     [](const Elasticsearch& es) {
       es.indices().put_mapping({.index = "memories", .body = Json{{"properties", {{"retry_order_at", {{"type", "date"}}}}}}});
     },
     "indices.put_mapping", "PUT", "/memories/_mapping", "", {{"properties", {{"retry_order_at", {{"type", "date"}}}}}}},
    {"IndicesDelete", [](const Elasticsearch& es) { es.indices().delete_({.index = "memories"}); },
     "indices.delete", "DELETE", "/memories", "", nullptr},
    {"IndicesRefresh", [](const Elasticsearch& es) { es.indices().refresh({.index = "memories"}); },
     "indices.refresh", "POST", "/memories/_refresh", "", nullptr},
    {"IndicesGetAliasOfAll", [](const Elasticsearch& es) { es.indices().get_alias(); },
     "indices.get_alias", "GET", "/_alias", "", nullptr},
    {"IndicesGet", [](const Elasticsearch& es) { es.indices().get({.index = "memories"}); },
     "indices.get", "GET", "/memories", "", nullptr},
    {"Search",
     [](const Elasticsearch& es) { es.search({.index = "memories", .body = {{"query", {{"match_all", Json::object()}}}}}); },
     "search", "POST", "/memories/_search", "", {{"query", {{"match_all", Json::object()}}}}},
    {"GetWithSourceIncludes",
     [](const Elasticsearch& es) { es.get({.index = "memories", .id = "m1", .source_includes = {"metadata"}}); },
     "get", "GET", "/memories/_doc/m1", "_source_includes=metadata", nullptr},
    {"IndexCreateOnly",
     [](const Elasticsearch& es) {
       // "lock" is not among the seeded documents, so a create-only write succeeds; for an
       // existing id it would raise a conflict.
       es.index({.index = "memories", .id = "lock", .document = {{"owner_token", "t"}}, .op_type = "create",
                 .refresh = "wait_for"});
     },
     "index", "PUT", "/memories/_doc/lock", "op_type=create&refresh=wait_for", {{"owner_token", "t"}}},
    {"IndexConditional",
     [](const Elasticsearch& es) {
       // Matches m1 as the fixture left it, the first write in the index. Another number would be
       // answered with a conflict and the row would fail.
       es.index({.index = "memories", .id = "m1", .document = {{"metadata", {{"role", "user"}}}}, .if_seq_no = 0,
                 .if_primary_term = 1, .refresh = "wait_for"});
     },
     "index", "PUT", "/memories/_doc/m1", "if_primary_term=1&if_seq_no=0&refresh=wait_for",
     {{"metadata", {{"role", "user"}}}}},
    {"IndexWithoutId", [](const Elasticsearch& es) { es.index({.index = "memories", .document = {{"a", 1}}}); },
     "index", "POST", "/memories/_doc", "", {{"a", 1}}},
    {"Update",
     [](const Elasticsearch& es) {
       es.update({.index = "memories", .id = "m1", .body = {{"doc", {{"metadata", {{"role", "tool"}}}}}},
                  .refresh = "wait_for", .retry_on_conflict = 3});
     },
     "update", "POST", "/memories/_update/m1", "refresh=wait_for&retry_on_conflict=3",
     {{"doc", {{"metadata", {{"role", "tool"}}}}}}},
    {"DeleteConditional",
     [](const Elasticsearch& es) {
       // m2 was the second write, hence sequence number 1. Reordering the fixture's writes would
       // break this row.
       es.delete_({.index = "memories", .id = "m2", .if_seq_no = 1, .if_primary_term = 1, .refresh = "wait_for"});
     },
     "delete", "DELETE", "/memories/_doc/m2", "if_primary_term=1&if_seq_no=1&refresh=wait_for", nullptr},
    {"Bulk",
     [](const Elasticsearch& es) {
       // An explicit false is sent as "refresh=false", whereas an option left unset adds nothing
       // to the query, as the rows with an empty query show.
       es.bulk({.operations = {{{"delete", {{"_index", "memories"}, {"_id", "m1"}}}}}, .refresh = false});
     },
     "bulk", "POST", "/_bulk", "refresh=false", Json::array({{{"delete", {{"_index", "memories"}, {"_id", "m1"}}}}})},
    {"Mget",
     [](const Elasticsearch& es) { es.mget({.index = "memories", .ids = {"m1", "m2"}, .source_includes = {"metadata"}}); },
     "mget", "POST", "/memories/_mget", "_source_includes=metadata", {{"ids", {"m1", "m2"}}}},
    {"OpenPointInTime", [](const Elasticsearch& es) { es.open_point_in_time({.index = "memories", .keep_alive = "1h"}); },
     "open_point_in_time", "POST", "/memories/_pit", "keep_alive=1h", nullptr},
};

// ClientFixture does not derive from ::testing::Test, so it can be combined with either gtest base
// without bringing in a second Test.
class ClientRequest : public ClientFixture, public ::testing::TestWithParam<RequestCase> {};

TEST_P(ClientRequest, SendsItsMethodPathQueryAndBody) {
  const RequestCase& c = GetParam();
  // Empties the log so that the size check below counts this call alone and also catches an extra
  // round trip.
  server.clear_requests();
  c.call(es);  // a refused request would raise
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.api, c.api);
  EXPECT_EQ(got.method, c.method);
  EXPECT_EQ(got.path, c.path);
  EXPECT_EQ(got.query, c.query);
  EXPECT_EQ(got.body, c.body);
  EXPECT_EQ(got.headers.get("accept"), "application/json");
  // A request without a body must carry no content type at all. Bulk bodies are newline-delimited
  // JSON and have their own type; the other bodies are plain JSON.
  EXPECT_EQ(got.headers.get("content-type"),
            c.body.is_null() ? std::nullopt
                             : std::optional<std::string>(got.api == "bulk" ? "application/x-ndjson" : "application/json"));
}

INSTANTIATE_TEST_SUITE_P(Elasticsearch, ClientRequest, ::testing::ValuesIn(REQUEST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class Client : public ClientFixture, public ::testing::Test {};

TEST_F(Client, IdsAndIndexNamesTravelAsOneEncodedPathSegment) {
  struct Case {
    std::string id;
    std::string segment;
  };
  // Left as they are, "/" would split the segment, "?" and "#" would end the path, and "%" would
  // be read as the start of an escape. ".." could be resolved as a parent directory, so its dots
  // are encoded too. "é" travels as its two UTF-8 bytes, C3 and A9.
  const Case cases[] = {
      {"a/b c", "a%2Fb%20c"}, {"x?y#z", "x%3Fy%23z"}, {"100%", "100%25"}, {"..", "%2E%2E"}, {"é", "%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared in each round so that at(0) is this round's index call and not an earlier one.
    server.clear_requests();
    es.index({.index = "memories", .id = c.id, .document = {{"n", 1}}});
    EXPECT_EQ(server.requests().at(0).path, "/memories/_doc/" + c.segment);
    // Reading the id back shows that the server decodes the segment to the same id, so encoding
    // and decoding agree.
    EXPECT_EQ(es.get({.index = "memories", .id = c.id}).body["_id"], c.id);
    EXPECT_EQ(server.stored("memories", c.id)->source, (Json{{"n", 1}}));
    es.delete_({.index = "memories", .id = c.id});
    EXPECT_FALSE(server.stored("memories", c.id).has_value());
  }
  // The index does not exist, so the call raises, but the request was logged first and its path
  // can still be checked.
  EXPECT_THROW(es.indices().get({.index = "no/such index"}), NotFoundError);
  EXPECT_EQ(server.requests().back().path, "/no%2Fsuch%20index");
}

TEST_F(Client, BulkSendsOneCompactJsonLinePerOperationEachEndedByANewline) {
  // The text holds quotes and a real newline. The newline must be escaped inside the JSON string,
  // or it would cut the document into two lines.
  const std::vector<Json> operations = {
      {{"index", {{"_index", "memories"}, {"_id", "m3"}}}},
      {{"metadata", {{"role", "user"}, {"data", "likes \"tea\"\nand cake"}}}},
      {{"delete", {{"_index", "memories"}, {"_id", "m1"}}}},
  };
  const ApiResponse response = es.bulk({.operations = operations});
  EXPECT_EQ(response.body["errors"], false);
  // Items count operations, not lines: the index with its document and the delete make two from
  // three lines.
  EXPECT_EQ(response.body["items"].size(), 2u);
  const auto request = server.requests("bulk").at(0);
  EXPECT_EQ(request.body, Json(operations));
  // The raw text: one line per operation, compact, and a final newline.
  std::string expected;
  // Rebuilds the text independently of the client: no spaces after separators, and a newline after
  // the last line too, which the bulk API requires.
  for (const auto& operation : operations) {
    expected += host::json_dumps(operation, {.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS}) + "\n";
  }
  EXPECT_EQ(request.text, expected);
}

}  // namespace
}  // namespace elasticsearch
