// A memory service that answers one owner's row to everybody, on each road of a memory client:
//   - the HTTP client against the stand-in self-hosted memory server, made to hand bob's row to
//     every listing and search;
//   - the HTTP client against the stand-in hosted platform, whose listings and searches filter
//     nothing;
//   - the in-process engine client over the stand-in Elasticsearch, made to find bob's row
//     whatever a search asks.
// Whatever the service answers, alice never sees, updates or deletes bob's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/memory_server.hpp"
#include "support/openai_server.hpp"
#include "support/platform_host.hpp"
#include "support/platform_server.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using vesk_core::Chunk;

constexpr const char* AGENT = "concierge";

std::set<std::string> ids(const std::vector<Chunk>& rows) {
  std::set<std::string> out;
  for (const Chunk& row : rows) out.insert(row.id);
  return out;
}

// One road: a memory client over its stand-in service.
class Road {
 public:
  virtual ~Road() = default;
  virtual BaseMemoryClient& client() = 0;
  // Stores one user-scope memory of `user` with the agent; its id.
  virtual host::Task<std::string> store(std::string user, std::string text) = 0;
  // From now on the service answers the row `id` to every owner.
  virtual void answer_to_everybody(const std::string& id) = 0;
  // The stored text of `id`, or nothing once it is gone.
  virtual std::optional<std::string> stored_text(const std::string& id) const = 0;
};

host::Task<std::string> added_id(BaseMemoryClient& client, std::string user, std::string text) {
  const std::vector<Chunk> rows = co_await client.add({.user_id = std::move(user),
                                                       .agent_id = AGENT,
                                                       .messages = std::vector{vesk_inference::Message::user(text)},
                                                       .infer = false});
  if (rows.size() != 1) throw host::RuntimeError("expected one stored row for " + text);
  co_return rows[0].id;
}

class SelfHostedRoad final : public Road {
 public:
  BaseMemoryClient& client() override { return _client; }
  host::Task<std::string> store(std::string user, std::string text) override {
    co_return co_await added_id(_client, std::move(user), std::move(text));
  }
  void answer_to_everybody(const std::string& id) override { _server.answer_to_every_owner(id); }
  std::optional<std::string> stored_text(const std::string& id) const override {
    if (const std::optional<Json> row = _server.memory(id)) return row->value("memory", "");
    return std::nullopt;
  }

 private:
  test_support::MemoryServer _server{{.api_key = "server-key"}};
  Mem0Client _client{{.api_key = "server-key", .timeout_sec = 10, .host = _server.host()}};
};

class HostedRoad final : public Road {
 public:
  // The stand-in has no route that reads one memory ("Get Memory", Platform API: the row, 404
  // {"detail": "Memory not found"} for an unknown id); without one, a read would meet the
  // server's route-not-found, which says nothing about the memory.
  HostedRoad() {
    _platform.http().route("GET", "/v1/memories/{id}/", [this](const test_support::HttpRequest& request) {
      if (const std::optional<Json> row = _platform.row(request.path_params.at("id")))
        return test_support::HttpReply::json(*row);
      return test_support::HttpReply::json({{"detail", "Memory not found"}}, 404);
    });
  }

  BaseMemoryClient& client() override { return _client; }
  // The platform keeps nothing it is sent, so the row is stored on the stand-in directly, as
  // the platform lists a row this library added.
  host::Task<std::string> store(std::string user, std::string text) override {
    const std::string id = "hosted-" + user;
    _platform.add_rows({{{"id", id},
                         {"memory", text},
                         {"user_id", user},
                         {"metadata", {{"source", user}, {"target", AGENT}}},
                         {"created_at", "2025-01-01T00:00:00Z"}}});
    co_return id;
  }
  // Every listing and search of the stand-in answers every row already.
  void answer_to_everybody(const std::string&) override {}
  std::optional<std::string> stored_text(const std::string& id) const override {
    if (const std::optional<Json> row = _platform.row(id)) return row->value("memory", "");
    return std::nullopt;
  }

