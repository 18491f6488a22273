// Every operation ends by its limit (OPERATION_TIMEOUT_SEC), whatever the service does: a scope
// delete racing a writer that never stops, or meeting a server gone silent, answers the memories
// it deleted and warns that some may be left; with nothing answered the client raises
// Mem0TimeoutError. Over Elasticsearch, a write cut short by the limit while in flight raises
// MemoryWriteUnconfirmedError naming it; a read cut short raises Mem0TimeoutError.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/memory_server.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_operation_limit_test {
namespace {

using host::Json;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
constexpr int LIMIT_SEC = 2;
// Far below what the unbounded operations took (99 s, 210 s, past 400 s), far above the limit.
constexpr auto ENDS_WITHIN = std::chrono::seconds(LIMIT_SEC + 10);

clients::AddArgs add_args(std::string text) {
  return {.user_id = USER,
          .agent_id = AGENT,
          .messages = std::vector<Message>{Message::user(std::move(text))},
          .infer = false};
}

std::set<std::string> ids_of(const std::vector<Json>& rows) {
  std::set<std::string> ids;
  for (const Json& row : rows) ids.insert(row.at("id").get<std::string>());
  return ids;
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); }));
}

// The service roads' scope deletes, each against the stand-in made to fail as the case says.
struct ScopeDeleteCase {
  const char* name;
  test_support::OwnerRoadKind road;
  // Memories of the owner before the delete.
  int seeded;
  // Sets the stand-in up; a hold it returns is released when the case ends.
  std::function<std::shared_ptr<test_support::RequestHold>(test_support::OwnerRoad&)> fail;
  // Another writer adds a memory of the owner at the server for each memory deleted.
  bool racing_writer;
};

void seed(test_support::OwnerRoad& road, test_support::OwnerRoadKind kind, int count) {
  std::vector<Json> rows;
  for (int i = 0; i < count; ++i) {
    Json row{{"memory", "note " + std::to_string(i)},
             {"user_id", USER},
             {"metadata", {{"source", USER}, {"target", AGENT}, {"role", "user"}}}};
    if (kind == test_support::OwnerRoadKind::http_self_hosted) {
      road.servers.memory.seed(std::move(row));
    } else {
      row["id"] = "m" + std::to_string(i);
      rows.push_back(std::move(row));
    }
  }
  if (!rows.empty()) road.platform.store_rows(std::move(rows));
}

std::vector<Json> stored(test_support::OwnerRoad& road, test_support::OwnerRoadKind kind) {
  return kind == test_support::OwnerRoadKind::http_self_hosted ? road.servers.memory.memories() : road.platform.rows();
}

