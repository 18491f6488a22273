// The self-hosted client's batch delete: one DELETE per usable id, in order, failures
// reported per id without stopping the rest.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "mem0_self_hosted_client_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using self_hosted_test::CleanEnv;
using self_hosted_test::Client;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::run_task;

class SelfHostedBatchDelete : public CleanEnv, public ::testing::Test {
 protected:
  SelfHostedBatchDelete() {
    batch_server.route("DELETE", "/memories/{id}", [](const HttpRequest& r) {
      const std::string id = r.path_params.at("id");
      if (id == "bad") return HttpReply::json({{"detail", "boom"}}, 500);
      if (id == "empty") return HttpReply::text("", 200);
      if (id == "no-content") return HttpReply::text("", 204);
      return HttpReply::json({{"message", "Memory deleted successfully"}});
    });
  }

  Client make_batch(Client::Options options = {}) {
    options.api_key = "k";
    options.host = batch_server.base_url();
    return Client(std::move(options));
  }

  HttpServer batch_server;
};

TEST_F(SelfHostedBatchDelete, UnusableInputSendsNothing) {
  Client client = make_batch();
  const Json inputs[] = {
      Json::array(),
      Json::array({"m1", "m2"}),
      Json::array({Json::object(), {{"memory_id", nullptr}}, {{"memory_id", ""}}, {{"id", "m1"}}}),
      Json("m1"),
  };
  for (const Json& input : inputs) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(run_task(client.batch_delete(input)), (Json{{"deleted", 0}, {"ids", Json::array()}}));
  }
  EXPECT_EQ(batch_server.request_count(), 0u);
}

TEST_F(SelfHostedBatchDelete, AFailureIsReportedAndNotCountedAndTheRestGoOn) {
  Client client = make_batch();
  const Json summary = run_task(client.batch_delete(
      {{{"memory_id", "m1"}}, "skipped", {{"memory_id", "bad"}}, {{"memory_id", "m3"}}}));

  const auto requests = batch_server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/memories/m1");
  EXPECT_EQ(requests[1].path, "/memories/bad");
  EXPECT_EQ(requests[2].path, "/memories/m3");

  EXPECT_EQ(summary["deleted"], 2);
  EXPECT_EQ(summary["ids"], (Json{"m1", "bad", "m3"}));
  ASSERT_EQ(summary["errors"].size(), 1u);
  EXPECT_EQ(summary["errors"][0]["id"], "bad");
  EXPECT_NE(summary["errors"][0]["error"].get<std::string>().find("500"), std::string::npos);
  EXPECT_EQ(summary["failed_ids"], (Json{"bad"}));
  // A 500 may come after the server deleted: the id is named for reading back.
  EXPECT_EQ(summary["lost"], (Json{{"bad", "status_500"}}));
  EXPECT_EQ(std::vector<std::string>({"deleted", "ids", "errors", "failed_ids", "lost"}), [&] {
    std::vector<std::string> keys;
    for (const auto& [key, value] : summary.items()) keys.push_back(key);
    return keys;
  }());
}

// A success with nothing to say, 200 with an empty body or 204, counts as the delete.
TEST_F(SelfHostedBatchDelete, DuplicatesAreSentTwiceAndAnEmptySuccessCounts) {
  Client client = make_batch();
  const Json summary = run_task(client.batch_delete(
      {{{"memory_id", "m1"}}, {{"memory_id", "m1"}}, {{"memory_id", "empty"}}, {{"memory_id", "no-content"}}}));
  EXPECT_EQ(summary, (Json{{"deleted", 4}, {"ids", {"m1", "m1", "empty", "no-content"}}}));
  EXPECT_EQ(batch_server.request_count(), 4u);

  // The single delete decodes its answer, so the same empty body fails there.
  EXPECT_THROW(run_task(client.delete_("empty")), host::JSONDecodeError);
}

