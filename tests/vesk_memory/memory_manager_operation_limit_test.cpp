// Every operation ends by its limit (OPERATION_TIMEOUT_SEC), whatever the service does: a scope
// delete racing a writer that never stops, or meeting a server gone silent, answers the memories
// it deleted, in every round, and warns that some may be left, naming the delete it had in
// flight; the rows answered and the ids named hold every memory that went. With nothing
// answered it raises MemoryWriteUnconfirmedError naming the deletes in flight. Over
// Elasticsearch, a write cut short by the limit while in flight raises
// MemoryWriteUnconfirmedError naming it; a read cut short raises Mem0TimeoutError.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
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
#include "support/proxied_road.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"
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
// Widened with its bounds by time_scale(): on a busy machine 2 s is too short for the work a
// delete does before the fault the test sets up. Kept below the requests' own timeouts, so the
// limit is what ends a held request.
const int LIMIT_SEC = test_support::scaled_operation_limit_sec(2);
// The most memories of an owner one listing of the self-hosted road reaches.
constexpr auto LISTING_REACH = static_cast<std::size_t>(clients::AsyncSelfHostedMemoryClient::LISTING_REACH);
// Far below what the unbounded operations took (99 s, 210 s, past 400 s), far above the limit.
const auto ENDS_WITHIN = test_support::scaled(std::chrono::seconds(2 + 10));
// What a call stopped at the limit says of it.
const std::string LIMIT_WORDS = "did not end within its limit of " + std::to_string(LIMIT_SEC) + " s";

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

// The one "memory_delete_incomplete ..." warning among `lines` (a failure when not one).
std::optional<std::string> incomplete_warning(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.starts_with("memory_delete_incomplete ")) found.push_back(line);
  EXPECT_EQ(found.size(), 1u) << ::testing::PrintToString(lines);
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

// The ids a memory_delete_incomplete warning names unconfirmed ("unconfirmed_ids=['a', 'b']").
std::set<std::string> unconfirmed_in(const std::string& line) {
  const std::string key = "unconfirmed_ids=[";
  const std::size_t start = line.find(key);
  if (start == std::string::npos) return {};
  const std::string list = line.substr(start + key.size(), line.find(']', start) - start - key.size());
  std::set<std::string> ids;
  for (std::size_t open = list.find('\''); open != std::string::npos; open = list.find('\'', open)) {
    const std::size_t close = list.find('\'', open + 1);
    ids.insert(list.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return ids;
}

// Whether the ids answered deleted and those named unconfirmed account for every memory that
// went: `gone` (what the server lost of the owner's memories) is within the two, and every id
// answered is gone.
void expect_every_row_gone_accounted(const std::set<std::string>& gone, const std::set<std::string>& answered,
                                     const std::set<std::string>& unconfirmed) {
  for (const std::string& id : gone)
    EXPECT_TRUE(answered.contains(id) || unconfirmed.contains(id)) << "gone, neither answered nor named: " << id;
  for (const std::string& id : answered) {
    EXPECT_TRUE(gone.contains(id)) << "answered deleted, still stored: " << id;
    EXPECT_FALSE(unconfirmed.contains(id)) << "answered deleted and named unconfirmed: " << id;
  }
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
    std::set<std::string> owners = before;
    {
      std::lock_guard lock(written->mutex);
      owners.insert(written->ids.begin(), written->ids.end());
    }
    std::set<std::string> answered;
    for (const Chunk& row : deleted) {
      EXPECT_TRUE(owners.contains(row.id)) << row.id;
      answered.insert(row.id);
    }
    EXPECT_FALSE(left.empty());
    const std::optional<std::string> warning = incomplete_warning(logs.texts(vesk_core::LogLevel::warning));
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->starts_with("memory_delete_incomplete deleted=" + std::to_string(deleted.size()) + " "))
        << *warning;
    EXPECT_NE(warning->find(" cause=the delete was stopped at its limit; memories of the owner may be left"),
              std::string::npos)
        << *warning;
    // Wherever the limit stopped it, the rows answered and the deletes named in flight hold
    // every memory that went.
    std::set<std::string> gone;
    for (const std::string& id : owners)
      if (!left.contains(id)) gone.insert(id);
    expect_every_row_gone_accounted(gone, answered, unconfirmed_in(*warning));
  }
}

// A delete over the self-hosted road that the limit stops with one delete request in flight.
// The stand-in fixes where: the request the case picks is never answered (applied first, or not
// at all), so the delete is still waiting on it when the limit passes. Another manager adding
// memories of the owner while the first round runs gives a scope delete a second round; more
// memories than one listing reaches (LISTING_REACH) give it one too.
struct StoppedDeleteCase {
  const char* name;
  int seeded;            // memories of the owner before the delete
  int writer_adds;       // memories the other manager adds while the first round's first delete waits
  int held_delete;       // which DELETE request, from 1, is never answered
  bool held_is_applied;  // whether the server deletes that memory before leaving it unanswered
  int limit_sec;         // well past the time to reach the held request (widened as LIMIT_SEC is)
  bool as_read;          // the owner's memories deleted by id, each only while still as read
  // Whether the delete answers the memories it deleted (else it raises
  // MemoryWriteUnconfirmedError naming them applied).
  bool answers;
};