 private:
  test_support::PlatformServer _platform;
  test_support::ScopedPlatformHost _aimed{_platform.base_url()};
  Mem0Client _client{{.api_key = "platform-key"}};
};

class EngineRoad final : public Road {
 public:
  static constexpr int DIMS = 64;
  static constexpr const char* INDEX = "owners";

  BaseMemoryClient& client() override { return _client; }
  host::Task<std::string> store(std::string user, std::string text) override {
    co_return co_await added_id(_client, std::move(user), std::move(text));
  }
  void answer_to_everybody(const std::string& id) override { _es.match_every_query(INDEX, id); }
  std::optional<std::string> stored_text(const std::string& id) const override {
    const std::optional<test_support::StoredDocument> document = _es.stored(INDEX, id);
    if (!document) return std::nullopt;
    return document->source.at("metadata").at("data").get<std::string>();
  }

 private:
  test_support::ElasticsearchServer _es;
  test_support::OpenAIServer _openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  Mem0SDKClient _client{{.config = test_support::engine_config(
                             {.openai_base_url = _openai.base_url(),
                              .dims = DIMS,
                              .vector_store = test_support::elasticsearch_vector_store(_es.base_url(), INDEX, DIMS)})}};
};

struct RoadCase {
  const char* name;
  std::function<std::unique_ptr<Road>()> make;
};

const RoadCase ROADS[] = {
    {"HttpSelfHosted", [] { return std::make_unique<SelfHostedRoad>(); }},
    {"HttpHostedPlatform", [] { return std::make_unique<HostedRoad>(); }},
    {"Engine", [] { return std::make_unique<EngineRoad>(); }},
};

class MemoryClientOwnerRoads : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LogCapture logs;
};

TEST_P(MemoryClientOwnerRoads, AForeignRowAnsweredByTheServiceIsNeverShownUpdatedOrDeleted) {
  std::unique_ptr<Road> road = GetParam().make();
  BaseMemoryClient& client = road->client();
  std::string alice, bob;
  std::vector<Chunk> listed, found, deleted;
  std::optional<Chunk> hijacked;

  // One loop for the whole road: a client belongs to the loop it first ran on.
  auto scenario = [&]() -> host::Task<void> {
    alice = co_await road->store("alice", "alice drinks green tea");
    bob = co_await road->store("bob", "bob drinks green tea");
    road->answer_to_everybody(bob);

    listed = co_await client.list_memories({.user_id = "alice", .agent_id = AGENT});
    found = co_await client.search(
        {.query = "drinks green tea", .user_id = "alice", .agent_id = AGENT, .threshold = 0.0, .top_k = 5});
    hijacked = co_await client.update(
        {.memory_id = bob, .new_content = "alice was here", .user_id = "alice", .agent_id = AGENT});
    // The delete resolves its targets from the service's listing.
    deleted = co_await client.delete_(
        {.user_id = "alice", .agent_id = AGENT, .scopes = std::set{MemoryScope::USER, MemoryScope::ASSISTANT}});
  };
  host::EventLoop loop;
  loop.run_until_complete(scenario());
  loop.close();

  EXPECT_EQ(ids(listed), std::set<std::string>{alice});
  EXPECT_FALSE(ids(found).contains(bob));
  EXPECT_FALSE(hijacked.has_value());
  EXPECT_EQ(ids(deleted), std::set<std::string>{alice});
  EXPECT_EQ(road->stored_text(bob), "bob drinks green tea");
  EXPECT_EQ(road->stored_text(alice), std::nullopt);
  EXPECT_TRUE(logs.contains("memory_foreign_row_dropped memory_id=" + bob +
                            " user_id=alice agent_id=concierge scopes={'USER', 'ASSISTANT'}"));
}

INSTANTIATE_TEST_SUITE_P(Roads, MemoryClientOwnerRoads, ::testing::ValuesIn(ROADS),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk_memory::clients
