// The self-hosted client's REST operations against a recording server: bodies, queries,
// paths, the usage event of update and the identifier checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/warnings.hpp"
#include "http/errors.hpp"
#include "mem0/telemetry.hpp"
#include "mem0_self_hosted_client_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/core/mem0_lost_answer.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using self_hosted_test::CleanEnv;
using self_hosted_test::Client;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::run_task;

// Requests are recorded and answered just well enough for each operation to finish. The item route
// echoes the id it took from the path, which lets a test check that an id survived encoding and
// decoding. Tests that need a server answering otherwise set up their own.
class SelfHostedRequests : public CleanEnv, public ::testing::Test {
 protected:
  SelfHostedRequests() {
    // One route serves reads, updates and deletes of a single memory. Its answer to an update
    // already holds the row, so update needs no read afterwards and the tests can expect a single
    // request.
    server.route("*", "/memories/{id}", [](const HttpRequest& r) {
      Json answer = {{"id", r.path_params.at("id")}, {"memory", "m"}};
      // A delete is acknowledged as the server does.
      if (r.method == "DELETE") answer["message"] = "Memory deleted successfully";
      return HttpReply::json(answer);
    });
    // A listing is read here, so it is answered as one.
    server.route("GET", "/memories", [](const HttpRequest&) {
      return HttpReply::json({{"results", Json::array()}});
    });
    // Takes the other one-segment calls: adding, searching and deleting by identifiers. The tests
    // using it look at what was sent, not at this answer.
    server.route("*", "/{endpoint}", [](const HttpRequest&) {
      return HttpReply::json({{"ok", true}});
    });
  }

  // The key and host replace any the caller set; the rest of the options reach the client
  // unchanged.
  Client make(Client::Options options = {}) {
    options.api_key = "k";
    options.host = server.base_url();
    return Client(std::move(options));
  }

  HttpServer server;
};

const Json MESSAGES = Json::array({{{"role", "user"}, {"content", "I like tea"}}});

TEST_F(SelfHostedRequests, AddSendsMessagesThenEveryNonNullOptionInOrder) {
  Client client = make();
  // Must exist before the call, because it has to be in place when a warning is raised.
  host::WarningCapture warnings;
  // Only the null metadata is dropped; false and the empty scopes list stay in the body. The
  // instructions "c" go out twice, under their own key and again as "prompt" at the very end,
  // after the output_format that add fills in.
  run_task(client.add({{"messages", MESSAGES},
                       {"version", "v2"},
                       {"infer", false},
                       {"metadata", nullptr},
                       {"custom_instructions", "c"},
                       {"scopes", Json::array()},
                       {"user_id", "u1"}}));
  const HttpRequest request = server.only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/memories");
  // Dumps are compared instead of values so that the order of the keys is checked too.
  EXPECT_EQ(host::json_dumps(request.json()), host::json_dumps(Json{{"messages", MESSAGES},
                                                                    {"version", "v2"},
                                                                    {"infer", false},
                                                                    {"custom_instructions", "c"},
                                                                    {"scopes", Json::array()},
                                                                    {"user_id", "u1"},
                                                                    {"output_format", "v1.1"},
                                                                    // What today's server reads
                                                                    // the instructions from.
                                                                    {"prompt", "c"}}));
  EXPECT_TRUE(warnings.warnings().empty());
}

// The options the body is completed from (scopes, filters, identifiers) are still whole when
// it is: the body takes the prompt texts over, not the options read after them.
TEST_F(SelfHostedRequests, AddCompletesItsBodyFromTheOptionsItTookOver) {
  Client client = make();
  // Far too long for a string's built-in small buffer, so its text lives on the heap and moving it
  // away too early would leave a visibly emptied string behind.
  const std::string prompt(3000, 'p');
  const Json filters{{"AND", Json::array({Json{{"agent_id", "a1"}}})}};
  // The number 7 becomes the text "7", and the agent_id is read out of the filters and appended
  // last while the filters themselves go out whole. A prompt given by the caller keeps its place
  // near the front instead of being added after output_format.
  run_task(client.add({{"messages", MESSAGES},
                       {"prompt", prompt},
                       {"scopes", 7},
                       {"filters", filters},
                       {"custom_instructions", prompt}}));
  EXPECT_EQ(host::json_dumps(server.only_request().json()), host::json_dumps(Json{{"messages", MESSAGES},
                                                                                  {"prompt", prompt},
                                                                                  {"scopes", "7"},
                                                                                  {"filters", filters},
                                                                                  {"custom_instructions", prompt},
                                                                                  {"output_format", "v1.1"},
                                                                                  {"agent_id", "a1"}}));
}