void PrintTo(const StoppedDeleteCase& c, std::ostream* out) { *out << c.name; }

const StoppedDeleteCase STOPPED_DELETE_CASES[] = {
    // Round one deletes the 20 seeded, round two the writer's 20: stopped at the fifth of those.
    {"ScopeRacingAWriterStoppedInALaterRound", 20, 20, 25, true, 3, false, true},
    {"ScopeRacingAWriterStoppedOnADeleteNeverApplied", 20, 20, 25, false, 3, false, true},
    // Round one deletes the 1000 the listing reaches, round two stops 200 into the rest.
    {"ScopePastTheListingReachStoppedInALaterRound", 1500, 0, 1200, true, 6, false, true},
    {"ScopeStoppedInTheFirstRound", 20, 0, 10, true, 3, false, true},
    // Nothing deleted but the request in flight: no answer, the delete may have been applied.
    {"ScopeStoppedOnItsFirstDelete", 20, 0, 1, true, 3, false, false},
    // A conditional delete answers nothing when stopped: it names what it deleted.
    {"AsReadStoppedPartWay", 20, 0, 10, true, 3, true, false},
};

class DeleteStoppedInFlight : public ::testing::TestWithParam<StoppedDeleteCase> {};

host::Task<std::set<std::string>> delete_owner(MemoryManager& manager, bool as_read) {
  clients::DeleteArgs args{.user_id = USER, .agent_id = AGENT, .scopes = std::set{MemoryScope::USER}};
  if (as_read) {
    std::vector<Chunk> read = co_await manager.list_memories(
        {.user_id = USER, .agent_id = AGENT, .scopes = std::set{MemoryScope::USER}});
    args.memory_ids.emplace();
    for (const Chunk& row : read) args.memory_ids->push_back(row.id);
    args.as_read = std::move(read);
  }
  std::set<std::string> ids;
  for (const Chunk& row : co_await manager.delete_(std::move(args))) ids.insert(row.id);
  co_return ids;
}

TEST_P(DeleteStoppedInFlight, EveryMemoryGoneIsAnsweredOrNamedUnconfirmed) {
  const StoppedDeleteCase& c = GetParam();
  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv limit{{"OPERATION_TIMEOUT_SEC", std::to_string(test_support::scaled_operation_limit_sec(c.limit_sec))}};
  test_support::OwnerRoad road(test_support::OwnerRoadKind::http_self_hosted);
  test_support::MemoryServer& server = road.servers.memory;
  seed(road, test_support::OwnerRoadKind::http_self_hosted, c.seeded);
  std::set<std::string> owners = ids_of(server.memories());
  // What the first listing holds: the oldest memories, as many as it reaches.
  std::set<std::string> first_round;
  for (const Json& row : server.memories())
    if (first_round.size() < LISTING_REACH) first_round.insert(row.at("id").get<std::string>());

  // The DELETE requests of single memories, counted on the server's thread; the held one is
  // left unanswered until the client gives up.
  struct Deletes {
    std::mutex mutex;
    int count = 0;
    std::string held;
  };
  const auto deletes = std::make_shared<Deletes>();
  const int held_delete = c.held_delete;
  auto leave_unanswered = [deletes, held_delete](const test_support::HttpRequest& request) -> std::optional<test_support::HttpReply> {
    const std::string item = "/memories/";
    const std::size_t at = request.path.rfind(item);
    if (request.method != "DELETE" || at == std::string::npos) return std::nullopt;
    std::lock_guard lock(deletes->mutex);
    if (++deletes->count != held_delete) return std::nullopt;
    deletes->held = request.path.substr(at + item.size());
    return test_support::HttpReply::hang();
  };
  if (c.held_is_applied) server.http().lose_answers(leave_unanswered);
  else server.intercept(leave_unanswered);
  // The first round's first delete waits while the other manager adds its memories, so the
  // first listing has none of them and the second has them all.
  std::shared_ptr<test_support::RequestHold> first_delete =
      c.writer_adds > 0 ? server.hold("DELETE", "/memories/{id}") : nullptr;

  MemoryManager manager(road.options());
  MemoryManager writer(road.options());
  test_support::LogCapture logs;
  std::future<test_support::WriteOutcome> deleting = std::async(
      std::launch::async, [&] { return run_task(test_support::outcome_of(delete_owner(manager, c.as_read))); });
  if (first_delete) {
    EXPECT_TRUE(first_delete->wait_held());
    std::vector<Message> messages;
    for (int i = 0; i < c.writer_adds; ++i) messages.push_back(Message::user("late note " + std::to_string(i)));
    for (const Chunk& row : run_task(writer.add({.user_id = USER, .agent_id = AGENT, .messages = messages, .infer = false})))
      owners.insert(row.id);
    EXPECT_EQ(owners.size(), static_cast<std::size_t>(c.seeded + c.writer_adds));
    first_delete->release();
  }
  const test_support::WriteOutcome outcome = deleting.get();
  server.http().lose_answers({});
  server.intercept({});
  SCOPED_TRACE(::testing::PrintToString(outcome));

  // The limit found the held request in flight: the client sent no delete after it.
  std::string held;
  {
    std::lock_guard lock(deletes->mutex);
    ASSERT_EQ(deletes->count, c.held_delete) << "the limit passed before the held delete; raise limit_sec";
    held = deletes->held;
  }
  const std::set<std::string> left = ids_of(server.memories());
  std::set<std::string> gone;
  for (const std::string& id : owners)
    if (!left.contains(id)) gone.insert(id);
  EXPECT_EQ(gone.contains(held), c.held_is_applied);
  // Held past the first round: a memory the first listing did not hold.
  if (!c.as_read) EXPECT_EQ(first_round.contains(held), c.held_delete <= static_cast<int>(first_round.size()));

  std::set<std::string> answered;
  std::set<std::string> unconfirmed;
  if (c.answers) {
    ASSERT_EQ(outcome.kind, test_support::WriteOutcome::Kind::answered);
    answered = outcome.named;
    const std::optional<std::string> warning = incomplete_warning(logs.texts(vesk_core::LogLevel::warning));
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->starts_with("memory_delete_incomplete deleted=" + std::to_string(answered.size()) +
                                     " unconfirmed_count=1 "))
        << *warning;
    unconfirmed = unconfirmed_in(*warning);
  } else {
    ASSERT_EQ(outcome.kind, test_support::WriteOutcome::Kind::unconfirmed);
    answered = outcome.applied;
    unconfirmed = outcome.unconfirmed;
  }
  // Every delete the server answered before the held one is named done, and only the held one
  // is named in flight.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(c.held_delete - 1));
  EXPECT_EQ(unconfirmed, std::set<std::string>{held});
  expect_every_row_gone_accounted(gone, answered, unconfirmed);
}

