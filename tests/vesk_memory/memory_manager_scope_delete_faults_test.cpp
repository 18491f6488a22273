// A scope delete racing a writer that never stops, and one against a server that falls silent
// on deletes part-way, through a proxy in front of the road's server: each ends within its
// deadline, answers the memories it deleted (gone from the store, every one the owner's) and
// warns once that memories of the owner may be left. The in-process engine, stopped with a bulk
// call in flight, may instead raise MemoryWriteUnconfirmedError naming every memory it may have
// deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/task.hpp"
#include "support/env.hpp"
#include "support/fault_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/proxied_road.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_scope_delete_faults_test {
namespace {

using test_support::OwnerRoadKind;
using test_support::run_task;
using test_support::WriteOutcome;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
using test_support::ENDS_WITHIN;
// The racing writer adds this many memories a call: more than a delete round removes while
// the writer makes one call, so the owner never runs out of memories.
constexpr int WRITER_BATCH = 50;

std::vector<std::string> add(MemoryManager& manager, const std::string& prefix, int count) {
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) messages.push_back(Message::user(prefix + " " + std::to_string(i)));
  clients::AddArgs args{.user_id = USER, .agent_id = AGENT, .messages = std::move(messages), .infer = false};
  std::vector<std::string> ids;
  for (const vesk_core::Chunk& row : run_task(manager.add(std::move(args)))) ids.push_back(row.id);
  return ids;
}

struct ScopeDeleteCase {
  const char* name;
  OwnerRoadKind road;
  int seeded;
  // The proxy's rule that silences the deletes, or none (the racing writer then runs).
  std::optional<test_support::FaultRule> silence;
};

void PrintTo(const ScopeDeleteCase& c, std::ostream* out) { *out << c.name; }

const ScopeDeleteCase CASES[] = {
    {"SelfHostedRacingAWriter", OwnerRoadKind::http_self_hosted, 20, std::nullopt},
    // One delete request a memory: ten pass, then none is answered.
    {"SelfHostedSilentOnDeletes", OwnerRoadKind::http_self_hosted, 30,
     test_support::FaultRule{.method = "DELETE",
                             .path = "/memories/",
                             .fault = test_support::Fault::silent,
                             .skip = 10,
                             .times = test_support::FaultRule::ALWAYS}},
    // Deletes go in bulk batches of 500: the first passes, the second is never answered.
    {"ElasticsearchSilentOnDeletes", OwnerRoadKind::engine_elasticsearch, 600,
     test_support::FaultRule{.method = "POST",
                             .path = "_bulk",
                             .body = "\"delete\"",
                             .fault = test_support::Fault::silent,
                             .skip = 1,
                             .times = test_support::FaultRule::ALWAYS}},
};

class ScopeDeleteFault : public ::testing::TestWithParam<ScopeDeleteCase> {};

TEST_P(ScopeDeleteFault, EndsWithinItsDeadlineAnswersWhatItDeletedAndWarns) {
  const ScopeDeleteCase& c = GetParam();
  test_support::LoopbackManagerEnv env;
  test_support::ShortOperationLimits limits;
  test_support::ProxiedRoad road(c.road);
  std::set<std::string> owners;  // every memory of the owner ever answered added
  for (const std::string& id : road.direct([&](MemoryManager& seeding) { return add(seeding, "seed note", c.seeded); }))
    owners.insert(id);
  ASSERT_EQ(owners.size(), static_cast<std::size_t>(c.seeded));
  if (c.silence) road.proxy.add_rule(*c.silence);

  // The writer adds to the owner, straight to the server, for as long as the delete runs.
  std::atomic<bool> deleting{true};
  std::mutex written_mutex;
  std::set<std::string> written;
  std::jthread writer;
  if (!c.silence) {
    // The delete starts once the writer's first batch stands: a writer still starting (its
    // manager, its first call) when the delete begins would let the delete empty the owner and
    // end with nothing left to race.
    std::promise<void> first_batch;
    std::future<void> first_batch_written = first_batch.get_future();
    writer = std::jthread([&, first_batch = std::move(first_batch)]() mutable {
      MemoryManager other(road.road.options());
      for (int round = 0; deleting; ++round) {
        const std::vector<std::string> ids = add(other, "late note " + std::to_string(round), WRITER_BATCH);
        std::lock_guard lock(written_mutex);
        written.insert(ids.begin(), ids.end());
        if (round == 0) first_batch.set_value();
      }
    });
    first_batch_written.get();
  }
  test_support::LogCapture logs;
  const WriteOutcome outcome = test_support::ends_within(ENDS_WITHIN, [&]() -> host::Task<WriteOutcome> {
    return test_support::outcome_of([](MemoryManager& manager) -> host::Task<std::set<std::string>> {
      clients::DeleteArgs args{.user_id = USER, .agent_id = AGENT};
      std::set<std::string> ids;
      for (const vesk_core::Chunk& row : co_await manager.delete_(std::move(args))) ids.insert(row.id);
      co_return ids;
    }(*road.manager));
  });
  deleting = false;
  if (writer.joinable()) writer.join();
  road.proxy.clear_rules();
  owners.insert(written.begin(), written.end());

  SCOPED_TRACE(::testing::PrintToString(outcome));
  if (c.road == OwnerRoadKind::engine_elasticsearch && outcome.kind == WriteOutcome::Kind::unconfirmed) {
    // The in-process engine stops at its limit with a bulk call in flight and raises, naming
    // what stands and what may: together they hold every memory gone, and nothing still stored
    // is named as standing.
    const std::map<std::string, std::string> left = road.stored(USER, AGENT);
    EXPECT_FALSE(left.empty());
    for (const std::string& id : owners) {
      if (left.contains(id)) EXPECT_FALSE(outcome.applied.contains(id)) << "named deleted, still stored: " << id;
      else EXPECT_TRUE(outcome.applied.contains(id) || outcome.unconfirmed.contains(id)) << "gone, never named: " << id;
    }
    return;
  }
  ASSERT_EQ(outcome.kind, WriteOutcome::Kind::answered);
  EXPECT_FALSE(outcome.named.empty());
  const std::map<std::string, std::string> left = road.stored(USER, AGENT);
  for (const std::string& id : outcome.named) {
    EXPECT_FALSE(left.contains(id)) << "answered deleted, still stored: " << id;
    EXPECT_TRUE(owners.contains(id)) << "not the owner's: " << id;
  }
  EXPECT_FALSE(left.empty());
  std::size_t warned = 0;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning))
    warned += line.starts_with("memory_delete_incomplete deleted=" + std::to_string(outcome.named.size()) + " ");
  EXPECT_EQ(warned, 1u) << ::testing::PrintToString(logs.texts(vesk_core::LogLevel::warning));
}

INSTANTIATE_TEST_SUITE_P(Roads, ScopeDeleteFault, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_scope_delete_faults_test
}  // namespace vesk_memory