TEST(ScopeDeleteWithinItsLimit, AnswersWhatItDeletedAndWarnsThatSomeMayBeLeft) {
  const ScopeDeleteCase cases[] = {
      // Another writer adds a memory of the owner for each one deleted, so every listing finds
      // more and the delete goes round after round until its limit, however fast the build.
      {"SelfHostedRacingAWriter", test_support::OwnerRoadKind::http_self_hosted, 50, nullptr, true},
      // The server answers the first round's 1000 deletes, then holds the next one for ever.
      {"SelfHostedSilentOnDeletes", test_support::OwnerRoadKind::http_self_hosted, 1500,
       [](test_support::OwnerRoad& road) { return road.servers.memory.hold("DELETE", "/memories/{id}", 1000); },
       false},
  };
  for (const ScopeDeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LoopbackManagerEnv env;
    test_support::ScopedEnv limit{{"OPERATION_TIMEOUT_SEC", std::to_string(LIMIT_SEC)}};
    test_support::OwnerRoad road(c.road);
    seed(road, c.road, c.seeded);
    const std::set<std::string> before = ids_of(stored(road, c.road));
    std::shared_ptr<test_support::RequestHold> hold = c.fail ? c.fail(road) : nullptr;
    MemoryManager manager(road.options());
    test_support::LogCapture logs;
    // The writer's memories, written on the server's thread (shared: a request the limit cut
    // off may still reach the server after the delete has returned).
    struct Written {
      std::mutex mutex;
      std::set<std::string> ids;
    };
    const auto written = std::make_shared<Written>();
    if (c.racing_writer) {
      test_support::MemoryServer& server = road.servers.memory;
      server.intercept([&server, written](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
        if (request.method == "DELETE") {
          const Json row = server.seed(Json{{"memory", "late note"},
                                            {"user_id", USER},
                                            {"metadata", {{"source", USER}, {"target", AGENT}, {"role", "user"}}}});
          std::lock_guard lock(written->mutex);
          written->ids.insert(row.at("id").get<std::string>());
        }
        return std::nullopt;
      });
    }

    const auto started = std::chrono::steady_clock::now();
    std::vector<Chunk> deleted;
    run_task([&]() -> host::Task<void> {
      deleted = co_await manager.delete_({.user_id = USER, .agent_id = AGENT, .scopes = std::set{MemoryScope::USER}});
    }());
    const auto took = std::chrono::steady_clock::now() - started;
    road.servers.memory.intercept({});
    if (hold) hold->release();

    EXPECT_LT(took, ENDS_WITHIN);
    EXPECT_FALSE(deleted.empty());
    // Every memory answered deleted is gone, and was the owner's.
    const std::set<std::string> left = ids_of(stored(road, c.road));
    for (const Chunk& row : deleted) {
      EXPECT_FALSE(left.contains(row.id)) << row.id;
      std::lock_guard lock(written->mutex);
      EXPECT_TRUE(before.contains(row.id) || written->ids.contains(row.id)) << row.id;
    }
    EXPECT_FALSE(left.empty());
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    EXPECT_EQ(count_starting(warnings, "memory_delete_incomplete deleted=" + std::to_string(deleted.size()) +
                                           " cause=the delete was stopped at its limit; memories of the owner may be left"),
              1u)
        << ::testing::PrintToString(warnings);
  }
}

TEST(ScopeDeleteWithinItsLimit, WithItsBatchUnansweredRaisesThatTheDeleteMayStand) {
  // The platform deletes in one batch: held unanswered at the limit, it may yet be applied, so
  // the delete is neither answered empty nor a plain timeout.
  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv limit{{"OPERATION_TIMEOUT_SEC", std::to_string(LIMIT_SEC)}};
  test_support::OwnerRoad road(test_support::OwnerRoadKind::http_hosted_platform);
  seed(road, test_support::OwnerRoadKind::http_hosted_platform, 20);
  std::shared_ptr<test_support::RequestHold> hold = road.platform.http().hold("DELETE", "/v1/batch/");
  MemoryManager manager(road.options());
  const auto started = std::chrono::steady_clock::now();
  try {
    run_task(manager.delete_({.user_id = USER, .agent_id = AGENT}));
    ADD_FAILURE() << "the delete answered";
  } catch (const MemoryWriteUnconfirmedError& error) {
    EXPECT_EQ(error.debug_info().value("cause", ""), "operation_timeout");
    EXPECT_EQ(error.debug_info().value("operation", ""), "memory.delete");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, ENDS_WITHIN);
  hold->release();
}

// The Elasticsearch road's operations, each meeting a store that holds one request unanswered.
enum class EngineOp { add, update, delete_scope, search };

struct HeldCase {
  const char* name;
  EngineOp op;
  const char* held_api;  // "*": the operation's first request, a read before any write
  bool writes_in_flight;
};

