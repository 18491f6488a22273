// The road of one maintenance run: two owners' rows written by the in-process engine client
// into the Elasticsearch stand-in (embeddings from the OpenAI-compatible stand-in), then
// retention and deduplication over the factory's scanner, under its lease.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/engine_config.hpp"
#include "support/engine_rows.hpp"
#include "support/fake_maintenance_scanner.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/memory_maintenance/job.hpp"
#include "vesk_memory/memory_maintenance/store/factory.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

using host::Json;
using host::Value;
using vesk_core::Chunk;

constexpr int DIMS = 256;
const std::string INDEX = "memories";

struct Written {
  std::string owner;
  std::string text;
  int age_days;  // 0: as written; otherwise created and updated that many days ago
};

// alice's two tea rows and bob's two chess rows are near-duplicates; bob also keeps alice's
// first tea text word for word; each owner has one row untouched for 200 days.
const Written ROWS[] = {
    {"alice", "alice drinks green tea every morning", 2},
    {"alice", "alice drinks green tea every morning too", 0},
    {"alice", "her dog walks in the park on weekends", 0},
    {"alice", "tax receipts live in the blue folder", 200},
    {"bob", "alice drinks green tea every morning", 0},
    {"bob", "bob plays chess on sundays", 1},
    {"bob", "bob plays chess on sundays online", 0},
    {"bob", "the car needs new winter tyres", 200},
};

class MaintenanceJobRoad : public ::testing::Test {
 protected:
  Value engine_config() const {
    return test_support::engine_config(
        {.openai_base_url = openai.base_url(),
         .dims = DIMS,
         .vector_store = test_support::elasticsearch_vector_store(es.base_url(), INDEX, DIMS)});
  }

  void backdate(const std::string& id, int days) { test_support::backdate_engine_row(es, INDEX, id, days); }

  std::string stored_text(const std::string& id) const {
    return es.stored(INDEX, id)->source.at("metadata").at("data").get<std::string>();
  }

  test_support::ElasticsearchServer es;
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
};

TEST_F(MaintenanceJobRoad, EachOwnersDuplicatesAreMergedAndStaleRowsDeleted) {
  const Value config = engine_config();
  auto client = std::make_shared<clients::Mem0SDKClient>(clients::Mem0SDKClient::Options{.config = config});
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner =
      build_memory_maintenance_store_scanner_from_manager_config(config);
  ASSERT_NE(scanner, nullptr);
  const std::optional<std::string> key = build_memory_maintenance_scheduler_key_from_manager_config(config);
  ASSERT_TRUE(key.has_value());
  auto coordinator = std::make_shared<test_support::FakeMutationCoordinator>();

  // One loop for the whole road: the engine client belongs to the loop it first ran on.
  std::map<std::string, std::string> id_of;  // by owner and text
  auto road = [&]() -> host::Task<MemoryMaintenanceRunResult> {
    for (const Written& w : ROWS) {
      std::vector<Chunk> rows = co_await client->add(
          {.user_id = w.owner, .agent_id = "bot",
           .messages = std::vector{vesk_inference::Message::user(w.text)}, .infer = false});
      if (rows.size() != 1) throw host::RuntimeError("expected one stored row for " + w.text);
      id_of[w.owner + "|" + w.text] = rows[0].id;
      if (w.age_days > 0) backdate(rows[0].id, w.age_days);
    }
    std::shared_ptr<MemoryMaintenanceLease> lease =
        dynamic_cast<MaintenanceLeaseFactory&>(*scanner).create_maintenance_lease(*key);
    if (!co_await lease->acquire()) throw host::RuntimeError("lease refused");
    MemoryMaintenanceJob job({.memory_client = client, .scanner = scanner,
                              .mutation_coordinator = coordinator});
    MemoryMaintenanceRunResult result = co_await job.run(
        {.similarity_threshold = 0.85, .retention_enabled = true, .dedupe_enabled = true,
         .renew_lease = [lease] { return lease->renew(); }});
    co_await lease->release();
    co_await dynamic_cast<AsyncClosable&>(*scanner).close();
    co_return result;
  };
  host::EventLoop loop;
  const MemoryMaintenanceRunResult result = loop.run_until_complete(road());
  loop.close();

  auto id = [&](const std::string& owner, const std::string& text) { return id_of.at(owner + "|" + text); };
  const std::string alice_old_tea = id("alice", "alice drinks green tea every morning");
  const std::string alice_tea = id("alice", "alice drinks green tea every morning too");
  const std::string alice_dog = id("alice", "her dog walks in the park on weekends");
  const std::string alice_stale = id("alice", "tax receipts live in the blue folder");
  const std::string bob_tea = id("bob", "alice drinks green tea every morning");
  const std::string bob_old_chess = id("bob", "bob plays chess on sundays");
  const std::string bob_chess = id("bob", "bob plays chess on sundays online");
  const std::string bob_stale = id("bob", "the car needs new winter tyres");

  EXPECT_FALSE(result.has_failures()) << result.retention_error().value_or("") << " "
                                      << result.dedupe_error().value_or("");
  const std::vector<std::string> remaining = es.document_ids(INDEX);
  EXPECT_EQ(std::set<std::string>(remaining.begin(), remaining.end()),
            (std::set<std::string>{alice_tea, alice_dog, bob_tea, bob_chess}));
  // The newer row of each pair keeps both texts; bob's copy of alice's words is his own row.
  EXPECT_EQ(stored_text(alice_tea),
            "alice drinks green tea every morning too; alice drinks green tea every morning");
  EXPECT_EQ(stored_text(bob_chess), "bob plays chess on sundays online; bob plays chess on sundays");
  EXPECT_EQ(stored_text(bob_tea), "alice drinks green tea every morning");

  EXPECT_EQ(result.retention().deleted_memories, 2);
  EXPECT_EQ(result.dedupe().processed_targets, 2);
  EXPECT_EQ(result.dedupe().merged_groups, 2);
  EXPECT_EQ(result.dedupe().updated_memories, 2);
  EXPECT_EQ(result.dedupe().deleted_memories, 2);

  // Every change reached the coordinator: the stale rows, then per pair the merged row and
  // the deleted one.
  std::set<std::string> reported_updated, reported_deleted;
  for (const auto& received : coordinator->received) {
    for (const Chunk& row : received.updated_memories) reported_updated.insert(row.id);
    for (const Chunk& row : received.deleted_memories) reported_deleted.insert(row.id);
  }
  EXPECT_EQ(reported_updated, (std::set<std::string>{alice_tea, bob_chess}));
  EXPECT_EQ(reported_deleted,
            (std::set<std::string>{alice_stale, bob_stale, alice_old_tea, bob_old_chess}));
  ASSERT_FALSE(coordinator->received.empty());
  std::set<std::string> first_report;
  for (const Chunk& row : coordinator->received.front().deleted_memories) first_report.insert(row.id);
  EXPECT_EQ(first_report, (std::set<std::string>{alice_stale, bob_stale}));
  EXPECT_EQ(es.open_point_in_time_count(), 0u);
}

}  // namespace
}  // namespace vesk_memory::memory_maintenance
