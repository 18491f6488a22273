// Requests whose filter tree covers two owners, against a server that answers each owner
// with its own rows: one request per owner, and the answers merged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "mem0_self_hosted_client_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::clients {
namespace self_hosted_split_requests_test {

using host::Json;
using self_hosted_test::BOTH_SCOPES_PAIR_TREE;
using self_hosted_test::BOTH_SCOPES_USER_TREE_ENHANCED;
using self_hosted_test::CleanEnv;
using self_hosted_test::Client;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::run_task;

// Rows as the server answers them: each names its owner and carries the metadata the trees
// select by, since what the server cannot select is applied here to the rows.
const Json M1 = Json::parse(R"({"id": "m1", "memory": "u1 tea", "score": 0.4, "user_id": "u1",
    "metadata": {"user_id": "u2", "source": "u1", "target": "a1"}})");
const Json BOTH = Json::parse(R"({"id": "both", "memory": "shared", "score": 0.9, "user_id": "u1",
    "metadata": {"user_id": "u2", "source": "u1", "target": "a1"}})");
const Json M2 = Json::parse(R"({"id": "m2", "memory": "bucket tea", "score": 0.7, "agent_id": "u1",
    "metadata": {"user_id": "u2", "source": "a1", "target": "u1"}})");

// A server that answers each owner with its own rows.
class SelfHostedSplitRequests : public CleanEnv, public ::testing::Test {
 protected:
  SelfHostedSplitRequests() {
    auto rows_for = [](const std::string& owner) {
      if (owner == "user_id=u1") return Json::array({M1, BOTH});
      return Json::array({M2, BOTH});
    };
    server.route("POST", "/search", [rows_for](const HttpRequest& r) {
      const Json body = r.json();
      const std::string owner =
          body.contains("agent_id") ? "agent" : "user_id=" + body["user_id"].get<std::string>();
      return HttpReply::json({{"results", rows_for(owner)}, {"relations", Json::array()}});
    });
    server.route("GET", "/memories", [rows_for](const HttpRequest& r) {
      const std::string owner =
          r.query_value("agent_id") ? "agent" : "user_id=" + *r.query_value("user_id");
      return HttpReply::json(rows_for(owner));
    });
    server.route("DELETE", "/memories", [](const HttpRequest& r) {
      return HttpReply::json({{"user_id", r.query_value("user_id").value_or("")},
                              {"agent_id", r.query_value("agent_id").value_or("")}});
    });
  }

  HttpServer server;
  Client client{{.api_key = "k", .host = server.base_url(), .default_user_id = "d1"}};
};