TEST_F(SelfHostedRequests, AddOutputFormatRule) {
  struct Case {
    const char* name;
    // Key order matters here, as the expected bodies tell a value replaced where it stood from one
    // appended at the end.
    Json kwargs;
    Json expected_body;
    bool warns;
  };
  // Only "v1.0", null and a missing value turn into "v1.1". With user_id after output_format, the
  // first two cases show the replacement keeping its position, while the missing one lands behind
  // user_id.
  const Case cases[] = {
      {"v1.0 is replaced in place, with one warning",
       {{"messages", MESSAGES}, {"output_format", "v1.0"}, {"user_id", "u"}},
       {{"messages", MESSAGES}, {"output_format", "v1.1"}, {"user_id", "u"}},
       true},
      {"null is replaced in place, silently",
       {{"messages", MESSAGES}, {"output_format", nullptr}, {"user_id", "u"}},
       {{"messages", MESSAGES}, {"output_format", "v1.1"}, {"user_id", "u"}},
       false},
      {"absent goes last, silently",
       {{"messages", MESSAGES}, {"user_id", "u"}},
       {{"messages", MESSAGES}, {"user_id", "u"}, {"output_format", "v1.1"}},
       false},
      {"v1.1 passes",
       {{"messages", MESSAGES}, {"output_format", "v1.1"}},
       {{"messages", MESSAGES}, {"output_format", "v1.1"}},
       false},
      {"any other value passes",
       {{"messages", MESSAGES}, {"output_format", "v2"}},
       {{"messages", MESSAGES}, {"output_format", "v2"}},
       false},
  };
  Client client = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // Created inside the loop, so each case sees only the warnings of its own call although all
    // share one client.
    host::WarningCapture warnings;
    run_task(client.add(c.kwargs));
    EXPECT_EQ(host::json_dumps(server.only_request().json()), host::json_dumps(c.expected_body));
    // The whole list is compared, so a second copy of the warning fails the case just as a missing
    // one does.
    const std::vector<host::Warning> expected_warnings =
        c.warns ? std::vector<host::Warning>{{"DeprecationWarning",
                                              "output_format='v1.0' is deprecated, setting to "
                                              "'v1.1' by default."}}
                : std::vector<host::Warning>{};
    EXPECT_EQ(warnings.warnings(), expected_warnings);
  }
}