const HeldCase HELD_CASES[] = {
    {"AddsBulkWrite", EngineOp::add, "bulk", true},
    {"UpdatesWrite", EngineOp::update, "update", true},
    {"ScopeDeletesBulkWrite", EngineOp::delete_scope, "bulk", true},
    {"ASearch", EngineOp::search, "*", false},
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class ElasticsearchWithinItsLimit : public ::testing::TestWithParam<HeldCase> {};

// Past the limit with a write in flight, the call raises MemoryWriteUnconfirmedError through the
// manager, naming the writes, which a fresh manager then finds were made; a read cut short
// raises Mem0TimeoutError from the client (the manager answers it as a provider's error).
TEST_P(ElasticsearchWithinItsLimit, AWriteInFlightIsNamedAndAReadEndsInATimeout) {
  const HeldCase& c = GetParam();
  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv limit{{"OPERATION_TIMEOUT_SEC", std::to_string(LIMIT_SEC)}};
  test_support::EngineRoadServers servers;
  MemoryManager manager(test_support::engine_road_options(servers, "elasticsearch"));
  // The index exists and the road works before the store falls silent.
  for (const char* text : {"first note", "second note"}) ASSERT_EQ(run_task(manager.add(add_args(text))).size(), 1u);
  const std::vector<Chunk> before = run_task(manager.list_memories({.user_id = USER, .agent_id = AGENT}));
  std::shared_ptr<test_support::RequestHold> hold = servers.elasticsearch.hold(c.held_api);

  std::vector<Message> messages;
  for (int i = 0; i < 20; ++i) messages.push_back(Message::user("note " + std::to_string(i)));
  const auto run = [&](MemoryManager& on) -> host::Task<void> {
    switch (c.op) {
      case EngineOp::add:
        (void)co_await on.add({.user_id = USER, .agent_id = AGENT, .messages = messages, .infer = false});
        break;
      case EngineOp::update:
        (void)co_await on.update({.memory_id = before.front().id, .new_content = "changed", .user_id = USER, .agent_id = AGENT});
        break;
      case EngineOp::search:
        (void)co_await on.memory_client()->search({.query = "note", .user_id = USER, .agent_id = AGENT});
        break;
      case EngineOp::delete_scope:
        (void)co_await on.delete_({.user_id = USER, .agent_id = AGENT});
        break;
    }
  };
  const auto started = std::chrono::steady_clock::now();
  test_support::LogCapture logs;
  std::set<std::string> named;
  try {
    run_task(run(manager));
    ADD_FAILURE() << "the operation answered";
  } catch (const MemoryWriteUnconfirmedError& error) {
    EXPECT_TRUE(c.writes_in_flight) << error.message();
    const Json& info = error.debug_info();
    EXPECT_EQ(info.value("cause", ""), "operation_timeout");
    for (const char* kind : {"applied", "unconfirmed"})
      for (const Json& id : info.at(kind)) named.insert(id.get<std::string>());
    EXPECT_EQ(count_starting(logs.texts(vesk_core::LogLevel::warning), "memory_write_unconfirmed operation="), 1u);
  } catch (const Mem0TimeoutError& error) {
    EXPECT_FALSE(c.writes_in_flight) << error.message();
    EXPECT_NE(error.message().find("did not end within its limit of 2 s"), std::string::npos) << error.message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, ENDS_WITHIN);
  EXPECT_TRUE(hold->is_held());
  hold->release();
  if (!c.writes_in_flight) return;

  // Released, the held write is applied: every memory it changed was named.
  const auto answered = [&] {
    const std::vector<test_support::ElasticsearchRequest> sent = servers.elasticsearch.requests(c.held_api);
    return !sent.empty() && sent.back().status != 0;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + test_support::BACKGROUND_WORK_DEADLINE;
       !answered() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  ASSERT_TRUE(answered());
  std::map<std::string, std::string> was, now;
  for (const Chunk& row : before) was[row.id] = row.content.value_or("");
  MemoryManager fresh(test_support::engine_road_options(servers, "elasticsearch"));
  for (const Chunk& row : run_task(fresh.list_memories({.user_id = USER, .agent_id = AGENT})))
    now[row.id] = row.content.value_or("");
  run_task(fresh.aclose());
  std::set<std::string> changed;
  for (const auto& [id, text] : now)
    if (!was.contains(id) || was.at(id) != text) changed.insert(id);
  for (const auto& [id, text] : was)
    if (!now.contains(id)) changed.insert(id);
  EXPECT_FALSE(changed.empty());
  for (const std::string& id : changed) EXPECT_TRUE(named.contains(id)) << id;
}

INSTANTIATE_TEST_SUITE_P(Held, ElasticsearchWithinItsLimit, ::testing::ValuesIn(HELD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_operation_limit_test
}  // namespace vesk_memory
