// The self-hosted client's request parameters, seen in the requests it sends: organisation
// parameters, scopes, copied options, and the identifiers taken from options, filter trees
// and the default user.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "mem0_self_hosted_client_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using self_hosted_test::BOTH_SCOPES_PAIR_TREE;
using self_hosted_test::BOTH_SCOPES_USER_TREE_ENHANCED;
using self_hosted_test::CleanEnv;
using self_hosted_test::Client;
using self_hosted_test::USER_TREE_WITH_METADATA_USER;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::run_task;

// The identifier entries of a request's query, keyed as sent, in order.
Json query_identifiers(const HttpRequest& request) {
  // A key sent twice would leave one entry holding the later value, so the result shows which
  // identifiers were sent, not how often.
  Json ids = Json::object();
  for (const auto& [key, value] : request.query) {
    // Only the comparison is lower-cased; the entry keeps the spelling that was sent. A query key
    // such as "USER_ID" would therefore appear in the result and break the comparison instead of
    // being dropped unseen.
    const std::string lowered = host::lower(key);
    if (std::find(Client::IDENTIFIER_KEYS.begin(), Client::IDENTIFIER_KEYS.end(), lowered) !=
        Client::IDENTIFIER_KEYS.end())
      ids[key] = value;
  }
  return ids;
}

// The bases are built in the order written and the server after them, so CleanEnv is in place
// before a server or client exists and is undone last. The server only has to answer acceptably,
// since these tests judge the client by the recorded requests.
class SelfHostedParams : public CleanEnv, public ::testing::Test {
 protected:
  SelfHostedParams() {
    server.route("GET", "/memories/{id}", [](const HttpRequest& r) {
      return HttpReply::json({{"id", r.path_params.at("id")}, {"memory", "m"}});
    });
    // Catches the one-segment paths, such as the listing on /memories and the POST to /search. An
    // empty result list is an acceptable answer to both.
    server.route("*", "/{endpoint}", [](const HttpRequest&) {
      return HttpReply::json({{"results", Json::array()}});
    });
  }

  // The key and host are written over whatever the caller passed, so a test can vary the other
  // options but can't point the client away from the recording server.
  Client make(Client::Options options = {}) {
    options.api_key = "k";
    options.host = server.base_url();
    return Client(std::move(options));
  }

  // gtest builds a new fixture for each TEST_F, so recordings don't carry over between tests.
  // Within one test they pile up, which is why the loops clear them.
  HttpServer server;
};

TEST_F(SelfHostedParams, EveryRequestNeedsBothOrganisationAndProjectOrNeither) {
  struct Case {
    std::optional<std::string> org_id;
    std::optional<std::string> project_id;
    std::optional<std::string> target;  // nothing: ValueError before sending
  };
  // An empty string counts as not set. Two empty strings therefore give a plain target, while an
  // empty org_id with project_id "p" is half a pair and is refused like a missing one.
  const Case cases[] = {
      {"o", "p", "/memories/m1?org_id=o&project_id=p"},
      {std::nullopt, std::nullopt, "/memories/m1"},
      {"", "", "/memories/m1"},
      {"o", std::nullopt, std::nullopt},
      {std::nullopt, "p", std::nullopt},
      {"", "p", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.org_id.value_or("<none>") + "/" + c.project_id.value_or("<none>"));
    server.clear_requests();
    // Construction never checks the pair.
    Client client = make({.org_id = c.org_id, .project_id = c.project_id});
    if (c.target) {
      run_task(client.get("m1"));
      // The whole target is compared, so a stray extra query parameter fails the case as surely as
      // a missing one.
      EXPECT_EQ(server.only_request().target, *c.target);
    } else {
      try {
        run_task(client.get("m1"));
        // Records the failure without leaving the test, so the remaining cases still run.
        ADD_FAILURE() << "expected ValueError";
      } catch (const host::ValueError& e) {
        EXPECT_EQ(e.message(), "Please provide both org_id and project_id");
      }
      EXPECT_EQ(server.request_count(), 0u);
    }
  }
}

TEST_F(SelfHostedParams, ScopesAreTakenOnlyWhenSet) {
  struct Case {
    Json scopes;
    // The values of the repeated "scopes" query parameter in order; an empty list means that none
    // was sent.
    std::vector<std::string> sent;
  };
  // A list gives one parameter per element, a single string is one scope, and the number 5 is sent
  // as the text "5". An empty list and null send nothing.
  const Case cases[] = {
      {{"USER", "ASSISTANT"}, {"USER", "ASSISTANT"}},
      {"USER", {"USER"}},
      {5, {"5"}},
      {Json::array(), {}},
      {nullptr, {}},
  };
  Client client = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scopes.dump());
    server.clear_requests();
    // The user_id is there so that the identifier check passes and a request goes out in every
    // case, even when scopes contributes nothing.
    run_task(client.get_all({{"user_id", "u"}, {"scopes", c.scopes}}));
    EXPECT_EQ(server.only_request().query_values("scopes"), c.sent);
  }
}