TEST_F(SelfHostedRequests, AddSendsEvenWithoutIdentifiersButNotWithHalfAnOrganisation) {
  Client client = make();
  // Unlike search, get_all and deletion by identifiers, add does not insist on an owner: the body
  // goes out with just the messages and options.
  run_task(client.add({{"messages", MESSAGES}, {"infer", true}}));
  EXPECT_EQ(server.only_request().json(),
            (Json{{"messages", MESSAGES}, {"infer", true}, {"output_format", "v1.1"}}));

  server.clear_requests();
  // Making the client with half a pair succeeds; the refusal comes when a request is about to be
  // made, even though this call names a user.
  Client half = make({.org_id = "o"});
  EXPECT_THROW(run_task(half.add({{"messages", MESSAGES}, {"user_id", "u"}})), host::ValueError);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SelfHostedRequests, SearchBodyOrderAndIdentifierCheck) {
  Client client = make({.org_id = "o", .project_id = "p"});
  // The second leaf carries a metadata key called user_id with the value "u2". It must neither
  // compete with the owner "u1" nor reach the server as an identifier.
  const Json tree{{"AND", {{{"user_id", "u1"}}, {{"metadata", {{"user_id", "u2"}}}}}}};
  // The null threshold and the empty scopes list are left out, though add keeps an empty scopes
  // list. The organisation pair travels in the query string and everything else in the body,
  // ending with the user_id found in the tree.
  run_task(client.search({{"query", "tea"},
                          {"version", "v2"},
                          {"top_k", 0},
                          {"threshold", nullptr},
                          {"filters", tree},
                          {"rerank", false},
                          {"scopes", Json::array()}}));
  const HttpRequest request = server.only_request();
  EXPECT_EQ(request.path, "/search");
  EXPECT_EQ(request.query_value("org_id"), "o");
  EXPECT_EQ(request.query_value("project_id"), "p");
  EXPECT_EQ(host::json_dumps(request.json()), host::json_dumps(Json{{"query", "tea"},
                                                                    {"top_k", 0},
                                                                    {"version", "v2"},
                                                                    {"rerank", false},
                                                                    // A metadata key named like an
                                                                    // identifier would be read as
                                                                    // the identifier: it is applied
                                                                    // here, not sent.
                                                                    {"filters", {{"AND", {{{"user_id", "u1"}}}}}},
                                                                    {"user_id", "u1"}}));

  // An alternative that names nobody: the tree names an owner, yet no single one.
  server.clear_requests();
  try {
    run_task(client.search(
        {{"query", "tea"},
         {"filters", Json::parse(R"({"OR": [{"user_id": "u1"}, {"metadata": {"k": 1}}]})")}}));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    // Search words its refusal differently from get_all and delete, so the three messages can't be
    // checked with one shared text.
    EXPECT_EQ(e.message(), "search requires one of user_id, uid, agent_id, run_id, or app_id");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SelfHostedRequests, GetAllSendsItsOptionsAsQueryParameters) {
  Client client = make();
  const Json tree{{"AND", {{{"user_id", "u1"}}}}};
  // The caller's page 0, null page_size and top_k 5 are not passed on: the request asks for page 1
  // with 1000 entries. The filters aren't sent either, but the user_id inside them is. The
  // fixture's empty listing leaves nothing more to fetch, so one request is enough.
  run_task(client.get_all({{"page", 0},
                           {"page_size", nullptr},
                           {"filters", tree},
                           {"version", "v2"},
                           {"top_k", 5},
                           {"scopes", {"USER", "ASSISTANT"}}}));
  const HttpRequest request = server.only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/memories");
  EXPECT_EQ(request.body, "");
  // Compared as an ordered list of pairs, which also shows that a list of scopes becomes a
  // repeated key and not one joined value.
  EXPECT_EQ(request.query,
            (std::vector<std::pair<std::string, std::string>>{{"version", "v2"},
                                                              {"scopes", "USER"},
                                                              {"scopes", "ASSISTANT"},
                                                              // The server reads top_k and no
                                                              // filters; older ones read page
                                                              // and page_size. The listing is
                                                              // paged and filtered here.
                                                              {"top_k", "1000"},
                                                              {"page", "1"},
                                                              {"page_size", "1000"},
                                                              {"user_id", "u1"}}));

  server.clear_requests();
  try {
    // A metadata leaf gives no owner and this client has no default user, so even with a page set
    // the call is refused.
    run_task(client.get_all(
        {{"page", 1}, {"filters", Json::parse(R"({"AND": [{"metadata": {"k": 1}}]})")}}));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(
        e.message(),
        "get_all requires at least one identifier: user_id, uid, agent_id, run_id, or app_id");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SelfHostedRequests, DeleteByIdIgnoresOptionsAndEmptyIdDeletesByIdentifiers) {
  Client client = make({.org_id = "o", .project_id = "p"});
  // Once an id is given, the identifiers and version don't reach the request; only the
  // organisation pair is added to the path.
  run_task(client.delete_("m1", {{"user_id", "u1"}, {"version", "v2"}}));
  HttpRequest request = server.only_request();
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, "/memories/m1?org_id=o&project_id=p");

  server.clear_requests();
  // An empty id turns the call into a deletion of whatever the identifiers select. Version, scopes
  // and agent_id go into the query, while keyword is left out.
  run_task(client.delete_(
      "", {{"version", "v2"}, {"scopes", "USER"}, {"agent_id", "a1"}, {"keyword", "k"}}));
  request = server.only_request();
  EXPECT_EQ(request.target, "/memories?org_id=o&project_id=p&version=v2&scopes=USER&agent_id=a1");

  server.clear_requests();
  try {
    // A missing id takes the same route as an empty one. Version alone names no owner, and the
    // refusal keeps a deletion without any owner from being sent.
    run_task(client.delete_(std::nullopt, {{"version", "v2"}}));
    FAIL() << "expected ValueError";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(),
              "delete requires at least one identifier: user_id, uid, agent_id, run_id, or app_id");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SelfHostedRequests, MemoryIdsStayOneEncodedPathSegment) {
  struct Case {
    std::string id;
    // The path as it travels, still encoded; the route pattern works with the decoded id.
    std::string path;
  };
  // A bare ".." has its dots encoded too, because as a path segment it would mean the parent. In
  // "../search" encoding the slash is enough: "..%2Fsearch" is one ordinary segment. Left alone,
  // the "?" and "#" ids would be cut off where the query or fragment begins.
  const Case cases[] = {
      {"a/b", "/memories/a%2Fb"},
      {"x?y=1", "/memories/x%3Fy%3D1"},
      {"h#1", "/memories/h%231"},
      {"..", "/memories/%2E%2E"},
      {"../search", "/memories/..%2Fsearch"},
      {"plain-id", "/memories/plain-id"},
  };
  Client client = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    server.clear_requests();
    // The item route answers the one segment it decoded.
    EXPECT_EQ(run_task(client.get(c.id))["id"], c.id);
    EXPECT_EQ(run_task(client.update({{"memory_id", c.id}, {"text", "t"}}))["id"], c.id);
    EXPECT_EQ(run_task(client.delete_(c.id))["id"], c.id);
    // The batch form answers with a count instead of the row, so the id it used is checked through
    // the recorded path below.
    EXPECT_EQ(run_task(client.batch_delete({{{"memory_id", c.id}}}))["deleted"], 1);
    const auto requests = server.requests();
    // Four calls must give four requests: neither the update nor the one-item batch adds another.
    // Being fatal, the check stops the test before the paths are compared.
    ASSERT_EQ(requests.size(), 4u);
    for (const HttpRequest& request : requests) EXPECT_EQ(request.path, c.path) << request.method;
  }
}