TEST_F(SelfHostedSplitRequests, ABothScopesSearchAsksEachOwnerAndMergesByScore) {
  const Json answer = run_task(
      client.search({{"query", "tea"}, {"top_k", 2}, {"filters", BOTH_SCOPES_USER_TREE_ENHANCED}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(host::json_dumps(requests[0].json()),
            host::json_dumps(Json::parse(R"({"query": "tea", "top_k": 2,
                "filters": {"AND": [{"agent_id": "u1"}]}, "agent_id": "u1"})")));
  // The metadata key named like an identifier is not sent (the server would read it as the
  // identifier); it is applied here.
  EXPECT_EQ(host::json_dumps(requests[1].json()),
            host::json_dumps(Json::parse(R"({"query": "tea", "top_k": 2,
                "filters": {"AND": [{"user_id": "u1"}]}, "user_id": "u1"})")));
  // Best first, the shared row once, cut to top_k; the first answer's other entries stay.
  EXPECT_EQ(answer, (Json{{"results", {BOTH, M2}}, {"relations", Json::array()}}));
}

TEST_F(SelfHostedSplitRequests, ABothScopesPairListingAsksEachOwnerInTurn) {
  const Json answer = run_task(
      client.get_all({{"page", 1}, {"page_size", 10}, {"filters", BOTH_SCOPES_PAIR_TREE}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query_value("user_id"), "u1");
  EXPECT_EQ(requests[0].query_value("agent_id"), std::nullopt);
  EXPECT_EQ(requests[1].query_value("user_id"), "a1");
  EXPECT_EQ(requests[1].query_value("agent_id"), "u1");
  // The server's listing reads no filters: each owner's part of the tree is applied here.
  for (const HttpRequest& request : requests) EXPECT_EQ(request.query_value("filters"), std::nullopt);
  EXPECT_EQ(answer, (Json{{"results", {M1, BOTH, M2}}}));
}

TEST_F(SelfHostedSplitRequests, AnswersAsTextAreTheBodyOfOneOwnerAndTheMergedValueOfSeveral) {
  struct Case {
    bool search;
    Json filters;
    bool as_text;
  };
  const std::vector<Case> cases = {
      {true, Json{{"user_id", "u1"}}, true},
      // Plain equalities the server reads as we do, or more narrowly: its answer stands.
      {true, Json::parse(R"({"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}]})"), true},
      // An operator it may read more widely: its rows are checked here.
      {true, Json::parse(R"({"AND": [{"user_id": "u1"}, {"metadata": {"source": {"eq": "u1"}}}]})"), false},
      // A listing is paged and filtered here: always a value.
      {false, Json{{"user_id", "u1"}}, false},
      {true, BOTH_SCOPES_USER_TREE_ENHANCED, false},
      {false, BOTH_SCOPES_PAIR_TREE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(host::json_dumps(c.filters));
    Json kwargs = c.search ? Json{{"query", "tea"}, {"top_k", 2}, {"filters", c.filters}}
                           : Json{{"page", 1}, {"page_size", 10}, {"filters", c.filters}};
    Mem0AnswerTextCapability* texts = client.as_answer_text();
    ASSERT_NE(texts, nullptr);
    const Mem0Answer answer = run_task(c.search ? texts->search_answer(kwargs) : texts->get_all_answer(kwargs));
    // Either way the answer is the one search() or get_all() gives.
    const Json value = run_task(c.search ? client.search(kwargs) : client.get_all(kwargs));
    ASSERT_EQ(answer.text.has_value(), c.as_text);
    EXPECT_EQ(c.as_text ? host::json_loads(*answer.text) : answer.value, value);
  }
}

TEST_F(SelfHostedSplitRequests, ABothScopesDeleteAnswersOncePerOwner) {
  // The server deletes by owner only, so the tree names nothing else.
  const Json owners = Json::parse(R"({"OR": [{"user_id": "u1"}, {"AND": [{"user_id": "a1"}, {"agent_id": "u1"}]}]})");
  const Json answer = run_task(client.delete_(std::nullopt, {{"filters", owners}}));
  EXPECT_EQ(answer, Json::parse(R"([{"user_id": "u1", "agent_id": ""},
                                    {"user_id": "a1", "agent_id": "u1"}])"));
  // A tree that selects by metadata too would delete more than it selects: refused unsent.
  server.clear_requests();
  EXPECT_THROW(run_task(client.delete_(std::nullopt, {{"filters", BOTH_SCOPES_PAIR_TREE}})), host::ValueError);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SelfHostedSplitRequests, AWholeListingEndsEachOwnerAtARepeatedPageAndTakesEachIdOnce) {
  // This server ignores "page"; one request reaches 1,000 rows of an owner, so an owner of
  // fewer is asked once ("page_size" is ignored).
  const Json rows =
      run_task(client.list_all({{"page_size", 2}, {"filters", BOTH_SCOPES_PAIR_TREE}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query_value("user_id"), "u1");
  EXPECT_EQ(requests[0].query_value("top_k"), "1000");
  EXPECT_EQ(requests[1].query_value("user_id"), "a1");
  EXPECT_EQ(requests[1].query_value("top_k"), "1000");
  EXPECT_EQ(rows, (Json{M1, BOTH, M2}));
}

}  // namespace self_hosted_split_requests_test
}  // namespace vesk_memory::clients