TEST_F(SelfHostedParams, CommonParamsCopyEveryNonNullListedOption) {
  Client client = make();
  // Null is the only value that drops a listed option: 0, false and the empty string are kept.
  // "other" is not listed and disappears. The body has keyword before rerank although the caller
  // gave them the other way round, so the order is the client's own.
  run_task(client.search({{"query", "q"},
                          {"threshold", nullptr},
                          {"top_k", 0},
                          {"rerank", false},
                          {"keyword", ""},
                          {"other", 1},
                          {"user_id", "u"}}));
  EXPECT_EQ(host::json_dumps(server.only_request().json()),
            host::json_dumps(Json{{"query", "q"},
                                  {"top_k", 0},
                                  {"keyword", ""},
                                  {"rerank", false},
                                  {"user_id", "u"}}));
}

// Identifier resolution cases, written as JSON text: the options and the default user, and
// the identifiers of each listing request sent ("error": ValueError before anything is sent).
struct IdentifierCase {
  const char* name;
  // A std::string rather than a literal pointer, because some cases are put together at run time
  // from the dumped fixture trees.
  std::string kwargs;
  std::optional<std::string> default_user_id;
  // Either a JSON array with one object per request, in sending order, or the word "error".
  const char* expected;
};

// Options rank above the tree: user_id "k1" beats the tree's "u1", while the tree's agent_id "a1"
// is still added. The default user steps in only when neither names an owner. A tree that names
// one in an unusable form, such as an "in" operator or the key "USER_ID", blocks the default and
// ends in the error.
TEST_F(SelfHostedParams, IdentifiersComeFromOptionsThenIdentityLeavesThenTheDefaultUser) {
  // In the case with an OR beside a leaf, the leaf user_id "u2" joins both alternatives. It
  // replaces "x1" in the first, giving u2 alone, and completes the second to agent y1 with user
  // u2. Where alternatives share an owner, as with u1 plus r1 against u1 alone, one request with
  // just u1 is sent.
  const IdentifierCase cases[] = {
      {"empty option yields to the tree",
       R"({"user_id": "", "filters": {"AND": [{"user_id": "u1"}]}})", std::nullopt,
       R"([{"user_id": "u1"}])"},
      {"option wins, the tree adds what it lacks",
       R"({"user_id": "k1", "filters": {"AND": [{"user_id": "u1"}, {"agent_id": "a1"}]}})",
       std::nullopt, R"([{"user_id": "k1", "agent_id": "a1"}])"},
      {"options in identifier order", R"({"app_id": "p", "run_id": "r", "user_id": "u"})",
       std::nullopt, R"([{"user_id": "u", "run_id": "r", "app_id": "p"}])"},
      {"caller metadata never names the owner",
       R"({"filters": )" + USER_TREE_WITH_METADATA_USER.dump() + "}", std::nullopt,
       R"([{"user_id": "u1"}])"},
      {"metadata alone names nobody: the default applies",
       R"({"filters": {"AND": [{"metadata": {"agent_id": "a9"}}]}})", "d1",
       R"([{"user_id": "d1"}])"},
      {"a bare metadata leaf names nobody", R"({"filters": {"metadata": {"agent_id": "a1"}}})",
       std::nullopt, "error"},
      {"OR alternatives of different owners are asked one by one",
       R"({"filters": {"OR": [{"user_id": "u1"}, {"user_id": "u2"}]}})", "d1",
       R"([{"user_id": "u1"}, {"user_id": "u2"}])"},
      {"the same OR as JSON text",
       R"({"filters": "{\"OR\": [{\"user_id\": \"u1\"}, {\"user_id\": \"u2\"}]}"})", std::nullopt,
       R"([{"user_id": "u1"}, {"user_id": "u2"}])"},
      {"lower-case or is an OR too",
       R"({"filters": {"or": [{"user_id": "u1"}, {"user_id": "u2"}]}})", std::nullopt,
       R"([{"user_id": "u1"}, {"user_id": "u2"}])"},
      {"both scopes of a pair: each lane under its own owner",
       R"({"filters": )" + BOTH_SCOPES_PAIR_TREE.dump() + "}", "d1",
       R"([{"user_id": "u1"}, {"user_id": "a1", "agent_id": "u1"}])"},
      {"an enhanced both-scopes tree neither merges nor reads metadata",
       R"({"filters": )" + BOTH_SCOPES_USER_TREE_ENHANCED.dump() + "}", "d1",
       R"([{"agent_id": "u1"}, {"user_id": "u1"}])"},
      {"what every alternative shares is kept",
       R"({"filters": {"OR": [{"AND": [{"user_id": "u1"}, {"run_id": "r1"}]},
                              {"AND": [{"user_id": "u1"}, {"metadata": {"k": 1}}]}]}})",
       std::nullopt, R"([{"user_id": "u1"}])"},
      {"an OR beside a leaf: the leaf joins each alternative",
       R"({"filters": {"AND": [{"OR": [{"user_id": "x1"}, {"agent_id": "y1"}]}, {"user_id": "u2"}]}})",
       std::nullopt, R"([{"user_id": "u2"}, {"agent_id": "y1", "user_id": "u2"}])"},
      {"an alternative naming nobody: no owner at all",
       R"({"filters": {"OR": [{"user_id": "u1"}, {"metadata": {"k": 1}}]}})", "d1", "error"},
      {"unreadable text falls back to the default", R"({"filters": "{not json"})", "d1",
       R"([{"user_id": "d1"}])"},
      {"unreadable text without a default gives nothing", R"({"filters": "{not json"})",
       std::nullopt, "error"},
      {"JSON null text falls back to the default", R"({"filters": "null"})", "d1",
       R"([{"user_id": "d1"}])"},
      {"an operator on the owner names one but gives no value",
       R"({"filters": {"user_id": {"in": ["a", "b"]}}})", "d1", "error"},
      {"numbers: ignored from the tree, copied from options",
       R"({"agent_id": 7, "filters": {"AND": [{"user_id": 5}]}})", std::nullopt,
       R"([{"agent_id": "7"}])"},
      {"a key in other letter case is no identifier of the request",
       R"({"filters": {"AND": [{"USER_ID": "u1"}]}})", "d1", "error"},
      {"a group key in mixed case is a group too",
       R"({"filters": {"And": [{"agent_id": "a1"}, {"oR": [{"AND": [{"user_id": "u1"}]}, {"aNd": [{"user_id": "u1"}]}]}]}})",
       "d1", R"([{"agent_id": "a1", "user_id": "u1"}])"},
      {"an identifier key in mixed case names an owner: the default is not used",
       R"({"filters": {"AND": [{"Agent_Id": "a1"}]}})", "d1", "error"},
      {"a list object is not read", R"({"filters": [{"user_id": "u1"}]})", "d1",
       R"([{"user_id": "d1"}])"},
      {"a list as JSON text is read", R"({"filters": "[{\"user_id\": \"u1\"}]"})", std::nullopt,
       R"([{"user_id": "u1"}])"},
      {"empty text names nobody", R"({"filters": ""})", std::nullopt, "error"},
      {"an empty tree names nobody", R"({"filters": {}})", std::nullopt, "error"},
      {"nothing anywhere and no default", "{}", std::nullopt, "error"},
  };
  for (const IdentifierCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // The default user is fixed at construction, so each case needs its own client.
    Client client = make({.default_user_id = c.default_user_id});
    const Json kwargs = Json::parse(c.kwargs);
    // Converted to a string first, since comparing two char pointers would compare addresses and
    // not the text.
    if (std::string(c.expected) == "error") {
      try {
        run_task(client.get_all(kwargs));
        ADD_FAILURE() << "expected ValueError";
      } catch (const host::ValueError& e) {
        // The full text is checked so that a ValueError raised for another reason, such as half an
        // organisation, can't pass for the identifier check.
        EXPECT_EQ(e.message(),
                  "get_all requires at least one identifier: user_id, uid, agent_id, run_id, or "
                  "app_id");
      }
      EXPECT_EQ(server.request_count(), 0u);
      // The word "error" is not JSON, so such a case must not reach the parse at the end of the
      // loop.
      continue;
    }
    run_task(client.get_all(kwargs));
    // Each request gets its own entry, so one merged request and two separate ones for the same
    // owners give different results.
    Json sent = Json::array();
    for (const HttpRequest& request : server.requests()) sent.push_back(query_identifiers(request));
    // Parsing and dumping the expected text evens out its spacing, while comparing the dumps still
    // holds the identifiers to their order.
    EXPECT_EQ(host::json_dumps(sent), host::json_dumps(Json::parse(c.expected)));
  }
}

}  // namespace
}  // namespace vesk_memory::clients