INSTANTIATE_TEST_SUITE_P(SelfHosted, DeleteStoppedInFlight, ::testing::ValuesIn(STOPPED_DELETE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScopeDeleteWithinItsLimit, StoppedBeforeAnyDeleteWasSentRaisesATimeoutNotAnUnconfirmedWrite) {
  // The first listing held unanswered: the limit passes with no delete sent, so nothing may
  // have been applied and the delete is a plain timeout (which the manager answers as a
  // provider's error: no rows).
  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv limit{{"OPERATION_TIMEOUT_SEC", std::to_string(LIMIT_SEC)}};
  test_support::OwnerRoad road(test_support::OwnerRoadKind::http_self_hosted);
  seed(road, test_support::OwnerRoadKind::http_self_hosted, 20);
  const std::set<std::string> seeded = ids_of(road.servers.memory.memories());
  std::shared_ptr<test_support::RequestHold> hold = road.servers.memory.hold("GET", "/memories");
  MemoryManager manager(road.options());
  test_support::LogCapture logs;
  try {
    run_task(manager.memory_client()->delete_(
        {.user_id = USER, .agent_id = AGENT, .scopes = std::set{MemoryScope::USER}}));
    ADD_FAILURE() << "the delete answered";
  } catch (const Mem0TimeoutError& error) {
    EXPECT_NE(error.message().find(LIMIT_WORDS), std::string::npos) << error.message();
  }
  EXPECT_TRUE(hold->is_held());
  hold->release();
  EXPECT_EQ(count_starting(logs.texts(vesk_core::LogLevel::warning), "memory_write_unconfirmed "), 0u);
  EXPECT_EQ(ids_of(road.servers.memory.memories()), seeded);
}


TEST(ScopeDeleteWithinItsLimit, WithItsBatchUnansweredRaisesThatTheDeleteMayStand) {
  // The platform deletes in one batch: held unanswered at the limit, it may yet be applied, so
  // the delete is neither answered empty nor a plain timeout.
  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv limit{{"OPERATION_TIMEOUT_SEC", std::to_string(LIMIT_SEC)}};
  test_support::OwnerRoad road(test_support::OwnerRoadKind::http_hosted_platform);
  seed(road, test_support::OwnerRoadKind::http_hosted_platform, 20);
  const std::set<std::string> seeded = ids_of(road.platform.rows());
  std::shared_ptr<test_support::RequestHold> hold = road.platform.http().hold("DELETE", "/v1/batch/");
  MemoryManager manager(road.options());
  const auto started = std::chrono::steady_clock::now();
  try {
    run_task(manager.delete_({.user_id = USER, .agent_id = AGENT}));
    ADD_FAILURE() << "the delete answered";
  } catch (const MemoryWriteUnconfirmedError& error) {
    EXPECT_EQ(error.debug_info().value("cause", ""), "operation_timeout");
    EXPECT_EQ(error.debug_info().value("operation", ""), "memory.delete");
    // The batch held every memory of the owner, so each may be gone.
    std::set<std::string> unconfirmed;
    for (const Json& id : error.debug_info().at("unconfirmed")) unconfirmed.insert(id.get<std::string>());
    EXPECT_EQ(unconfirmed, seeded);
    EXPECT_TRUE(error.debug_info().at("applied").empty());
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
    EXPECT_NE(error.message().find(LIMIT_WORDS), std::string::npos) << error.message();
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