// What a server answers with a success status counts as a delete unless it says the delete
// failed; each such answer fails its id, one warning per cause naming the ids.
TEST_F(SelfHostedBatchDelete, ASuccessCountsUnlessTheAnswerSaysTheDeleteFailed) {
  struct AnswerCase {
    const char* name;
    HttpReply reply;
    std::optional<std::string> cause;  // nothing: deleted
  };
  const AnswerCase cases[] = {
      {"the acknowledgement", HttpReply::json({{"message", "Memory deleted successfully"}}), std::nullopt},
      {"the acknowledgement, another case and a final mark",
       HttpReply::json({{"message", " memory deleted successfully! "}, {"id", "m1"}}), std::nullopt},
      {"an error", HttpReply::json({{"error", "Memory not found"}}), "answer holds 'error'"},
      {"an error beside the acknowledgement",
       HttpReply::json({{"message", "Memory deleted successfully"}, {"errors", {"partial"}}}), "answer holds 'errors'"},
      {"a detail", HttpReply::json({{"detail", "Memory not found"}}), "answer holds 'detail'"},
      // Not there any more: gone as asked, as a 404 is.
      {"a not-found message", HttpReply::json({{"message", "Memory not found"}}), std::nullopt},
      {"a queued delete", HttpReply::json({{"message", "Delete in progress"}, {"event_id", "e1"}}), std::nullopt},
      {"an empty mapping", HttpReply::json(Json::object()), std::nullopt},
      {"a list", HttpReply::json(Json::array({"m1"})), "answer is list, not a mapping"},
      {"a text", HttpReply::json("deleted"), "answer is str, not a mapping"},
      {"no JSON", HttpReply::text("OK", 200), "answer is not JSON"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.route("DELETE", "/memories/{id}", [reply = c.reply](const HttpRequest&) { return reply; });
    Client client({.api_key = "k", .host = server.base_url()});
    test_support::LogCapture logs;
    const Json summary = run_task(client.batch_delete({{{"memory_id", "m1"}}, {{"memory_id", "m2"}}}));
    if (!c.cause) {
      EXPECT_EQ(summary, (Json{{"deleted", 2}, {"ids", {"m1", "m2"}}}));
      EXPECT_TRUE(logs.texts(vesk_core::LogLevel::warning).empty());
      continue;
    }
    EXPECT_EQ(summary["deleted"], 0);
    EXPECT_EQ(summary["failed_ids"], (Json{"m1", "m2"}));
    EXPECT_EQ(summary["errors"][1]["error"], "the delete was not acknowledged: " + *c.cause);
    if (*c.cause == "answer is not JSON") {
      // No word from the service at all: the delete may have been done, so the ids are left to
      // be read back, with no warning yet.
      EXPECT_EQ(summary["lost"], (Json{{"m1", "unreadable_answer"}, {"m2", "unreadable_answer"}}));
      EXPECT_TRUE(logs.texts(vesk_core::LogLevel::warning).empty());
      continue;
    }
    EXPECT_FALSE(summary.contains("lost"));
    EXPECT_EQ(logs.texts(vesk_core::LogLevel::warning),
              std::vector<std::string>{"memory_delete_unconfirmed cause=" + *c.cause +
                                       " memory_count=2 memory_ids=['m1', 'm2']"});
  }
}

TEST_F(SelfHostedBatchDelete, AHalfConfiguredOrganisationFailsEveryIdWithoutSending) {
  Client client = make_batch({.org_id = "o"});
  const Json summary =
      run_task(client.batch_delete({{{"memory_id", "m1"}}, {{"memory_id", "m2"}}}));
  EXPECT_EQ(summary,
            (Json{{"deleted", 0},
                  {"ids", {"m1", "m2"}},
                  {"errors",
                   {{{"id", "m1"}, {"error", "Please provide both org_id and project_id"}},
                    {{"id", "m2"}, {"error", "Please provide both org_id and project_id"}}}},
                  {"failed_ids", {"m1", "m2"}}}));
  EXPECT_EQ(batch_server.request_count(), 0u);
}

}  // namespace
}  // namespace vesk_memory::clients
