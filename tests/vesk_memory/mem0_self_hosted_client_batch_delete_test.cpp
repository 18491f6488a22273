// The self-hosted client's batch delete: one DELETE per usable id, in order, failures
// reported per id without stopping the rest.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "mem0_self_hosted_client_fixtures.hpp"
#include "support/http_server.hpp"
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
  EXPECT_EQ(std::vector<std::string>({"deleted", "ids", "errors", "failed_ids"}), [&] {
    std::vector<std::string> keys;
    for (const auto& [key, value] : summary.items()) keys.push_back(key);
    return keys;
  }());
}

TEST_F(SelfHostedBatchDelete, DuplicatesAreSentTwiceAndAnEmptyBodyCountsAsDeleted) {
  Client client = make_batch();
  const Json summary = run_task(client.batch_delete(
      {{{"memory_id", "m1"}}, {{"memory_id", "m1"}}, {{"memory_id", "empty"}}}));
  EXPECT_EQ(summary, (Json{{"deleted", 3}, {"ids", {"m1", "m1", "empty"}}}));
  EXPECT_EQ(batch_server.request_count(), 3u);

  // The single delete decodes its answer, so the same empty body fails there.
  EXPECT_THROW(run_task(client.delete_("empty")), host::JSONDecodeError);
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
