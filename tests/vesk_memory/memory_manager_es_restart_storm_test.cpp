// Elasticsearch's connections dropped again and again under four writers adding at once, through
// MemoryManager on the in-process engine: the proxy in front of the stand-in drops every
// connection right after forwarding every RESTART_EVERY-th request (the store goes on with it
// and applies it after its client saw the connection end), refuses connections for a while, and
// listens again. The restarts follow the requests, not the clock. Afterwards every add's answer
// agrees with what a fresh manager lists: an add answered as failed left nothing stored, an add
// answered stored is stored under the id it named, an add that raised
// MemoryWriteUnconfirmedError named exactly the one id it chose, and no memory is stored twice.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/task.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/proxied_road.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_es_restart_storm_test {
namespace {

using test_support::run_task;
using test_support::WriteOutcome;

constexpr const char* AGENT = "concierge";
constexpr int WRITERS = 4;
constexpr int ADDS = 600;  // in all
// The proxy restarts after forwarding this many requests (an add sends two: its bulk write and
// the refresh after it), and stays down long enough that a read-back (tried again after 100 ms,
// then 200 ms more) may or may not outlast it.
constexpr int RESTART_EVERY = 80;
constexpr auto DOWN_FOR = std::chrono::milliseconds(120);
using test_support::ENDS_WITHIN;

struct Add {
  std::string text;
  WriteOutcome outcome;
};

host::Task<std::set<std::string>> add(MemoryManager& manager, std::string user, std::string text) {
  clients::AddArgs args{.user_id = std::move(user),
                        .agent_id = AGENT,
                        .messages = std::vector<vesk_inference::Message>{vesk_inference::Message::user(std::move(text))},
                        .infer = false};
  std::set<std::string> ids;
  for (const vesk_core::Chunk& row : co_await manager.add(std::move(args))) ids.insert(row.id);
  co_return ids;
}

host::Task<WriteOutcome> bounded(host::Task<std::set<std::string>> write) {
  try {
    co_return co_await host::wait_for(test_support::outcome_of(std::move(write)), ENDS_WITHIN);
  } catch (const host::TimeoutError&) {
    ADD_FAILURE() << "an add did not end within " << ENDS_WITHIN.count() << " s";
  }
  co_return WriteOutcome{.kind = WriteOutcome::Kind::unended};
}

host::Task<void> write(MemoryManager& manager, std::string user, int count, std::vector<Add>& adds) {
  for (int i = 0; i < count; ++i) {
    Add& one = adds.emplace_back(Add{.text = user + " note " + std::to_string(i)});
    one.outcome = co_await bounded(add(manager, user, one.text));
  }
}

// One writer's adds agree with its owner's rows, `stored` (id to text).
void expect_agrees(const std::vector<Add>& adds, const std::map<std::string, std::string>& stored) {
  std::map<std::string, std::string> id_of;  // text to id, as stored
  for (const auto& [id, text] : stored) {
    EXPECT_TRUE(id_of.emplace(text, id).second) << "stored twice: " << text;
  }
  std::set<std::string> written;
  for (const Add& one : adds) {
    SCOPED_TRACE(one.text + ": " + ::testing::PrintToString(one.outcome));
    written.insert(one.text);
    const auto found = id_of.find(one.text);
    switch (one.outcome.kind) {
      case WriteOutcome::Kind::answered:
        if (one.outcome.named.empty()) {
          EXPECT_EQ(found, id_of.end()) << "answered as failed, stored";
        } else {
          ASSERT_EQ(one.outcome.named.size(), 1u);
          ASSERT_NE(found, id_of.end()) << "answered stored, not stored";
          EXPECT_EQ(found->second, *one.outcome.named.begin());
        }
        break;
      case WriteOutcome::Kind::raised:
        EXPECT_EQ(found, id_of.end()) << "raised as failed, stored";
        break;
      case WriteOutcome::Kind::unconfirmed:
        // The one id the add chose, in doubt; nothing is known applied.
        EXPECT_TRUE(one.outcome.applied.empty());
        ASSERT_EQ(one.outcome.unconfirmed.size(), 1u);
        if (found != id_of.end()) EXPECT_EQ(found->second, *one.outcome.unconfirmed.begin());
        break;
      case WriteOutcome::Kind::unended:
        break;  // failed already
    }
  }
  for (const auto& [id, text] : stored) EXPECT_TRUE(written.contains(text)) << "stored, never written: " << text;
}

TEST(ElasticsearchRestartStorm, EveryAddOfFourWritersAgreesWithTheStore) {
  test_support::LoopbackManagerEnv env;
  test_support::ShortOperationLimits limits;
  test_support::ProxiedRoad road(test_support::OwnerRoadKind::engine_elasticsearch);
  // The road works through the proxy before the restarts begin: the client is made, the index known.
  ASSERT_EQ(run_task(add(*road.manager, "warm-up", "warm-up note")).size(), 1u);

  std::vector<std::vector<Add>> adds(WRITERS);
  road.proxy.restart_every_requests(RESTART_EVERY, DOWN_FOR, /*abrupt=*/true);
  run_task([&]() -> host::Task<void> {
    std::vector<host::Task<void>> tasks;
    for (int w = 0; w < WRITERS; ++w)
      tasks.push_back(write(*road.manager, "writer-" + std::to_string(w), ADDS / WRITERS, adds[w]));
    co_await host::gather(std::move(tasks));
  }());
  road.proxy.stop_restarts();
  const int restarts = road.proxy.restarts();

  std::map<WriteOutcome::Kind, int> kinds;
  for (int w = 0; w < WRITERS; ++w) {
    SCOPED_TRACE("writer-" + std::to_string(w));
    for (const Add& one : adds[w]) ++kinds[one.outcome.kind];
    expect_agrees(adds[w], road.stored("writer-" + std::to_string(w), AGENT));
  }
  EXPECT_GE(restarts, 5);
  RecordProperty("restarts", restarts);
  RecordProperty("unconfirmed", kinds[WriteOutcome::Kind::unconfirmed]);
  RecordProperty("raised", kinds[WriteOutcome::Kind::raised]);
}

}  // namespace
}  // namespace memory_manager_es_restart_storm_test
}  // namespace vesk_memory
