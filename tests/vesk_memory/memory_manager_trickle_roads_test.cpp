// A server that trickles its answer, one byte every 200 ms (each byte well within a request's
// step limit, the whole answer far past the operation's), on every road MemoryManager takes: the
// model endpoint (chat for an inferred add, embeddings for a search), the Elasticsearch node
// (its bulk write and its search), the memory services self-hosted and hosted (their add and
// search). Every call ends by its operation limit plus a margin, and no connection the trickle
// holds is still open two seconds after: the request is cut with its operation, never left
// reading.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "support/fault_proxy.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/platform_host.hpp"
#include "support/proxied_road.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_trickle_roads_test {
namespace {

using test_support::Fault;
using test_support::FaultRule;
using test_support::OwnerRoadKind;
using test_support::WriteOutcome;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
constexpr auto TRICKLE = std::chrono::milliseconds(200);

struct Place {
  const char* name;
  OwnerRoadKind road;
  bool models;  // the model endpoint trickles, not the store or the service
};

const Place PLACES[] = {
    {"EngineModels", OwnerRoadKind::engine_memory_store, true},
    {"EngineElasticsearchNode", OwnerRoadKind::engine_elasticsearch, false},
    {"HttpSelfHosted", OwnerRoadKind::http_self_hosted, false},
    {"HttpHostedPlatform", OwnerRoadKind::http_hosted_platform, false},
};

enum class Op { write, read };

struct TrickleCase {
  Place place;
  Op op;
};

void PrintTo(const TrickleCase& c, std::ostream* out) {
  *out << c.place.name << (c.op == Op::write ? "Write" : "Read");
}

// The road, a proxy in front of what trickles, and a manager through it.
struct TrickledRoad {
  explicit TrickledRoad(const Place& place)
      : road(place.road), proxy(place.models ? road.servers.openai.base_url() : road.service_url()) {
    if (place.road == OwnerRoadKind::http_hosted_platform) aimed.emplace(proxy.base_url());
    MemoryManager::Options options;
    if (place.models) {
      // The model call's own limit is past the operation's: only the operation can cut it.
      options = {.config = test_support::engine_road_config_with_models(
                     "memory", test_support::engine_road_store_options(road.servers, "memory"),
                     proxy.base_url() + "/v1", std::chrono::seconds(test_support::OPERATION_LIMIT_SEC + 60))};
    } else {
      options = road.options_via(proxy.base_url());
    }
    manager = std::make_unique<MemoryManager>(std::move(options));
  }

  test_support::OwnerRoad road;
  test_support::FaultProxy proxy;
  std::optional<test_support::ScopedPlatformHost> aimed;
  std::unique_ptr<MemoryManager> manager;
};

// The call of the case: an add (with inference on the model road, so it asks the chat model
// first) or a search; the ids it names.
host::Task<std::set<std::string>> call(MemoryManager& manager, Op op, bool infer) {
  std::set<std::string> named;
  if (op == Op::write) {
    for (const auto& row : co_await manager.add({.user_id = USER,
                                                 .agent_id = AGENT,
                                                 .messages = std::vector{vesk_inference::Message::user("Alice keeps bees")},
                                                 .infer = infer}))
      named.insert(row.id);
  } else {
    for (const auto& row : co_await manager.search({.query = "tea", .user_id = USER, .agent_id = AGENT}))
      named.insert(row.id);
  }
  co_return named;
}

// On one loop, as the engine is made for the loop it starts on: the owner's memory and the engine
// or client started, then every answer trickled, then the call's outcome.
host::Task<WriteOutcome> seeded_then_trickled(MemoryManager& manager, test_support::FaultProxy& proxy, Op op,
                                              bool infer) {
  (void)co_await manager.add({.user_id = USER,
                              .agent_id = AGENT,
                              .messages = std::vector{vesk_inference::Message::user("Alice likes green tea")},
                              .infer = false});
  proxy.add_rule({.fault = Fault::trickle, .delay = TRICKLE, .times = FaultRule::ALWAYS});
  co_return co_await test_support::outcome_of(call(manager, op, infer));
}

class TrickleRoads : public ::testing::TestWithParam<TrickleCase> {
 protected:
  test_support::LoopbackManagerEnv env;
  test_support::ShortOperationLimits limits;
};

TEST_P(TrickleRoads, EveryCallEndsByItsLimitAndLeavesNoConnectionOpen) {
  const TrickleCase& c = GetParam();
  TrickledRoad trickled(c.place);
  MemoryManager& manager = *trickled.manager;
  const WriteOutcome outcome = test_support::ends_within(
      test_support::ENDS_WITHIN, [&] { return seeded_then_trickled(manager, trickled.proxy, c.op, c.place.models); });
  EXPECT_NE(outcome.kind, WriteOutcome::Kind::unended);
  EXPECT_TRUE(trickled.proxy.wait_no_rule_acting(test_support::scaled(std::chrono::seconds(2))))
      << "a connection to the trickling server is still open";
  test_support::run_task(manager.aclose());
}

std::vector<TrickleCase> trickle_cases() {
  std::vector<TrickleCase> all;
  for (const Place& place : PLACES)
    for (Op op : {Op::write, Op::read}) all.push_back({place, op});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Roads, TrickleRoads, ::testing::ValuesIn(trickle_cases()), [](const auto& info) {
  return std::string(info.param.place.name) + (info.param.op == Op::write ? "Write" : "Read");
});

}  // namespace
}  // namespace memory_manager_trickle_roads_test
}  // namespace vesk_memory