// Today's server answers an update with a message and the row only to a read (Server API:
// "Update Memory", "Get Memory"). A read that fails after the update leaves the update standing:
// the failure says so, keeping the read's own as its cause, and is not the read's failure itself.
TEST(SelfHostedUpdateReadBack, AReadFailingAfterTheUpdateSaysTheUpdateStands) {
  // Declared first, so it is in force before the server and client are made and outlives both.
  self_hosted_test::CleanEnv env;
  HttpServer server;
  server.route("PUT", "/memories/{id}",
               [](const HttpRequest&) { return HttpReply::json({{"message", "Memory updated successfully!"}}); });
  server.route("GET", "/memories/{id}", [](const HttpRequest&) {
    return HttpReply::json({{"message", "no Route matched with those values"}}, 404);
  });
  Client client({.api_key = "k", .host = server.base_url()});
  try {
    run_task(client.update({{"memory_id", "m1"}, {"text", "t"}}));
    ADD_FAILURE() << "the update answered";
  } catch (const AppliedWriteRowUnreadError& error) {
    // The cause is held by a general base type, so the cast shows that it is the HTTP failure of
    // the read, and the null check must come before its status code is used.
    const auto* read = dynamic_cast<const http::HTTPStatusError*>(host::as_base_exception(error.cause()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->status_code(), 404);
    // Has to be called inside the handler, since std::current_exception only refers to this error
    // while it is being handled.
    EXPECT_EQ(mem0_lost_answer_cause(std::current_exception()), std::string(ROW_UNREAD));
  } catch (const http::HTTPStatusError&) {
    ADD_FAILURE() << "the read's failure passed for the update's";
  }
  // Method and path together prove the order, and that the failed read led to neither a second PUT
  // nor a repeated GET.
  std::vector<std::string> sent;
  for (const HttpRequest& request : server.requests()) sent.push_back(request.method + " " + request.path);
  EXPECT_EQ(sent, (std::vector<std::string>{"PUT /memories/m1", "GET /memories/m1"}));
}

TEST_F(SelfHostedRequests, AnEmptyMemoryIdIsRefusedBeforeAnythingIsSent) {
  Client client = make();
  mem0::ClientEventCapture events;
  // For get and update an empty id is an error, and for update a missing one as well. This differs
  // from delete_, where either switches to deletion by identifiers.
  EXPECT_THROW(run_task(client.get("")), host::ValueError);
  EXPECT_THROW(run_task(client.update({{"memory_id", ""}, {"text", "t"}})), host::ValueError);
  EXPECT_THROW(run_task(client.update({{"text", "t"}})), host::ValueError);
  EXPECT_EQ(server.request_count(), 0u);
  // The id is checked before the usage event is recorded, so a refused update leaves no event
  // either.
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SelfHostedRequests, UpdatePayloadsAndUsageEvent) {
  struct Case {
    const char* name;
    Json kwargs;
    Json payload;
  };
  // Text is sent under both "text" and "data" with the same value. Presence is what counts: an
  // empty string or empty metadata object is sent, while null is treated as absent. If nothing
  // remains, the request still goes out with an empty object.
  const Case cases[] = {
      {"text and metadata",
       {{"memory_id", "m1"}, {"text", "new"}, {"metadata", {{"k", "v"}}}},
       {{"text", "new"}, {"data", "new"}, {"metadata", {{"k", "v"}}}}},
      {"empty text counts", {{"memory_id", "m1"}, {"text", ""}}, {{"text", ""}, {"data", ""}}},
      {"empty metadata counts",
       {{"memory_id", "m1"}, {"metadata", Json::object()}},
       {{"metadata", Json::object()}}},
      {"nothing: an empty object", {{"memory_id", "m1"}, {"text", nullptr}}, Json::object()},
      {"other keys are not sent", {{"memory_id", "m1"}, {"agent_id", "a"}}, Json::object()},
  };
  Client client = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // A new capture for each case, so that the list below holds the event of this one update.
    mem0::ClientEventCapture events;
    const Json answer = run_task(client.update(c.kwargs));
    EXPECT_EQ(answer, (Json{{"id", "m1"}, {"memory", "m"}}));
    const HttpRequest request = server.only_request();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.path, "/memories/m1");
    EXPECT_EQ(host::json_dumps(request.json()), host::json_dumps(c.payload));
    // The event also carries the address of the client that raised it, and neither the text nor
    // the metadata. Comparing the full list proves that one update raises exactly one event.
    EXPECT_EQ(events.events(),
              (std::vector<mem0::ClientEvent>{
                  {"client.update", &client, Json{{"memory_id", "m1"}, {"sync_type", "async"}}}}));
  }
}

TEST_F(SelfHostedRequests, UpdateSendsItsEventEvenWhenTheOrganisationIsHalfConfigured) {
  Client client = make({.project_id = "p"});
  mem0::ClientEventCapture events;
  // The order inside update shows here: the memory id passes its check, the event is recorded, and
  // only then does the missing org_id stop the call before sending. Moving the organisation check
  // ahead of the event would change the count below to zero.
  EXPECT_THROW(run_task(client.update({{"memory_id", "m1"}, {"text", "t"}})), host::ValueError);
  EXPECT_EQ(events.events().size(), 1u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SelfHostedRequests, GetSendsOnlyTheOrganisationParameters) {
  Client client = make({.org_id = "o", .project_id = "p"});
  EXPECT_EQ(run_task(client.get("m1")), (Json{{"id", "m1"}, {"memory", "m"}}));
  const HttpRequest request = server.only_request();
  EXPECT_EQ(request.method, "GET");
  // Checked as a full target, so nothing beyond the organisation pair may appear in the query.
  EXPECT_EQ(request.target, "/memories/m1?org_id=o&project_id=p");
  EXPECT_EQ(request.body, "");
}

}  // namespace
}  // namespace vesk_memory::clients
